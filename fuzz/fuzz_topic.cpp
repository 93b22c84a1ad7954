// Topic prefixes from arbitrary bytes, as zm4ctl publish --topic takes them.
// A rejected prefix says why. An accepted one holds no wildcard and no NUL,
// and every topic made of it is valid UTF-8 and a topic the MQTT library
// publishes to, within MQTT's 65535 bytes.
#include <mosquitto.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "publish/topic.h"

using namespace zm4::publish;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string why = TopicError(text);
    if (!why.empty()) return 0;
    FUZZ_CHECK(!text.empty());
    for (char c : text) FUZZ_CHECK(c != '+' && c != '#' && c != '\0');
    for (const char* suffix : kTopicSuffixes) {
        const std::string topic = text + suffix;
        FUZZ_CHECK(topic.size() <= 65535);
        FUZZ_CHECK(mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS);
        FUZZ_CHECK(mosquitto_pub_topic_check2(topic.data(), topic.size()) == MOSQ_ERR_SUCCESS);
    }
    return 0;
}
