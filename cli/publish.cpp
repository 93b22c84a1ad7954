/*
 * Sends the sensor's continuous output to an MQTT broker. The options fill a PublishArgs that
 * call.run shares; when run, RunPublish opens the port, logs in to the broker and drives the
 * acquisition with a Publisher as its sink. The Publisher turns readings into batches and, if a
 * cycle is given, into parts, and hands both to the MqttLink. Publisher::End has to come after the
 * acquisition and before MqttLink::Finish, so that the last messages are among those waited for.
 * The exit status joins the acquisition's result with the readings that did not get through.
 */
#include "cli/publish.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "cli/acquire.h"
#include "cli/part_options.h"
#include "cli/platform.h"
#include "cli/session.h"
#include "measure/part_log.h"
#include "measure/parts.h"
#include "measure/values.h"
#include "protocol/readout.h"
#include "publish/link.h"
#include "publish/payload.h"
#include "publish/topic.h"

namespace zm4::cli {

using publish::Batcher;
using publish::BrokerUrl;
using publish::LinkCounts;
using publish::LinkOptions;
using publish::Message;
using publish::MmRange;
using publish::MqttLink;
using publish::ParseBrokerUrl;
using publish::StatusOffline;
using publish::StatusOnline;

namespace {

// How long the start waits for the broker to answer the login.
constexpr int kLoginTimeoutMs = 10000;
// How long the end waits for the broker to acknowledge what is outstanding.
constexpr int kFinishTimeoutMs = 5000;
// Drops are told on stderr at most this often.
constexpr double kDropReportS = 1.0;

// The count picks the word: 1 gives "1 reading", 0 and 2 give "0 readings" and "2 readings".
std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The sink of the acquisition: readings into messages, messages to the link.
class Publisher : public AcquireSink {
public:
    // Keeps link by reference, so the link must outlive the Publisher. A prefix "lab/zm4" gives
    // the topics lab/zm4/status, lab/zm4/readings and so on. Without parts no PartFinder is made,
    // and the methods below test parts_ before they use it.
    Publisher(MqttLink& link, const std::string& path, const std::string& prefix, uint32_t everyMs, int qos,
              const std::string& broker, uint64_t bufferMib, const std::optional<measure::PartSettings>& parts)
        : link_(link),
          path_(path),
          statusTopic_(prefix + "/status"),
          readingsTopic_(prefix + "/readings"),
          statsTopic_(prefix + "/stats"),
          partsTopic_(prefix + "/parts"),
          everyMs_(everyMs),
          qos_(qos),
          broker_(broker),
          bufferMib_(bufferMib) {
        if (!parts) return;
        // Each part as it ends, in order, at the readings' QoS.
        parts_.emplace(*parts);
        // The sink captures this, so a Publisher must not be copied or moved once built;
        // RunPublish keeps it as one local. The final 0 stands where Send puts a batch's reading
        // count: the readings of a part are also published through the batcher and must not count
        // twice.
        parts_->SetSink([this](const measure::Part& p) {
            dropped_ += link_.Send(Message{partsTopic_, measure::PartJson(p), qos_, false, 0});
        });
    }

    // Creates the batcher, which needs the sensor's type for its range; until then batcher_ is
    // null, and Tick and End have nothing to send.
    void Started(const AcquireState& state) override {
        type_ = state.type;
        rate_ = state.rate;
        MmRange range;
        // A type below 0 means unknown and must not index TypeTable; the range then keeps its
        // default.
        if (type_ >= 0) range = {double(TypeTable[type_].center), double(TypeTable[type_].halfRange)};
        batcher_ = std::make_unique<Batcher>(everyMs_, range);
        // Stands before SetStatus, so a run refused for this reason does not announce itself as
        // online first.
        if (parts_ && type_ < 0) throw Failure{ExitFailed, path_ + ": the sensor's type is not known; parts need mm"};
        link_.SetStatus(statusTopic_, StatusOnline(path_, rate_, type_));
        now_ = state.t_s;
    }

    void Batch(std::span<const uint32_t> readings, const AcquireState& state) override {
        Follow(state);
        batcher_->Add(state.t_s, readings.data(), readings.size(), batches_);
        Send();
        // The readings of one batch share its time, state.t_s. ReadingMm gets a known type here,
        // because Started throws when parts are wanted and the type is unknown.
        if (parts_)
            for (const uint32_t r : readings) parts_->Push(state.t_s, measure::ReadingMm(r, type_));
    }

    // Lets time pass without readings: an interval can close and a waiting drop report can go out
    // although no batch arrives. The connection is watched even before Started has made the
    // batcher.
    void Tick(const AcquireState& state) override {
        WatchConnection();
        if (!batcher_) return;
        Follow(state);
        batcher_->Tick(state.t_s, batches_);
        Send();
        // Holds further reports back until kDropReportS has passed. After a report at 12.0 s,
        // drops at 12.4 s are told by the first tick from 13.0 s on, together with others since
        // then.
        if (dropped_ > reported_ && state.t_s - reportedS_ >= kDropReportS) ReportDrops(state.t_s);
    }

