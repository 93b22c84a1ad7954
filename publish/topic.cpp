/*
 * Checks a prefix for emptiness, length, encoding and wildcards in that order, and returns the
 * first reason found.
 */
#include "publish/topic.h"

#include <mosquitto.h>

#include <algorithm>
#include <cstring>

namespace zm4::publish {

std::string TopicError(const std::string& text) {
    size_t longestSuffix = 0;
    for (const char* s : kTopicSuffixes) longestSuffix = std::max(longestSuffix, std::strlen(s));
    // The longest suffix, "/readings", takes 9 bytes, which leaves 65526 for the prefix.
    const size_t mostBytes = 65535 - longestSuffix;
    if (text.empty()) return "the topic prefix is empty";
    if (text.size() > mostBytes)
        return "the topic prefix is too long: " + std::to_string(text.size()) + " bytes, at most " +
               std::to_string(mostBytes);
    // The length check above keeps the size within int.
    if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS)
        return "the topic prefix is not valid UTF-8";
    // A NUL inside would cut the topic short where the library reads it as C text.
    const std::string probe = text + kTopicSuffixes[0];
    // The suffixes hold no wildcard, so probing with one answers for all.
    if (text.find('\0') != std::string::npos || mosquitto_pub_topic_check(probe.c_str()) != MOSQ_ERR_SUCCESS)
        return "not a topic to publish to (no + or #): " + text;
    return {};
}

}  // namespace zm4::publish
