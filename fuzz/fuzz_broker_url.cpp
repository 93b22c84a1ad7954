// Broker addresses from arbitrary bytes, as zm4ctl publish --broker takes
// them. An accepted address has a scheme, a host and a port 1..65535, and
// printed as scheme://host:port (the host in brackets where it holds a
// ':') it reads back to the same scheme, host and port; an address already
// in that form prints back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "publish/broker_url.h"

using namespace zm4::publish;

namespace {

std::string Printed(const BrokerUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + url.host + (v6 ? "]" : "") + ":" +
           std::to_string(url.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto url = ParseBrokerUrl(text, why);
    if (!url) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    FUZZ_CHECK(!url->host.empty());
    FUZZ_CHECK(url->port >= 1 && url->port <= 65535);
    FUZZ_CHECK(url->tls == (text.rfind("mqtts://", 0) == 0));
    FUZZ_CHECK(url->text == text);
    const std::string printed = Printed(*url);
    const auto back = ParseBrokerUrl(printed, why);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->tls == url->tls && back->host == url->host && back->port == url->port);
    FUZZ_CHECK(Printed(*back) == printed);
    // Written as it would print, the address is its own print.
    if (text == printed) FUZZ_CHECK(Printed(*url) == text);
    return 0;
}
