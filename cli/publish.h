// zm4ctl publish: the sensor's continuous output to an MQTT broker, taken as
// record takes it.
//
//   PREFIX/status    retained, QoS 1: online with port, rate and type while
//                    running; offline at the end, and as the will
//   PREFIX/readings  QoS --qos: the readings of each --every interval
//   PREFIX/stats     QoS 0: count, rate and millimetre figures of each second
//
// Built where libmosquitto is (Linux); elsewhere the command answers that
// it is not built in (exit status 2).
#pragma once

#include <memory>

#include "serial/port.h"

namespace CLI {
class App;
}

namespace zm4::cli {

class PublishCommand {
public:
    // Adds the subcommand "publish" and its options to app.
    explicit PublishCommand(CLI::App& app);
    ~PublishCommand();

    bool parsed() const;
    // After parsing: runs the command; its exit status, or Failure.
    int Run(SerialSystem& system);

private:
    struct Args;
    std::unique_ptr<Args> args_;
    CLI::App* sub_ = nullptr;
};

}  // namespace zm4::cli
