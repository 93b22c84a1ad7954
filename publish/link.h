// The link to an MQTT broker, over libmosquitto: the connection and
// its login and TLS, a reconnect every second while the broker is away, the
// messages waiting for it in order within a bound, and the acknowledgements
// of QoS 1.
//
// The network runs on libmosquitto's own thread. Send only appends to the
// queue and hands messages to the library, which writes nothing itself: a
// broker that is away or slow never holds up the caller (the reading of the
// serial line).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "publish/broker_url.h"
#include "publish/pending_queue.h"

struct mosquitto;

namespace zm4::publish {

struct LinkOptions {
    BrokerUrl broker;
    std::string clientId;
    int keepalive = 10;  // seconds
    std::string username;
    std::optional<std::string> password;
    std::string cafile;  // mqtts: the certificate authorities to trust; empty: the system's
    std::string willTopic;
    std::string willPayload;
    size_t bufferBytes = size_t{64} << 20;
};

struct LinkCounts {
    uint64_t sent = 0;          // messages handed to the broker's connection
    uint64_t acknowledged = 0;  // QoS 1 messages the broker acknowledged
    uint64_t reconnects = 0;    // connections made after the first
    uint64_t droppedReadings = 0;
    uint64_t droppedMessages = 0;
    uint64_t lostReadings = 0;  // in QoS 0 messages the connection took down with it
    uint64_t outstanding = 0;   // messages waiting or not yet acknowledged
    uint64_t outstandingReadings = 0;
};

class MqttLink {
public:
    explicit MqttLink(LinkOptions options);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Connects and waits up to timeoutMs for the broker to take the login;
    // stop() is asked in between and ends the wait. False with the reason
    // ("connection refused", "not authorised", ...) in why. Once it has
    // returned true, a lost connection is retried every second.
    bool Start(int timeoutMs, std::string& why, const std::function<bool()>& stop);

    // The retained status (QoS 1): published now, and first again on every
    // reconnect.
    void SetStatus(const std::string& topic, const std::string& payload);

    // Appends the message to the queue and hands on what the connection
    // takes. Returns the readings dropped to keep within the bound.
    uint64_t Send(Message message);

    // Waits up to timeoutMs (or until stop()) until every message has been
    // acknowledged (QoS 1) or written (QoS 0), then disconnects. True when
    // nothing remained.
    bool Finish(int timeoutMs, const std::function<bool()>& stop);

    LinkCounts Counts() const;
    bool Connected() const;

private:
    struct InFlight {
        int qos;
        uint64_t readings;
        size_t bytes;
    };

    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);

    enum class Handed { Yes, NotNow, Refused };

    // Ends the network thread: with goodbye, after a clean disconnect;
    // otherwise, or when the close does not come in time, by force.
    void StopLoop(bool goodbye);

    // The following run with mutex_ held.
    // Hands waiting messages on while connected.
    void Pump();
    void PublishStatus();
    Handed Publish(const Message& m, int* mid);

    LinkOptions o_;
    mosquitto* mosq_ = nullptr;
    bool looping_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool everConnected_ = false;
    int connackRc_ = -1;  // the broker's answer to the last login, -1 while none
    int disconnectRc_ = 0;
    PendingQueue queue_;
    std::map<int, InFlight> inFlight_;
    size_t inFlightBytes_ = 0;
    bool resending_ = false;  // the library sends again what a lost connection left unacknowledged
    std::optional<Message> status_;
    int statusMid_ = -1;
    bool statusAcked_ = false;
    uint64_t refusedMessages_ = 0, refusedReadings_ = 0;  // the library would not take them
    LinkCounts counts_;
};

}  // namespace zm4::publish
