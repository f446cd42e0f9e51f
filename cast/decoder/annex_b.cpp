/*
 * Finds NAL units by searching for 00 00 01 and classifies them by their header byte. Splitting
 * and the keyframe check share one forward search and resume it just past the start code they
 * found. The classifiers treat codec 1 as H.264 and any other value as H.265.
 */
#include "cast/decoder/annex_b.hpp"

namespace velvane::annex_b {

namespace {

// Position of the next 00 00 01 at or after `from`, or `size`.
std::size_t next_start_code(const std::uint8_t* data, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i + 2 < size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the two bytes before a byte above 1 can start a code
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return size;
}

}  // namespace

std::vector<NalUnit> split_units(const std::uint8_t* data, std::size_t size) {
    std::vector<NalUnit> units;
    if (data == nullptr) return units;
    std::size_t code = next_start_code(data, size, 0);
    while (code < size) {
        NalUnit unit;
        // A zero byte in front makes it the four-byte form.
        unit.start = (code > 0 && data[code - 1] == 0) ? code - 1 : code;
        unit.header = code + 3;
        const std::size_t next = next_start_code(data, size, code + 3);
        if (next < size) {
            // A zero before the next code belongs to that code's four-byte form. In 00 00 00 01 67
            // AA 00 00 00 01 the next code is found at 7, so this unit ends at 6, where the next
            // one starts.
            unit.end = (data[next - 1] == 0 && next - 1 >= unit.header) ? next - 1 : next;
        } else {
            unit.end = size;
        }
        if (unit.header < unit.end) units.push_back(unit);
        code = next;
    }
    return units;
}

int unit_type(int codec, std::uint8_t header) {
    return codec == 1 ? (header & 0x1f) : ((header >> 1) & 0x3f);
}

int parameter_set_slot(int codec, int type) {
    if (codec == 1) {
        if (type == 7) return 0;
        if (type == 8) return 1;
        return -1;
    }
    if (type >= 32 && type <= 34) return type - 32;
    return -1;
}

bool is_keyframe_type(int codec, int type) {
    return codec == 1 ? type == 5 : (type >= 16 && type <= 23);
}

bool contains_keyframe(int codec, const std::uint8_t* data, std::size_t size) {
    if (data == nullptr) return false;
    // The bound code + 3 < size keeps the header read inside the data; a code at the very end is
    // skipped.
    for (std::size_t code = next_start_code(data, size, 0); code + 3 < size;
         code = next_start_code(data, size, code + 3)) {
        if (is_keyframe_type(codec, unit_type(codec, data[code + 3]))) return true;
    }
    return false;
}

}  // namespace velvane::annex_b
