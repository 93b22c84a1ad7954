// Command and reply frames of the sensor's wire protocol.
//
// Command: STX, command letter, parameter, ETX, BCC (XOR of bytes 1..3).
// Reply:   STX, three data bytes, ETX, BCC (XOR of bytes 1..4).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/rates.h"

namespace zm4 {

inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr size_t CommandFrameSize = 5;
inline constexpr size_t ReplyFrameSize = 6;

using CommandFrame = std::array<uint8_t, CommandFrameSize>;
using ReplyFrame = std::array<uint8_t, ReplyFrameSize>;
using ReplyData = std::array<uint8_t, 3>;

// The letter of the "set line rate" command, and the sensor's answers to it
// (data byte 1 of its reply).
inline constexpr uint8_t RateLetter = 'B';
inline constexpr uint8_t RateReplyAccepted = '>';
inline constexpr uint8_t RateReplyRefused = '?';

// XOR of the bytes between STX and the check byte.
constexpr uint8_t BCC(const uint8_t* bytes, size_t count) {
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i) x ^= bytes[i];
    return x;
}

constexpr CommandFrame MakeCommand(uint8_t letter, uint8_t parameter) {
    return {STX, letter, parameter, ETX, static_cast<uint8_t>(letter ^ parameter ^ ETX)};
}

inline constexpr CommandFrame FrameGetType = MakeCommand('p', '?');          // 02 70 3F 03 4C
inline constexpr CommandFrame FrameMeasure = MakeCommand('M', '?');          // 02 4D 3F 03 71
inline constexpr CommandFrame FrameStartContinuous = MakeCommand('M', '1');  // 02 4D 31 03 7F
inline constexpr CommandFrame FrameStopContinuous = MakeCommand('M', '0');   // 02 4D 30 03 7E

// The "set line rate" frame for BaudTable index 0..11.
constexpr CommandFrame RateFrame(int index) { return MakeCommand(RateLetter, RateCode(index)); }

// The command check in the order the sensor's side finds its failures.
enum class CommandCheck { Ok, NoStx, NoEtx, BadBcc };
struct ParsedCommand {
    CommandCheck check = CommandCheck::NoStx;
    uint8_t letter = 0;     // byte 1, as it stands
    uint8_t parameter = 0;  // byte 2, as it stands
};

// Read a command frame from 5 bytes: STX, then ETX, then the check byte.
constexpr ParsedCommand ParseCommand(const uint8_t* frame) {
    ParsedCommand c{CommandCheck::Ok, frame[1], frame[2]};
    if (frame[0] != STX)
        c.check = CommandCheck::NoStx;
    else if (frame[3] != ETX)
        c.check = CommandCheck::NoEtx;
    else if (BCC(frame + 1, 3) != frame[4])
        c.check = CommandCheck::BadBcc;
    return c;
}

// The reply check in the order its failures are reported.
enum class ReplyCheck { Ok, NoStx, NoEtx, BadBcc };
ReplyCheck CheckReply(const uint8_t* frame);  // frame: 6 bytes

// A 6-byte window of a byte stream is a reply frame (STX, ETX, check byte).
inline bool IsReplyFrame(const uint8_t* frame) { return CheckReply(frame) == ReplyCheck::Ok; }

// Build a reply frame around three data bytes.
constexpr ReplyFrame MakeReply(uint8_t d1, uint8_t d2, uint8_t d3) {
    return {STX, d1, d2, d3, ETX, static_cast<uint8_t>(d1 ^ d2 ^ d3 ^ ETX)};
}

// The 24-bit reading carried by three data bytes, most significant first.
constexpr uint32_t Reading(const uint8_t* data) {
    return (uint32_t{data[0]} << 16) | (uint32_t{data[1]} << 8) | uint32_t{data[2]};
}

// The reply frame carrying the low 24 bits of reading, as Reading reads them.
constexpr ReplyFrame MakeReadingReply(uint32_t reading) {
    return MakeReply(static_cast<uint8_t>(reading >> 16), static_cast<uint8_t>(reading >> 8),
                     static_cast<uint8_t>(reading));
}

}  // namespace zm4
