#pragma once
// Large hostile documents from small inputs, for the fuzzers of the XML
// readers: a seed of a few dozen bytes stands for a document at the
// reader's size limit, and the fuzzer mutates its parts.
//
// An input that begins with the byte 0xFF is a shape:
//   0xFF <count> '\n' <head> '\n' <open> '\n' <close> '\n' <tail>
// and stands for head + open x k + close x k + tail, where k is <count>
// (decimal) or, when <count> is empty or 0, as many as keep the document
// within `cap` bytes. So "<e" / ' a="v"' / "" / "/>" is one element with as
// many attributes as fit, and "" / "<d>" / "</d>" / "" with a count of 64 is
// nesting 64 deep. Any other input is returned as it is.
//
// A run grows its first kFullShapes shapes to `cap` (libFuzzer reads the
// seeds first, so every seed's shape meets the reader at its limit once a
// run); later shapes, the mutations, grow to at most kLaterShapeCap bytes,
// so that a run of thousands of inputs keeps to its time. The run's
// per-input time limit (-timeout) is what fails a reader whose time is not
// linear: at the cap such a reader takes minutes, a linear one well under
// the limit.

#include <cstddef>
#include <string>
#include <string_view>

namespace velvane::fuzz {

inline constexpr std::size_t kFullShapes = 16;
inline constexpr std::size_t kLaterShapeCap = 64 * 1024;

inline std::string expand_shape(std::string_view input, std::size_t cap) {
    if (input.empty() || static_cast<unsigned char>(input[0]) != 0xFF) return std::string(input);
    static std::size_t shapes = 0;  // a fuzzer runs its inputs on one thread
    if (shapes++ >= kFullShapes && cap > kLaterShapeCap) cap = kLaterShapeCap;
    std::string_view rest = input.substr(1);
    std::string_view parts[5];
    for (int i = 0; i < 4; ++i) {
        const std::size_t line = rest.find('\n');
        if (line == std::string_view::npos) return std::string(input);
        parts[i] = rest.substr(0, line);
        rest.remove_prefix(line + 1);
    }
    parts[4] = rest;
    std::size_t count = 0;
    for (const char c : parts[0]) {
        if (c < '0' || c > '9' || count > cap) return std::string(input);
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    const std::size_t fixed = parts[1].size() + parts[4].size();
    const std::size_t unit = parts[2].size() + parts[3].size();
    if (fixed > cap) return std::string(input);
    const std::size_t room = unit == 0 ? 0 : (cap - fixed) / unit;
    if (count == 0 || count > room) count = room;
    std::string out;
    out.reserve(fixed + count * unit);
    out += parts[1];
    for (std::size_t i = 0; i < count; ++i) out += parts[2];
    for (std::size_t i = 0; i < count; ++i) out += parts[3];
    out += parts[4];
    return out;
}

}  // namespace velvane::fuzz
