// Parses arbitrary bytes as a DNS message; whatever parses must write again
// (with and without compression) and read back to the same content.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/dns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velvane::dns;
    auto message = parse_message(std::span<const std::uint8_t>(data, size));
    if (!message) return 0;
    for (bool compress : {true, false}) {
        WriteError error = WriteError::none;
        auto bytes = write_message(*message, {1 << 20, compress}, &error);
        if (!bytes) std::abort();
        auto again = parse_message(*bytes);
        if (!again || !(*again == *message)) std::abort();
    }
    return 0;
}
