#include "publish/link.h"

#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zm4::publish {

namespace {

// Messages handed to the library and not yet acknowledged, at most. Bounds
// what the library holds beside our queue (it keeps unacknowledged QoS 1
// messages across reconnects and sends them again itself).
constexpr size_t kWindow = 64;

std::string ErrnoText(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "connection refused";
        case ETIMEDOUT:
            return "connection timed out";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        case ECONNRESET:
            return "connection reset";
        default: {
            std::string text = std::strerror(error);
            if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            return text;
        }
    }
}

// The broker's answer to a login, in the library's words without its
// "Connection Refused: " and full stop: "not authorised".
std::string RefusalText(int rc) {
    std::string text = mosquitto_connack_string(rc);
    const std::string lead = "Connection Refused: ";
    if (text.rfind(lead, 0) == 0) text.erase(0, lead.size());
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text == "unknown reason") text += " (" + std::to_string(rc) + ")";
    return text;
}

// Holds off a cancellation of the network thread while one of our callbacks
// runs: a forced stop never ends the thread holding our mutex or inside the
// library's callback.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~NoCancel() { pthread_setcancelstate(previous_, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int previous_ = 0;
};

// How long a goodbye may take before the thread is stopped by force.
constexpr auto kGoodbye = std::chrono::seconds(2);

std::string LibraryText(int rc, int error) {
    switch (rc) {
        case MOSQ_ERR_ERRNO:
            return ErrnoText(error);
        case MOSQ_ERR_EAI:
            return "cannot resolve the host name";
        case MOSQ_ERR_TLS:
            return "TLS handshake failed";
        case MOSQ_ERR_INVAL:
            return "invalid connection settings";
        case MOSQ_ERR_CONN_REFUSED:
            return "connection refused";
        default:
            return mosquitto_strerror(rc);
    }
}

// The library's users count; it is set up once for the process.
std::mutex g_libraryMutex;
int g_libraryUsers = 0;

}  // namespace

MqttLink::MqttLink(LinkOptions options) : o_(std::move(options)), queue_(o_.bufferBytes) {
    {
        std::lock_guard lock(g_libraryMutex);
        if (g_libraryUsers++ == 0) mosquitto_lib_init();
    }
    mosq_ = mosquitto_new(o_.clientId.empty() ? nullptr : o_.clientId.c_str(), true, this);
}

MqttLink::~MqttLink() {
    if (mosq_ != nullptr) {
        StopLoop(true);
        mosquitto_destroy(mosq_);
    }
    std::lock_guard lock(g_libraryMutex);
    if (--g_libraryUsers == 0) mosquitto_lib_cleanup();
}

