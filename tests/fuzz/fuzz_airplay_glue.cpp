// What senders control on the way through the AirPlay glue and receiver:
// announced audio and video formats, audio packets (ALAC decoding included),
// video units, volume, URL operations and photos with their keys. Each input
// is a list of steps, each starting with an operation byte; the steps run
// against one glue whose callbacks are a real receiver's, and the receiver's
// queue is drained after every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "receivers/airplay_glue.hpp"
#include "receivers/airplay_receiver_options.hpp"

namespace {

// Filled by `capture` while the receiver starts, then handed to the detached glue, so the steps
// below end in a real receiver's callbacks. It has static storage, so its address stays valid for
// as long as the glue exists.
velvane::AirPlayCallbacks captured;
int glue_token;

// Stands in for glue creation. The callbacks are copied by value, so nothing here depends on how
// long the caller's struct lives. The returned pointer is just a non-null token: `release` and
// `port` ignore it, and it must not be dereferenced.
velvane::AirPlayGlue* capture(const char*, const std::uint8_t*, const char*, std::uint32_t,
                              std::uint32_t, std::uint32_t, int,
                              const velvane::AirPlayCallbacks* callbacks) {
    captured = *callbacks;
    return reinterpret_cast<velvane::AirPlayGlue*>(&glue_token);
}
void release(velvane::AirPlayGlue*) {}
std::uint16_t port(velvane::AirPlayGlue*) { return 7000; }

// The order in the constructor matters: `start` has to run before `create_detached`, because
// `captured` is empty until the receiver has asked for its glue.
struct World {
    World() {
        directory = std::filesystem::temp_directory_path() / "fuzz_airplay_glue";
        velvane::AirPlayGlueEntries entries;
        entries.create = capture;
        entries.destroy = release;
        entries.port = port;
        receiver = velvane::make_airplay_receiver(entries);
        velvane::AirPlayConfig config;
        config.name = "fuzz";
        config.deviceId = "0123456789abcdef";
        config.directory = directory;
        config.height = 1080;
        config.width = 1920;
        config.maxFps = 60;
        config.hevc = true;
        receiver->start(config);
        glue = velvane::airplay_glue_testing::create_detached(1, &captured);
        table = velvane::airplay_glue_testing::handlers(glue);
    }
    std::filesystem::path directory;
    std::shared_ptr<velvane::AirPlayReceiver> receiver;
    velvane::AirPlayGlue* glue = nullptr;
    raop_callbacks table{};
};

// Cursor over the input that keeps `at <= size`. Past the end, `byte` yields 0 without advancing,
// so a step cut short still runs, with zeros for its missing fields.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::string bytes(std::size_t count) {
        // Cannot wrap, since `at` never passes `size`. With size 10, at 7 and count 5, the result
        // is 3 bytes and `at` becomes 10.
        if (count > size - at) count = size - at;
        std::string out(reinterpret_cast<const char*>(data + at), count);
        at += count;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the process, so state left by one input is still there
    // for the next.
    static World world;
    raop_callbacks& t = world.table;
    Reader in{data, size};
    while (in.more()) {
        // Each pass consumes at least this byte, so the loop ends. Remainders 0 to 6 have their
        // own case; 7, as from byte 15, takes the default.
        switch (in.byte() % 8) {
        case 0: {
            std::uint8_t ct = in.byte() % 10;
            std::uint16_t fpp = in.u16();
            bool screen = (in.byte() & 1) != 0, media = false;
            std::uint64_t format = 0;
            t.on_audio_format(t.context, &ct, &fpp, &screen, &media, &format);
            break;
        }
        case 1: {
            const std::uint8_t ct = in.byte() % 10;
            // Must outlive the callback, because `packet.data` points into it.
            const std::string payload = in.bytes(in.u16());
            raop_audio_packet packet{};
            packet.ct = ct;
            packet.data = reinterpret_cast<const unsigned char*>(payload.data());
            packet.data_len = static_cast<std::uint32_t>(payload.size());
            // The 64-bit factor keeps the product from overflowing: 65535 gives 65535000000.
            packet.ntp_time_remote = in.u16() * 1000000ULL;
            t.on_audio_packet(t.context, nullptr, &packet);
            break;
        }
        case 2: {
            const int codec = in.byte() % 4;
            const std::uint16_t width = in.u16(), height = in.u16();
            t.on_video_format(t.context, codec, width, height, 0, 0, 0, 0);
            break;
        }
        case 3: {
            const std::string payload = in.bytes(in.u16());
            raop_video_unit unit{};
            // Read after the payload, so a payload that takes the rest of the input leaves this
            // flag 0.
            unit.is_h265 = in.byte() & 1;
            unit.data = reinterpret_cast<const unsigned char*>(payload.data());
            unit.data_len = static_cast<int>(payload.size());
            t.on_video_unit(t.context, nullptr, &unit);
            break;
        }
        case 4: {
            static const char* const actions[] = {"display", "cacheOnly", "displayCached", "x"};
            const char* action = actions[in.byte() % 4];
            // Even lengths from 0 to 510. Key and session are passed as C strings and so end at
            // their first NUL, while the photo goes with its size and keeps its NULs.
            const std::string key = in.bytes(in.byte() * 2u);
            const std::string session = in.bytes(in.byte() % 4u);
            const std::string photo = in.bytes(in.u16());
            char* path = t.photo_request(t.context, action, key.c_str(), session.c_str(),
                                         photo.data(), static_cast<int>(photo.size()));
            std::free(path);
            break;
        }
        case 5:
            t.on_owner_change(t.context, in.byte() & 1);
            break;
        case 6: {
            const std::string text = in.bytes(in.byte());
            t.on_url_play(t.context, text.c_str(), in.byte() / 255.0, (in.byte() & 1) != 0);
            // The signed cast makes negative volumes reachable: 65535 becomes -1, then about
            // -0.14.
            t.on_volume(t.context, static_cast<float>(static_cast<std::int16_t>(in.u16())) / 7.0f);
            break;
        }
        default: {
            raop_playback_info info{};
            t.query_playback(t.context, &info);
            break;
        }
        }
    }
    // The receiver outlives this input, so undrained events would pile up across inputs.
    world.receiver->take_events();
    return 0;
}
