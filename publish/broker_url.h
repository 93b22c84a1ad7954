// The address of an MQTT broker as the user gives it. Pure text in, a value
// out; nothing here touches the network.
#pragma once

#include <optional>
#include <string>

namespace zm4::publish {

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT] (default ports 1883 and 8883);
// HOST may be an IPv6 address in brackets.
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string text;  // as given, for messages
};

// The broker's address, or nullopt with what is wrong in why.
std::optional<BrokerUrl> ParseBrokerUrl(const std::string& text, std::string& why);

}  // namespace zm4::publish