    // The end: the last interval and the part of a second begun.
    void End() {
        // The acquisition can end before Started was called; then there is nothing to flush.
        if (!batcher_) return;
        batcher_->Finish(now_, batches_);
        Send();
        if (parts_) parts_->Finish();
        // Called directly rather than through Tick's time test, so the last drops are told even
        // within a second of the previous report. It follows the finder's Finish so that whatever
        // its sink sends is included.
        ReportDrops(now_);
    }

    // 0 if the acquisition never started, so the closing summary can be printed in that case too.
    uint64_t readings() const { return batcher_ ? batcher_->readings() : 0; }
    uint64_t messages() const { return batcher_ ? batcher_->messages() : 0; }
    const std::optional<measure::PartFinder>& parts() const { return parts_; }

private:
    // The status follows a hunt that changes the rate.
    void Follow(const AcquireState& state) {
        // Kept from running backwards; End takes its closing time from here, as it is given no
        // state.
        now_ = std::max(now_, state.t_s);
        // A rate of 0 is no rate to announce: the last one stays in the status. An unchanged rate
        // sends nothing, which keeps Follow cheap enough for each batch and tick.
        if (state.rate != rate_ && state.rate != 0) {
            rate_ = state.rate;
            link_.SetStatus(statusTopic_, StatusOnline(path_, rate_, type_));
        }
    }

    // Empties batches_ into the link. Batches of readings go out at the chosen QoS, those of the
    // other kind at QoS 0 on the stats topic. What Send of the link returns is added to dropped_.
    void Send() {
        for (publish::Batch& b : batches_) {
            const bool readings = b.kind == publish::Batch::Readings;
            dropped_ += link_.Send(Message{readings ? readingsTopic_ : statsTopic_, std::move(b.payload),
                                           readings ? qos_ : 0, false, b.readings});
        }
        // The vector is reused as the batcher's output; left filled, its batches would be sent
        // again with their payloads moved away.
        batches_.clear();
    }

    void ReportDrops(double now) {
        if (dropped_ == reported_) return;
        // Tells the difference since the last report, not the total: with dropped_ 150 and
        // reported_ 100 the line says 50 readings.
        std::fputs(("zm4ctl: " + broker_ + ": buffer full (" + std::to_string(bufferMib_) + " MiB): dropped " +
                    Plural(dropped_ - reported_, "reading", "readings") + "\n")
                       .c_str(),
                   stderr);
        reported_ = dropped_;
        reportedS_ = now;
    }

    // A line on stderr when the connection goes and when it comes back.
    void WatchConnection() {
        // Compares with the state seen last, so one change gives one line. A break that begins and
        // ends between two ticks goes unnoticed here.
        const bool connected = link_.Connected();
        if (connected == connected_) return;
        connected_ = connected;
        std::fputs(("zm4ctl: " + broker_ +
                    (connected ? ": connected again\n" : ": connection lost; trying again every second\n"))
                       .c_str(),
                   stderr);
    }

