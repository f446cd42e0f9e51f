// airplay_packet_tool: writes an audio packet file for the AirPlay test
// senders and the PCM it was encoded from (layout in packet_file.hpp).
//
//   airplay_packet_tool alac|aac PACKETS OUT_FILE PCM_FILE
//
// Prints one JSON line: codec, ct, frames per packet, packet count, PCM bytes.
#include "tests/airplay/support/packet_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

namespace {

void write(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s alac|aac PACKETS OUT_FILE PCM_FILE\n", argv[0]);
        return 2;
    }
    const std::string codec = argv[1];
    const int count = std::atoi(argv[2]);
    if ((codec != "alac" && codec != "aac") || count < 1 || count > 100000) {
        std::fprintf(stderr, "codec must be alac or aac, PACKETS 1..100000\n");
        return 2;
    }
    try {
        const auto file = codec == "alac" ? airplay_test::alac_packets(count)
                                          : airplay_test::aac_packets(count);
        write(argv[3], airplay_test::serialise(file));
        const std::string pcm = airplay_test::pcm_bytes(file.pcm);
        write(argv[4], pcm);
        std::printf("{\"codec\": \"%s\", \"ct\": %d, \"frames_per_packet\": %u, \"packets\": %zu, "
                    "\"pcm_bytes\": %zu}\n",
                    codec.c_str(), file.ct, file.frames_per_packet, file.packets.size(), pcm.size());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "airplay_packet_tool: %s\n", error.what());
        return 1;
    }
    return 0;
}
