// Decoders of received cast channel data: strings, profiles and packet
// headers, walked over the input the way a receiver reads a message stream.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cast/wire/cast_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velvane;
    // The first byte picks where decoding starts, so every decoder meets
    // every alignment of the input.
    if (size < 1) {
        return 0;
    }
    const std::uint8_t* p = data + 1;
    std::size_t left = size - 1;
    try {
        std::size_t consumed = 0;
        const std::string text = cast_wire_get_string(p, left, consumed);
        if (consumed > left || text.size() + 2 != consumed) {
            __builtin_trap();
        }
        p += consumed;
        left -= consumed;
    } catch (const std::runtime_error&) {
    }
    while (left >= cast_profile_size) {
        try {
            const CastProfile profile = cast_wire_get_profile(p);
            if (!cast_profile_valid(profile)) {
                __builtin_trap();
            }
        } catch (const std::runtime_error&) {
        }
        try {
            const CastPacketHeader header = cast_wire_get_header(p);
            if (!cast_packet_header_valid(header) || header.timestamp < 0) {
                __builtin_trap();
            }
        } catch (const std::runtime_error&) {
        }
        const std::size_t step = (data[0] % 24) + 1;
        p += step;
        left -= step;
    }
    if (left >= 4) {
        (void)cast_wire_get_i32(p);
    }
    return 0;
}