    MqttLink& link_;
    std::string path_, statusTopic_, readingsTopic_, statsTopic_, partsTopic_;
    uint32_t everyMs_;
    int qos_;
    std::string broker_;
    uint64_t bufferMib_;
    std::unique_ptr<Batcher> batcher_;
    std::optional<measure::PartFinder> parts_;
    std::vector<publish::Batch> batches_;
    int type_ = -1;
    uint32_t rate_ = 0;
    double now_ = 0;
    // Starts true because RunPublish builds the Publisher only after the login has succeeded.
    bool connected_ = true;
    uint64_t dropped_ = 0, reported_ = 0;
    double reportedS_ = 0;
};

// The first line of the file, without its line end; Failure (cannot open,
// with the reason) when it cannot be read. The text never appears in a
// message.
std::string ReadSecret(const std::string& path) {
    // Reads errno at the moment it is called, so nothing that could change errno may come between
    // the failing step and this call.
    const auto failed = [&path] {
        return Failure{ExitCannotOpen, path + ": cannot read the password file: " + std::strerror(errno)};
    };
    struct stat st {};
    // A directory can be opened as a stream on some systems and fail only when read, so it is
    // refused by name here. Otherwise errno is cleared, also when stat itself failed, and the open
    // below supplies the reason.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        errno = EISDIR;
    else
        errno = 0;
    if (errno != 0) throw failed();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw failed();
    std::string line;
    // getline takes the \n away and the loop below a \r before it, so a file saved with Windows
    // line ends gives the same password. An empty file gives an empty password, not a failure.
    std::getline(in, line);
    if (in.bad()) throw failed();
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}

// Host and port name together keep the ids of two ports or two machines apart, which matters
// because a broker disconnects the older of two clients with the same id. On host "bench",
// /dev/ttyUSB0 gives zm4ctl-bench-ttyUSB0.
std::string DefaultClientId(const std::string& path) {
    char host[256] = {};
    // One byte less than the buffer, which was zeroed, so that a cut-off name still ends in a
    // zero. Without a host name the id has an empty middle.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // For a path without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole path
    // is taken.
    std::string name = path.substr(path.find_last_of('/') + 1);
    return "zm4ctl-" + std::string(host) + "-" + name;
}

// The option values with their defaults; the help texts in AddPublish repeat these numbers and
// have to change with them.
struct PublishArgs {
    AcquireArgs acquire;
    std::string broker;
    std::string topic;
    uint32_t everyMs = 100;
    int qos = 1;
    std::string clientId;
    int keepalive = 10;
    std::string username;
    std::string passwordFile;
    std::string cafile;
    uint64_t bufferMib = 64;
    PartOptions part;
};

// Declared ahead because the callback in AddPublish calls it; the definition below reopens the
// same unnamed namespace.
int RunPublish(SerialSystem& system, const PublishArgs& a);

}  // namespace

void AddPublish(CLI::App& app, Invocation& call) {
    // The options write into *args while parsing, and call.run reads it after AddPublish has
    // returned. The callback and call.run hold shared copies to keep it alive.
    auto args = std::make_shared<PublishArgs>();
    PublishArgs& a = *args;
    CLI::App* sub_ = app.add_subcommand("publish", "Publish the continuous output to an MQTT broker");
    sub_->footer(
        "Topics under PREFIX: status (retained, QoS 1: online with port, rate and type; offline at the end\n"
        "and as the will), readings (one message every --every ms: {\"seq\",\"first\",\"t_s\",\"readings\",\"mm\"}),\n"
        "stats (QoS 0, once a second: count, readings_per_s, mean_mm, min_mm, max_mm, std_mm);\n"
        "with --cycle also parts (one message per part as it ends, at --qos: the keys of zm4ctl parts).\n"
        "Runs until -d SECONDS, -n COUNT or SIGINT/SIGTERM. While the broker is away the messages wait in\n"
        "a buffer of --buffer MiB (the oldest go when it is full); at the end it waits up to 5 s for the\n"
        "broker to acknowledge them. The password is read from --password-file only.\n"
        "Exit status as for record; also 3 when the broker cannot be reached or refuses the login at the\n"
        "start, and 1 when readings did not reach it (dropped, or not acknowledged at the end).\n"
        "Example: zm4ctl publish /dev/ttyUSB0 --hunt --broker mqtt://localhost --topic lab/zm4");
    AddAcquireOptions(sub_, a.acquire);
    sub_->add_option("--broker", a.broker, "mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (ports 1883, 8883)")
        ->type_name("URL")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                // Only tests the text; RunPublish parses it again to get the parts of the URL.
                std::string why;
                return ParseBrokerUrl(text, why) ? std::string() : why;
            },
            ""));
    sub_->add_option("--topic", a.topic, "The topics' prefix: PREFIX/status, PREFIX/readings, PREFIX/stats")
        ->type_name("PREFIX")
        ->required()
        ->check(CLI::Validator(publish::TopicError, ""));
    // From 1 ms to one hour.
    sub_->add_option("--every", a.everyMs, "Milliseconds a readings message covers (default 100)")
        ->type_name("MS")
        ->check(CLI::Range(1u, 3'600'000u).description(""));
    sub_->add_option("--qos", a.qos, "QoS of the readings: 0 or 1 (default 1)")
        ->type_name("0|1")
        ->check(CLI::IsMember({0, 1}).description(""));
    sub_->add_option("--client-id", a.clientId, "The client id (default zm4ctl-HOST-PORTNAME)")->type_name("ID");
    // libmosquitto takes no keepalive below 5 s.
    sub_->add_option("--keepalive", a.keepalive,
                     "Seconds between signs of life; the broker announces offline after 1.5 times that (default 10)")
        ->type_name("S")
        ->check(CLI::Range(5, 65535).description(""));
    CLI::Option* user = sub_->add_option("--username", a.username, "The user name to log in with")->type_name("NAME");
    sub_->add_option("--password-file", a.passwordFile, "The password, the first line of FILE")
        ->type_name("FILE")
        ->needs(user);
    sub_->add_option("--cafile", a.cafile, "mqtts: the certificate authorities to trust (default: the system's)")
        ->type_name("FILE")
        ->check(CLI::ExistingFile.description(""));
    // The upper bound is 2^20 MiB, which is 2^40 bytes once RunPublish has shifted it.
    sub_->add_option("--buffer", a.bufferMib, "MiB kept while the broker is away (default 64)")
        ->type_name("MIB")
        ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 20).description(""));
    CLI::Option* cycle = AddPartOptions(sub_, a.part, "Tolerance limits of a part's value in mm: LOW,HIGH");
    // Without a cycle these three would have no effect, so giving one alone is a usage error. The
    // names must match those in AddPartOptions, as get_option throws for an unknown one.
    for (const char* name : {"--hold", "--trim", "--limits"}) sub_->get_option(name)->needs(cycle);
    // Parsing only records what to run; no port or connection is opened until call.run is invoked.
    sub_->callback([&call, args] {
        call.path = args->acquire.path;
        call.run = [args](SerialSystem& system) { return RunPublish(system, *args); };
    });
}

