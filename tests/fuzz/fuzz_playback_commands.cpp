// Peer playback commands (any JSON text) through the playback command
// executor, attached to a session, over a player that only keeps ids; then a
// report. Nothing may crash, hang or leak; refusals and exceptions are fine.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "playback/playback_controller.hpp"
#include "core/json.hpp"
#include "player/player.hpp"

namespace {

class QuietPlayer : public velvane::Player {
public:
    void load(const velvane::MediaRequest& request) override {
        current.mediaId = request.mediaId;
        current.playId = request.playId;
        current.state = "loading";
    }
    void play() override { current.state = "playing"; }
    void pause() override { current.state = "paused"; }
    void stop() override { current.state = "stopped"; }
    void seek(std::uint64_t position) override { current.positionMs = position; }
    void set_volume(double volume) override { current.volume = volume; }
    velvane::PlayerStatus status() override { return current; }
    bool select_audio_track(std::optional<std::string> id) override { return id.has_value(); }
    void prewarm() override {}
    void resize(int, int) override {}
    velvane::PlayerStatus current;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto player = std::make_shared<QuietPlayer>();
    velvane::PlaybackController executor(
        [](const std::string&, const velvane::Json&) { return velvane::Json::object(); }, player);
    executor.attach({{"sessionId", "s"},
                     {"connectionId", "c"},
                     {"remoteHost", "127.0.0.1"},
                     {"fingerprint", std::string(64, 'a')}});
    try {
        executor.execute(velvane::parse_json(text));
    } catch (const std::exception&) {
    }
    try {
        executor.poll();
    } catch (const std::exception&) {
    }
    return 0;
}
