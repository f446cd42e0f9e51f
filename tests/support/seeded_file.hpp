#pragma once
// Large test files from a fast seeded generator (splitmix64), so a test or a
// benchmark can make a gigabyte of incompressible bytes in about a second
// without reading /dev/urandom; the same seed always gives the same bytes.
//
// Header only: the benchmarks include it without the test harness library.
// Threads: no state of its own; any thread.
// Errors: std::runtime_error when the file cannot be written.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velvane::testing {

// Writes `size` seeded pseudo-random bytes to `path`, replacing the file.
inline void write_seeded_file(const std::filesystem::path& path, std::uint64_t size,
                              std::uint64_t seed = 1) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot create " + path.string());
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = seed;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& word : block) {
            std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - written, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace velvane::testing
