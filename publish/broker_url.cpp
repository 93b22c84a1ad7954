/*
 * Splits a broker address by hand into scheme, host and port, each step working on what the one
 * before left over. The scheme sets the default port, which only an explicit one replaces. The
 * first rule broken ends the parse with nullopt and a message in why, which is left alone on
 * success.
 */
#include "publish/broker_url.h"

namespace zm4::publish {

std::optional<BrokerUrl> ParseBrokerUrl(const std::string& text, std::string& why) {
    BrokerUrl url;
    url.text = text;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
        url.port = 1883;
    } else if (text.rfind("mqtts://", 0) == 0) {
        rest = text.substr(8);
        url.tls = true;
        url.port = 8883;
    } else {
        why = "not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]: " + text;
        return std::nullopt;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            why = "no ']' after the IPv6 address: " + text;
            return std::nullopt;
        }
        // For [::1]:1884 close is 4, so the host is the three characters ::1 and :1884 remains.
        url.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                why = "not HOST[:PORT]: " + text;
                return std::nullopt;
            }
            portText = after.substr(1);
            if (portText.empty()) {
                why = "no port after ':': " + text;
                return std::nullopt;
            }
        }
    } else {
        const size_t colon = rest.find(':');
        url.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                why = "no port after ':': " + text;
                return std::nullopt;
            }
        }
    }
    if (url.host.empty() || url.host.find_first_of("/?#@ ") != std::string::npos) {
        why = "no host name: " + text;
        return std::nullopt;
    }
    if (!portText.empty()) {
        int port = 0;
        for (const char c : portText) {
            // Testing port before the next digit is added keeps it at 655359 or less, so a long
            // run of digits cannot overflow int.
            if (c < '0' || c > '9' || port > 65535) {
                port = -1;
                break;
            }
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) {
            why = "not a port (1..65535): " + portText;
            return std::nullopt;
        }
        url.port = port;
    }
    return url;
}

}  // namespace zm4::publish
