// Offered file names: any bytes become one safe path component.
#include <cstddef>
#include <cstdint>
#include <string>

#include "files/receive_naming.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string name = velvane::sanitize_received_name(input);
    // The empty check has to come first, since back() further down is undefined on an empty
    // string.
    if (name.empty() || name == "." || name == "..") __builtin_trap();
    if (name.size() > velvane::kReceivedNameBudget + 1) __builtin_trap();
    if (!velvane::platform::is_valid_utf8(name)) __builtin_trap();
    for (const char c : name) {
        // Where char is signed, a UTF-8 byte from 0x80 up is negative and would wrongly count as
        // below 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) __builtin_trap();
        if (std::string("<>:\"/\\|?*").find(c) != std::string::npos) __builtin_trap();
    }
    if (name.back() == '.' || name.back() == ' ') __builtin_trap();
    // A second walk changes nothing but a reserved-name prefix.
    const std::string again = velvane::sanitize_received_name(name);
    if (again != name && again != "_" + name) __builtin_trap();
    const auto [stem, extension] = velvane::split_stem_extension(name);
    // The split must lose nothing: stem and extension joined, with no character added between
    // them, give the name back.
    if (stem + extension != name) __builtin_trap();
    return 0;
}
