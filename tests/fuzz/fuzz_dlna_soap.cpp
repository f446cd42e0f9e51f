// What a controller sends the renderer's control and eventing paths: the
// SOAPACTION header, the envelope (through the XML gate and the reader) and
// the CALLBACK and TIMEOUT headers of a SUBSCRIBE. The first byte picks the
// reader; whatever the rest holds, an accepted value keeps the readers'
// bounds. Shapes (fuzz_shapes.hpp) grow to just over the renderer's 1 MiB
// cap, and the run's per-input time limit fails a reader whose time is not
// linear in the body.
#include "receivers/dlna/upnp/soap.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receivers/dlna/upnp/gena.hpp"
#include "tests/fuzz/fuzz_shapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velvane::upnp;
    if (size == 0) return 0;
    const std::string expanded = velvane::fuzz::expand_shape(
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1024 * 1024 + 64);
    const std::string_view text(expanded);
    switch (data[0] % 4) {
    case 0:
    case 1: {
        const SoapAction action{"urn:schemas-upnp-org:service:AVTransport:1",
                                data[0] % 4 == 0 ? "SetAVTransportURI" : "Play"};
        const SoapRead read = read_soap_request(text, action);
        if (read.call) {
            if (read.call->name != action.name) std::abort();
            if (read.call->arguments.size() > kMaxSoapArguments) std::abort();
            // Whatever was accepted answers with a well-formed reply.
            if (read_soap_request(soap_response(action, {}), SoapAction{action.service_type,
                                                                        action.name + "Response"})
                    .call == std::nullopt)
                std::abort();
        } else if (read.http_status != 400 && read.code != 401) {
            std::abort();
        }
        break;
    }
    case 2:
        if (const auto action = parse_soap_action(text)) {
            if (action->name.empty() || action->service_type.empty()) std::abort();
            if (action->name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                               "0123456789_") != std::string::npos)
                std::abort();
        }
        break;
    default:
        if (const auto urls = parse_callback_header(text)) {
            if (urls->empty() || urls->size() > 4 || text.size() > 1024) std::abort();
            for (const CallbackUrl& url : *urls) {
                if (url.port == 0 || url.target.empty() || url.target[0] != '/') std::abort();
                if (url.target.find(' ') != std::string::npos) std::abort();
            }
        }
        if (const auto timeout = parse_timeout_header(text)) {
            if (timeout->count() < 0) std::abort();
        }
    }
    return 0;
}
