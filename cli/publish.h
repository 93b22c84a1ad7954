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

#include "cli/commands.h"

namespace CLI {
class App;
}

namespace zm4::cli {

// Adds the subcommand "publish" and its options to app; once parsed, it
// sets what call runs.
void AddPublish(CLI::App& app, Invocation& call);

}  // namespace zm4::cli