namespace {

int RunPublish(SerialSystem& system, const PublishArgs& a) {
    std::string why;
    const std::optional<BrokerUrl> broker = ParseBrokerUrl(a.broker, why);
    if (!broker) throw Failure{ExitUsage, why};
    // Depends on two options, so it is tested here rather than in the check of either, and still
    // before the port is opened.
    if (!a.cafile.empty() && !broker->tls) throw Failure{ExitUsage, "--cafile needs an mqtts:// broker"};

    LinkOptions link;
    link.broker = *broker;
    link.clientId = a.clientId.empty() ? DefaultClientId(a.acquire.path) : a.clientId;
    link.keepalive = a.keepalive;
    link.username = a.username;
    if (!a.passwordFile.empty()) link.password = ReadSecret(a.passwordFile);
    link.cafile = a.cafile;
    // Must be the topic the Publisher sends its status to: the broker publishes the will there
    // when the connection is lost without a goodbye, replacing the retained online status.
    link.willTopic = a.topic + "/status";
    link.willPayload = StatusOffline();
    // MiB to bytes: 64 becomes 67108864.
    link.bufferBytes = static_cast<size_t>(a.bufferMib) << 20;

    // The port first, then the broker: either failing ends it before the
    // sensor is touched.
    Session session(system, a.acquire.path);
    MqttLink mqtt(std::move(link));
    if (!mqtt.Start(kLoginTimeoutMs, why, nullptr)) throw Failure{ExitCannotOpen, broker->text + ": " + why};

    AcquireOptions options = a.acquire.options;
    // Often enough to close each interval when readings pause.
    options.tickMs = std::clamp<uint32_t>(a.everyMs / 2, 10, 250);
    std::optional<measure::PartSettings> parts;
    if (!a.part.cycle.empty()) parts = a.part.Settings();
    // Declared after mqtt and therefore destroyed before it, as its reference to the link
    // requires.
    Publisher publisher(mqtt, session.path(), a.topic, a.everyMs, a.qos, broker->text, a.bufferMib, parts);
    Acquisition acquisition(session, options);
    const AcquireResult result = acquisition.Run(publisher);
    publisher.End();

    // A second stop signal ends the wait for the broker.
    const bool delivered = mqtt.Finish(kFinishTimeoutMs, [] { return StopRequests() >= 2; });
    int status = Conclude(session.path(), result);
    // Taken after Finish, so acknowledgements that came in during the wait are counted.
    const LinkCounts c = mqtt.Counts();
    std::string text = "zm4ctl: " + broker->text + ": " + Plural(publisher.readings(), "reading", "readings") + " in " +
                       Plural(publisher.messages(), "message", "messages") + ", " +
                       Plural(c.sent, "message", "messages") + " sent, " + std::to_string(c.acknowledged) +
                       " acknowledged, " + Plural(c.reconnects, "reconnect", "reconnects") + ", " +
                       Plural(c.droppedReadings, "reading", "readings") + " dropped";
    if (c.lostReadings > 0) text += ", " + std::to_string(c.lostReadings) + " lost with the connection (QoS 0)";
    if (const auto& finder = publisher.parts())
        text += ", " + Plural(finder->Count(), "part", "parts") + " (" + std::to_string(finder->Incomplete()) +
                " incomplete)";
    text += "\n";
    std::fputs(text.c_str(), stderr);
    // Readings that never reached the broker make the run a failure.
    const uint64_t undelivered = c.droppedReadings + c.outstandingReadings;
    if (!delivered && c.outstandingReadings > 0)
        std::fputs(("zm4ctl: " + broker->text + ": " + Plural(c.outstandingReadings, "reading was", "readings were") +
                    " not acknowledged within 5 s\n")
                       .c_str(),
                   stderr);
    // Replaces success only; a failure of the acquisition keeps its own status.
    if (status == ExitOk && undelivered > 0) status = ExitFailed;
    return status;
}

}  // namespace

}  // namespace zm4::cli
