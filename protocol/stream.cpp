#include "protocol/stream.h"

#include <cstring>
#include <string>

#include "protocol/exchange.h"
#include "protocol/frames.h"
#include "protocol/line.h"
#include "serial/log.h"

namespace zm4 {

namespace {

void LogSwitch(int index, bool taken) {
    if (!log::Enabled(log::Channel::Reception, log::Level::Info)) return;
    std::string text = std::string("hunt: ") + BaudTable[index].text;
    if (!taken) text += " refused by the port";
    log::Write(log::Channel::Reception, log::Level::Info, text);
}

}  // namespace

int SwitchToNextRate(RateHunt& hunt, Port* port, uint32_t now, const std::function<void(int index)>& atRate) {
    for (int tries = 0; tries < BaudCount; ++tries) {
        const int index = hunt.NextRate();
        const bool taken = SetLineRate(port, BaudTable[index].rate);
        LogSwitch(index, taken);
        if (!taken) continue;
        port->Purge(PurgeTxClear | PurgeRxClear);
        if (atRate) atRate(index);
        WriteFrame(port, FrameStartContinuous);
        hunt.Switched(now);
        return index;
    }
    return -1;
}

ScanResult TakeFrames(uint8_t* buffer, size_t& length, std::vector<uint32_t>* readings, bool ended) {
    ScanResult scan = ScanFrames(buffer, length, readings);
    // The frame the scan leaves for want of one more byte.
    if (ended) {
        if (length - scan.drop == ReplyFrameSize && IsReplyFrame(buffer + scan.drop)) {
            ++scan.frames;
            scan.lastReading = Reading(buffer + scan.drop + 1);
            if (readings != nullptr) readings->push_back(scan.lastReading);
        }
        scan.drop = length;  // no byte to come can complete the rest
    }
    // The scan never keeps more than the last six bytes of a buffer, so a
    // full buffer always makes room.
    std::memmove(buffer, buffer + scan.drop, length - scan.drop);
    length -= scan.drop;
    return scan;
}

}  // namespace zm4