bool MqttLink::Start(int timeoutMs, std::string& why, const std::function<bool()>& stop) {
    if (mosq_ == nullptr) {
        why = "cannot make a client: " + ErrnoText(errno);
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(mosq_, &MqttLink::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttLink::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttLink::OnPublish);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_max_inflight_messages_set(mosq_, kWindow);
    if (!o_.willTopic.empty() &&
        mosquitto_will_set(mosq_, o_.willTopic.c_str(), static_cast<int>(o_.willPayload.size()), o_.willPayload.data(),
                           1, true) != MOSQ_ERR_SUCCESS) {
        why = "the status topic is not valid: " + o_.willTopic;
        return false;
    }
    if (!o_.username.empty() &&
        mosquitto_username_pw_set(mosq_, o_.username.c_str(), o_.password ? o_.password->c_str() : nullptr) !=
            MOSQ_ERR_SUCCESS) {
        why = "the user name is not valid";
        return false;
    }
    if (o_.broker.tls) {
        const int rc = o_.cafile.empty()
                           ? mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                           : mosquitto_tls_set(mosq_, o_.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = o_.cafile + ": cannot be used for TLS";
            return false;
        }
    }
    // The first connection is made here, before any reading: its failure
    // ends the command with the reason.
    errno = 0;
    const int rc = mosquitto_connect(mosq_, o_.broker.host.c_str(), o_.broker.port, o_.keepalive);
    if (rc != MOSQ_ERR_SUCCESS) {
        why = LibraryText(rc, errno);
        return false;
    }
    // The network thread takes no stop signal: they are the reading
    // thread's to see.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    const int loop = mosquitto_loop_start(mosq_);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (loop != MOSQ_ERR_SUCCESS) {
        why = "cannot start the network thread: " + LibraryText(loop, errno);
        return false;
    }
    looping_ = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock lock(mutex_);
    while (connackRc_ < 0 && disconnectRc_ == 0) {
        if (stop && stop()) {
            why = "stopped before the broker answered";
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = "no answer within " + std::to_string(timeoutMs / 1000) + " s";
            break;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (connackRc_ == 0) return true;
    if (connackRc_ > 0)
        why = RefusalText(connackRc_);
    else if (disconnectRc_ != 0)
        why = "the broker closed the connection (" + LibraryText(disconnectRc_, ECONNRESET) + ")";
    lock.unlock();
    StopLoop(false);
    return false;
}

void MqttLink::SetStatus(const std::string& topic, const std::string& payload) {
    std::lock_guard lock(mutex_);
    status_ = Message{topic, payload, 1, true, 0};
    statusAcked_ = false;
    statusMid_ = -1;
    if (connected_) PublishStatus();
}

uint64_t MqttLink::Send(Message message) {
    std::lock_guard lock(mutex_);
    const uint64_t dropped = queue_.Push(std::move(message), inFlightBytes_);
    Pump();
    return dropped;
}

bool MqttLink::Finish(int timeoutMs, const std::function<bool()>& stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto waitUntil = [&](std::unique_lock<std::mutex>& lock, auto done) {
        while (!done()) {
            if ((stop && stop()) || std::chrono::steady_clock::now() >= deadline) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    };
    std::unique_lock lock(mutex_);
    waitUntil(lock, [this] { return queue_.empty() && inFlight_.empty(); });
    // The last word: offline, once the readings are through.
    status_ = Message{o_.willTopic, o_.willPayload, 1, true, 0};
    statusAcked_ = false;
    statusMid_ = -1;
    if (connected_) PublishStatus();
    const bool clean = waitUntil(lock, [this] { return queue_.empty() && inFlight_.empty() && statusAcked_; });
    lock.unlock();
    // Without the offline status through, the connection is dropped
    // without a goodbye, so the broker sends the will in its place.
    StopLoop(clean);
    return clean;
}

void MqttLink::StopLoop(bool goodbye) {
    if (!looping_) return;
    looping_ = false;
    std::unique_lock lock(mutex_);
    if (goodbye && connected_) {
        lock.unlock();
        // The thread writes the goodbye, closes the connection and, once
        // the library is disconnecting, ends by itself.
        if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS) {
            lock.lock();
            const bool closed = changed_.wait_for(lock, kGoodbye, [this] { return !connected_; });
            lock.unlock();
            if (closed) {
                mosquitto_loop_stop(mosq_, false);
                return;
            }
        }
    } else {
        lock.unlock();
    }
    // No goodbye wanted, or none can go: the connection is down (the
    // thread may be inside a connect that nothing interrupts) or the broker
    // does not take it.
    mosquitto_loop_stop(mosq_, true);
}

LinkCounts MqttLink::Counts() const {
    std::lock_guard lock(mutex_);
    LinkCounts c = counts_;
    c.droppedReadings = queue_.droppedReadings() + refusedReadings_;
    c.droppedMessages = queue_.droppedMessages() + refusedMessages_;
    c.outstanding = queue_.size() + inFlight_.size();
    c.outstandingReadings = queue_.readings();
    for (const auto& [mid, f] : inFlight_) c.outstandingReadings += f.readings;
    return c;
}

bool MqttLink::Connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

void MqttLink::OnConnect(mosquitto*, void* self, int rc) {
    const NoCancel hold;
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->mutex_);
    link->connackRc_ = rc;
    if (rc == 0) {
        if (link->everConnected_) ++link->counts_.reconnects;
        link->everConnected_ = true;
        link->connected_ = true;
        if (link->status_) link->PublishStatus();
        link->Pump();
    }
    link->changed_.notify_all();
}

void MqttLink::OnDisconnect(mosquitto*, void* self, int rc) {
    const NoCancel hold;
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->mutex_);
    link->connected_ = false;
    if (!link->everConnected_) link->disconnectRc_ = rc == 0 ? MOSQ_ERR_CONN_LOST : rc;
    // QoS 0 messages not yet written went down with the connection; the
    // library sends the QoS 1 ones again after the reconnect, and new ones
    // wait until those are through, so the order holds.
    for (auto it = link->inFlight_.begin(); it != link->inFlight_.end();) {
        if (it->second.qos == 0) {
            link->counts_.lostReadings += it->second.readings;
            link->inFlightBytes_ -= it->second.bytes;
            it = link->inFlight_.erase(it);
        } else {
            ++it;
        }
    }
    link->resending_ = !link->inFlight_.empty();
    link->changed_.notify_all();
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid) {
    const NoCancel hold;
    auto* link = static_cast<MqttLink*>(self);
    std::lock_guard lock(link->mutex_);
    const auto it = link->inFlight_.find(mid);
    if (it != link->inFlight_.end()) {
        if (it->second.qos > 0) ++link->counts_.acknowledged;
        link->inFlightBytes_ -= it->second.bytes;
        link->inFlight_.erase(it);
    }
    if (mid == link->statusMid_) link->statusAcked_ = true;
    link->Pump();
    link->changed_.notify_all();
}

void MqttLink::PublishStatus() {
    int mid = -1;
    if (Publish(*status_, &mid) == Handed::Yes) statusMid_ = mid;
}

MqttLink::Handed MqttLink::Publish(const Message& m, int* midOut) {
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(),
                                     m.qos, m.retain);
    // A QoS 1 message is the library's once it took it, connection or not:
    // it sends it again after a reconnect until the broker acknowledges it.
    if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && m.qos > 0)) {
        inFlight_[mid] = {m.qos, m.readings, m.Bytes()};
        inFlightBytes_ += m.Bytes();
        ++counts_.sent;
        if (midOut != nullptr) *midOut = mid;
        return Handed::Yes;
    }
    if (rc == MOSQ_ERR_NO_CONN) return Handed::NotNow;
    return Handed::Refused;
}

void MqttLink::Pump() {
    if (resending_ && inFlight_.empty()) resending_ = false;
    while (connected_ && !resending_ && !queue_.empty() && inFlight_.size() < kWindow) {
        const Handed handed = Publish(queue_.front(), nullptr);
        if (handed == Handed::NotNow) break;
        if (handed == Handed::Refused) {
            // Too large for the protocol, say: it can never go.
            ++refusedMessages_;
            refusedReadings_ += queue_.front().readings;
        }
        queue_.pop_front();
    }
}

}  // namespace zm4::publish
