// Received AAC access units through the decoder, resampler, frame checks and
// gain of audio playback. Each input starts a playback, pushes the input as
// one packet and waits until the audio thread has either written frames or
// recorded its failure, so the decoding belongs to this input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "cast/audio/audio_playback.hpp"

namespace {

class Sink final : public velvane::PcmOutput {
public:
    std::uint32_t write(const std::int16_t*, std::uint32_t count) override { return count; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    // The first byte picks the format and the gain, the rest is the packet.
    const unsigned formats[] = {velvane::kAudioFormatAacLc, velvane::kAudioFormatAacEld,
                                velvane::kAudioFormatPcm};
    const unsigned format = formats[data[0] % 3];
    std::vector<std::uint8_t> packet(data + 1, data + size);
    if (packet.empty()) return 0;
    auto playback = velvane::make_audio_playback(format, false, [] {
        return std::unique_ptr<velvane::PcmOutput>(std::make_unique<Sink>());
    });
    playback->set_volume((data[0] >> 2) / 32.0);
    playback->push(std::move(packet), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        const auto status = playback->status();
        if (!status.error.empty() || status.frames > 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}
