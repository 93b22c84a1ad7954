// The prefix the user gives for the topics zm4ctl publishes under. Pure text
// in, a reason out; nothing here touches the network.
#pragma once

#include <string>

namespace zm4::publish {

// The topics made of a prefix: PREFIX + one of these.
inline constexpr const char* kTopicSuffixes[] = {"/status", "/readings", "/stats", "/parts"};

// What is wrong with TEXT as the topics' prefix; empty when nothing. Every
// topic made of an accepted prefix is valid UTF-8, holds no wildcard and
// stays within MQTT's 65535 bytes.
std::string TopicError(const std::string& text);

}  // namespace zm4::publish
