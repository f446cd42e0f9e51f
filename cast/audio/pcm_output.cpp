/*
 * Feeds interleaved 16-bit frames to ALSA's default device without blocking, so a caller offers
 * frames through write() and learns how many fitted. The constructor opens and configures the
 * device or throws. write() asks for the free space first, offers no more than that, and repairs
 * one underrun or suspend per call before giving up. Negative ALSA codes that cannot be handled
 * end in fail(), which turns them into the exception text.
 */
#include "cast/audio/pcm_output.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace velvane {
namespace {

constexpr unsigned kChannels = 2;
constexpr unsigned kRate = 44100;
constexpr unsigned kLatencyMicroseconds = 100000;

[[noreturn]] void fail(long code) {
    throw std::runtime_error(pcm_output_failure_text(static_cast<int>(code)));
}

bool recoverable(long code) { return code == -EPIPE || code == -ESTRPIPE; }

class Output final : public PcmOutput {
public:
    Output() {
        int rc = snd_pcm_open(&pcm_, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (rc < 0) fail(rc);
        rc = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                kChannels, kRate, 1, kLatencyMicroseconds);
        // A constructor that throws never reaches the destructor, so the open handle has to be
        // closed here.
        if (rc < 0) {
            snd_pcm_close(pcm_);
            fail(rc);
        }
    }

    ~Output() override {
        // Dropping discards what is still queued, so destruction does not wait for the buffer to
        // play out.
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::uint32_t write(const std::int16_t* frames, std::uint32_t count) override {
        if (count == 0) return 0;
        // An underrun or a suspend is recovered once per call; a second one in
        // the same call is a device failure.
        bool recovered = false;
        for (;;) {
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) {
                if (avail == -EAGAIN) return 0;
                if (recoverable(avail) && !recovered) {
                    recover(avail);
                    recovered = true;
                    continue;
                }
                fail(avail);
            }
            // With room for 300 frames and 1024 offered, 300 are written and the caller keeps the
            // other 724.
            const auto n = static_cast<snd_pcm_uframes_t>(
                std::min<snd_pcm_sframes_t>(avail, static_cast<snd_pcm_sframes_t>(count)));
            if (n == 0) return 0;
            snd_pcm_sframes_t written = snd_pcm_writei(pcm_, frames, n);
            if (written >= 0) return static_cast<std::uint32_t>(written);
            if (written == -EAGAIN) return 0;
            if (recoverable(written) && !recovered) {
                recover(written);
                recovered = true;
                continue;
            }
            fail(written);
        }
    }

private:
    void recover(long code) {
        int rc = snd_pcm_recover(pcm_, static_cast<int>(code), 1);
        if (rc < 0) fail(rc);
    }

    snd_pcm_t* pcm_ = nullptr;
};

}  // namespace

std::string pcm_output_failure_text(int code) {
    // The cast wraps modulo 2^32, so -32 reads 4294967264.
    return "WASAPI playback failure: " + std::to_string(static_cast<std::uint32_t>(code));
}

std::unique_ptr<PcmOutput> make_pcm_output() { return std::make_unique<Output>(); }

}  // namespace velvane
