// Range header values as a peer sends them, on items of several sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/media_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string range(reinterpret_cast<const char*>(data), size);
    // Empty, one-byte and small items, then the largest 64-bit size, which puts range arithmetic
    // at its upper limit.
    for (const std::uint64_t item : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10},
                                     ~std::uint64_t{0}}) {
        const velvane::MediaResponse r = velvane::parse_range(range, item);
        // A partial answer holds at least one byte and ends inside the item: for size 10, offset 4
        // with length 6 passes, length 7 traps.
        if (r.status == 206 && (r.length == 0 || r.offset + r.length > item)) __builtin_trap();
        if (r.status == 416 && r.length != 0) __builtin_trap();
        if (r.status == 200 && !range.empty()) __builtin_trap();
    }
    return 0;
}
