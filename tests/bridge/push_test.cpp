/*
 * Pushes BGRA pictures, textures and audio into peers through the C calls and checks the result
 * codes, the reference counts and the frames that reach the sender's sinks. No test here makes an
 * offer, so audio has no channel and frames are looked at on the sending side. A push returns 0
 * when taken and -2 when refused, and timestamps must rise within one peer. Sinks receive a frame
 * before the push returns, which lets the tests look at it without waiting. Kept frames hold
 * texture references, so sinks are emptied before the counts are compared.
 */
#include "bridge/vl_webrtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <gst/video/video.h>

#include "bridge/peer.hpp"
#include "bridge/send_frames.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using bridge::I420Picture;
using bridge::SendVideoFrame;

// A failure is recorded with EXPECT because gtest's ASSERT macros need a function that returns
// void. The caller then gets a null peer and has to check for it.
RtcPeer* make_peer(bool send_video) {
    RtcConfig config{};
    config.size = VL_RTC_CONFIG_SIZE;
    config.send_video = send_video ? 1 : 0;
    RtcPeer* peer = nullptr;
    char error[256] = {};
    EXPECT_EQ(vl_rtc_create(&config, &peer, error, sizeof error), 0) << error;
    return peer;
}

// Owns the peer. A test that destroys it early must set the pointer to null, or the destructor
// would hand the same peer to vl_rtc_destroy a second time.
struct PeerHandle {
    RtcPeer* peer;
    explicit PeerHandle(bool send_video) : peer(make_peer(send_video)) {}
    ~PeerHandle() { vl_rtc_destroy(peer); }
};

// A frame record that counts its references and draws a white picture.
struct CountingRecord {
    // The counters are atomic, so they stay right whichever thread calls back.
    std::atomic<int> addrefs{0};
    std::atomic<int> releases{0};
    std::atomic<int> reads{0};
    // Only the addresses of these two matter: a push refuses a null device or texture, and the
    // callbacks below never look at either.
    int fake_device = 0;
    int fake_texture = 0;

    // The callbacks are plain function pointers without captures, so they find the record through
    // the handle. The record must therefore stay at its address and outlive each frame made from
    // it.
    RtcVideoFrame frame(int width, int height) {
        RtcVideoFrame f{};
        f.handle = this;
        f.device = &fake_device;
        f.texture = &fake_texture;
        f.width = width;
        f.height = height;
        f.addref = [](void* h) { ++static_cast<CountingRecord*>(h)->addrefs; };
        f.release = [](void* h) { ++static_cast<CountingRecord*>(h)->releases; };
        f.lock = [](void*) {};
        f.unlock = [](void*) {};
        // The callback is given a stride but no height, so it takes the number of rows from the
        // record. A stride of 2560 and 480 rows fill 1,228,800 bytes with white.
        f.read_bgra = [](void* h, void* destination, std::uint32_t stride) {
            auto* self = static_cast<CountingRecord*>(h);
            ++self->reads;
            std::memset(destination, 0xff, static_cast<std::size_t>(stride) * self->rows);
            return 0;
        };
        // A later call with another height also changes how much is written for frames handed out
        // earlier, so one record serves one size at a time.
        rows = height;
        return f;
    }
    int rows = 0;
};

// Frames seen by the peer's source.
struct FrameSink {
    std::mutex mutex;
    std::vector<SendVideoFrame> frames;
    // The callback keeps a plain pointer to this sink, so nothing may be pushed into the peer once
    // the sink is gone.
    void attach(RtcPeer* peer) {
        peer->sender()->add_sink([this](const SendVideoFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        });
    }
    // Conversion to I420 happens here, on request; for a texture this is the moment its pixels are
    // read. Null means that no frame has arrived.
    std::shared_ptr<const I420Picture> last_picture() {
        std::lock_guard lock(mutex);
        if (frames.empty()) return nullptr;
        return frames.back().buffer->to_i420();
    }
};

// Rows of the Y plane follow each other without padding: in a picture 64 wide, x 2 and y 1 is byte
// 66. The position is not checked against the picture.
int luma(const I420Picture& p, int x, int y) { return p.y()[y * p.width + x]; }

TEST(BridgePush, EveryRefusalOfThePushCalls) {
    PeerHandle sending(true);
    PeerHandle receiving(false);
    ASSERT_NE(sending.peer, nullptr);
    ASSERT_NE(receiving.peer, nullptr);
    RtcPeer* s = sending.peer;
    const int w = 64;
    const int h = 48;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4, 0x80);
    const std::size_t n = bgra.size();
    CountingRecord record;
    const RtcVideoFrame good = record.frame(640, 480);
    // Takes a pointer to a member and returns a copy of the good frame with that one field null,
    // so a refusal can have no other cause.
    auto without = [&](auto field) {
        RtcVideoFrame f = good;
        f.*field = nullptr;
        return f;
    };
    const RtcVideoFrame no_handle = without(&RtcVideoFrame::handle);
    const RtcVideoFrame no_texture = without(&RtcVideoFrame::texture);
    const RtcVideoFrame no_device = without(&RtcVideoFrame::device);
    RtcVideoFrame no_addref = good;
    no_addref.addref = nullptr;
    RtcVideoFrame no_release = good;
    no_release.release = nullptr;
    RtcVideoFrame no_lock = good;
    no_lock.lock = nullptr;
    RtcVideoFrame no_unlock = good;
    no_unlock.unlock = nullptr;
    RtcVideoFrame no_read = good;
    no_read.read_bgra = nullptr;
    RtcVideoFrame wide = good;
    wide.width = 8193;
    RtcVideoFrame empty = good;
    empty.height = 0;

    // The first push at time 0 is accepted; from then on time must rise.
    ASSERT_EQ(vl_rtc_push_bgra(s, bgra.data(), n, w, h, w * 4, 0), 0);
    // This sets the peer's last timestamp to 10. Below, 10 and 5 are refused for their time, while
    // the other video cases use 100 and can fail only through the argument they name.
    ASSERT_EQ(vl_rtc_push_texture(s, &good, 10, 1918, 1080), 0);
    std::uint8_t audio[16] = {};

    struct Case {
        const char* name;
        int result;
    };
    // The calls run in the order written while this array is built; the loop below only compares
    // results. For the 64 x 48 picture the stride must be at least 256 and the buffer 12,288
    // bytes, so 255 and 12,287 are each one short.
    const Case cases[] = {
        {"bgra null peer", vl_rtc_push_bgra(nullptr, bgra.data(), n, w, h, w * 4, 100)},
        {"bgra null pixels", vl_rtc_push_bgra(s, nullptr, n, w, h, w * 4, 100)},
        {"bgra width 0", vl_rtc_push_bgra(s, bgra.data(), n, 0, h, w * 4, 100)},
        {"bgra width 8193", vl_rtc_push_bgra(s, bgra.data(), n, 8193, h, w * 4, 100)},
        {"bgra height 0", vl_rtc_push_bgra(s, bgra.data(), n, w, 0, w * 4, 100)},
        {"bgra stride negative", vl_rtc_push_bgra(s, bgra.data(), n, w, h, -1, 100)},
        {"bgra stride 4w-1", vl_rtc_push_bgra(s, bgra.data(), n, w, h, w * 4 - 1, 100)},
        {"bgra bytes h*stride-1", vl_rtc_push_bgra(s, bgra.data(), n - 1, w, h, w * 4, 100)},
        {"bgra same timestamp", vl_rtc_push_bgra(s, bgra.data(), n, w, h, w * 4, 10)},
        {"bgra older timestamp", vl_rtc_push_bgra(s, bgra.data(), n, w, h, w * 4, 5)},
        {"bgra receive-only peer",
         vl_rtc_push_bgra(receiving.peer, bgra.data(), n, w, h, w * 4, 100)},
        {"fit output 0", vl_rtc_push_bgra_fit(s, bgra.data(), n, w, h, w * 4, 100, 0, 48)},
        {"fit output 8193", vl_rtc_push_bgra_fit(s, bgra.data(), n, w, h, w * 4, 100, 8193, 48)},
        {"fit output 1 wide with other size",
         vl_rtc_push_bgra_fit(s, bgra.data(), n, w, h, w * 4, 100, 1, 48)},
        {"texture null peer", vl_rtc_push_texture(nullptr, &good, 100, 1920, 1080)},
        {"texture null frame", vl_rtc_push_texture(s, nullptr, 100, 1920, 1080)},
        {"texture receive-only peer", vl_rtc_push_texture(receiving.peer, &good, 100, 1920, 1080)},
        {"texture no handle", vl_rtc_push_texture(s, &no_handle, 100, 1920, 1080)},
        {"texture no texture", vl_rtc_push_texture(s, &no_texture, 100, 1920, 1080)},
        {"texture no device", vl_rtc_push_texture(s, &no_device, 100, 1920, 1080)},
        {"texture no addref", vl_rtc_push_texture(s, &no_addref, 100, 1920, 1080)},
        {"texture no release", vl_rtc_push_texture(s, &no_release, 100, 1920, 1080)},
        {"texture no lock", vl_rtc_push_texture(s, &no_lock, 100, 1920, 1080)},
        {"texture no unlock", vl_rtc_push_texture(s, &no_unlock, 100, 1920, 1080)},
        {"texture no read_bgra", vl_rtc_push_texture(s, &no_read, 100, 1920, 1080)},
        {"texture width 8193", vl_rtc_push_texture(s, &wide, 100, 1920, 1080)},
        {"texture height 0", vl_rtc_push_texture(s, &empty, 100, 1920, 1080)},
        {"texture output 1919", vl_rtc_push_texture(s, &good, 100, 1919, 1080)},
        {"texture output 4098x2160", vl_rtc_push_texture(s, &good, 100, 4098, 2160)},
        {"texture output 14", vl_rtc_push_texture(s, &good, 100, 14, 1080)},
        {"texture same timestamp", vl_rtc_push_texture(s, &good, 10, 1920, 1080)},
        {"audio null peer", vl_rtc_push_audio(nullptr, audio, 16)},
        {"audio null data", vl_rtc_push_audio(s, nullptr, 16)},
        {"audio 15 bytes", vl_rtc_push_audio(s, audio, 15)},
        {"audio 65537 bytes", vl_rtc_push_audio(s, audio, 65537)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, -2) << c.name;
    // Refusals took no reference and moved no timestamp.
    EXPECT_EQ(vl_rtc_push_bgra(s, bgra.data(), n, w, h, w * 4, 11), 0);
    // Times 12 and 13 would be too old had one of the cases at 100 been taken. The second output
    // shows that 4096 x 2160 is still allowed, where 4098 was refused.
    EXPECT_EQ(vl_rtc_push_texture(s, &good, 12, 1920, 1080), 0);
    EXPECT_EQ(vl_rtc_push_texture(s, &good, 13, 4096, 2160), 0);
    // No channel yet: the packet is not sent.
    EXPECT_EQ(vl_rtc_push_audio(s, audio, 16), 1);
    // The peer goes first, so that any frame it still holds gives its reference back. The three
    // references belong to the textures taken at times 10, 12 and 13.
    vl_rtc_destroy(sending.peer);
    sending.peer = nullptr;
    EXPECT_EQ(record.addrefs.load(), 3);
    EXPECT_EQ(record.releases.load(), 3);
}

TEST(BridgePush, LetterboxPutsThePictureBetweenBlackBars) {
    PeerHandle handle(true);
    ASSERT_NE(handle.peer, nullptr);
    FrameSink sink;
    sink.attach(handle.peer);
    struct Case {
        int sw, sh, ow, oh;
        int x, y, fit_w, fit_h;
    };
    // The smaller of the two scale factors decides. For 1280 x 1024 into 1920 x 1080 it is 1080 /
    // 1024, which gives a width of 1350 and 570 columns left over; half is 285, and the picture
    // starts at the even column 284. The second case scales by 2/3 to 720 rows and leaves 304, so
    // 152 above and below.
    const Case cases[] = {
        {1280, 1024, 1920, 1080, 284, 0, 1350, 1080},
        {1920, 1080, 1280, 1024, 0, 152, 1280, 720},
    };
    std::int64_t timestamp = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        std::vector<std::uint8_t> white(static_cast<std::size_t>(c.sw) * c.sh * 4, 0xff);
        ASSERT_EQ(vl_rtc_push_bgra_fit(handle.peer, white.data(), white.size(), c.sw, c.sh,
                                       c.sw * 4, timestamp += 1000, c.ow, c.oh),
                  0);
        const auto picture = sink.last_picture();
        ASSERT_TRUE(picture);
        ASSERT_EQ(picture->width, c.ow);
        ASSERT_EQ(picture->height, c.oh);
        const int mid_y = c.oh / 2;
        const int mid_x = c.ow / 2;
        // Inside: white (limited-range luma 235); the bars: black.
        EXPECT_GE(luma(*picture, c.x + 2, mid_y), 230);
        // Samples keep a little distance from the edges, where scaling may blend the two colours.
        // In the first case the picture's last column is 1633: 1631 must be white and 1635 black.
        EXPECT_GE(luma(*picture, c.x + c.fit_w - 3, mid_y), 230);
        EXPECT_GE(luma(*picture, mid_x, c.y + 2), 230);
        EXPECT_GE(luma(*picture, mid_x, c.y + c.fit_h - 3), 230);
        if (c.x > 0) {
            EXPECT_LE(luma(*picture, c.x - 2, mid_y), 16);
            EXPECT_LE(luma(*picture, c.x + c.fit_w + 1, mid_y), 16);
            EXPECT_LE(luma(*picture, 0, mid_y), 16);
            EXPECT_LE(luma(*picture, c.ow - 1, mid_y), 16);
        }
        if (c.y > 0) {
            EXPECT_LE(luma(*picture, mid_x, c.y - 2), 16);
            EXPECT_LE(luma(*picture, mid_x, c.y + c.fit_h + 1), 16);
            EXPECT_LE(luma(*picture, mid_x, 0), 16);
            EXPECT_LE(luma(*picture, mid_x, c.oh - 1), 16);
        }
        // Chroma of the bars is neutral.
        const int cw = picture->chroma_width();
        // The first U sample and the last V sample sit in opposite corners, which belong to a bar
        // in both cases, whether the bars are at the sides or at top and bottom.
        EXPECT_NEAR(picture->u()[0], 128, 2);
        EXPECT_NEAR(picture->v()[(picture->chroma_height() - 1) * cw + cw - 1], 128, 2);
    }
    // A pushed texture is letterboxed too, through its read_bgra, when CPU
    // pixels are needed: 640 x 480 into 1280 x 720 puts bars left and right.
    CountingRecord record;
    const RtcVideoFrame frame = record.frame(640, 480);
    ASSERT_EQ(vl_rtc_push_texture(handle.peer, &frame, timestamp += 1000, 1280, 720), 0);
    EXPECT_EQ(record.reads.load(), 0) << "pixels read before anyone needed them";
    const auto picture = sink.last_picture();
    ASSERT_TRUE(picture);
    EXPECT_EQ(record.reads.load(), 1);
    EXPECT_EQ(picture->width, 1280);
    // The picture is scaled by 1.5 to 960 x 720, which leaves 160 columns on each side. Columns
    // 100 and 1200 are therefore in the bars and 640 is in the picture.
    EXPECT_LE(luma(*picture, 100, 360), 16);
    EXPECT_GE(luma(*picture, 640, 360), 230);
    EXPECT_LE(luma(*picture, 1200, 360), 16);
    {
        // A frame kept in the sink still holds its texture reference, so the counts could not
        // match without this. The block ends the lock before the peer is destroyed.
        std::lock_guard lock(sink.mutex);
        sink.frames.clear();
    }
    vl_rtc_destroy(handle.peer);
    handle.peer = nullptr;
    EXPECT_EQ(record.addrefs.load(), record.releases.load());
}

TEST(BridgePush, TextureReferencesBalanceOverManyPushes) {
    CountingRecord record;
    {
        // The peer lives in a block inside the record's lifetime, so its last callbacks still find
        // the record, and the final count is taken after the peer is gone.
        PeerHandle handle(true);
        ASSERT_NE(handle.peer, nullptr);
        FrameSink sink;  // keeps the last few frames alive for a while
        handle.peer->sender()->add_sink([&sink](const SendVideoFrame& f) {
            std::lock_guard lock(sink.mutex);
            sink.frames.push_back(f);
            if (sink.frames.size() > 5) sink.frames.erase(sink.frames.begin());
        });
        const RtcVideoFrame frame = record.frame(320, 240);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(vl_rtc_push_texture(handle.peer, &frame, i * 33333, 640, 480), 0) << i;
        }
        EXPECT_EQ(record.addrefs.load(), 1000);
        // The sink still holds the newest five frames, so 995 releases also mean that nothing else
        // is holding on to an older one.
        EXPECT_EQ(record.releases.load(), 995);
        std::lock_guard lock(sink.mutex);
        sink.frames.clear();
    }
    EXPECT_EQ(record.releases.load(), 1000);
}

// A push racing the peer's destruction ends with -2 and touches nothing
// freed (the sanitizer build would report it).
TEST(BridgePush, PushesWhileThePeerIsDestroyed) {
    for (int round = 0; round < 5; ++round) {
        RtcPeer* peer = make_peer(true);
        ASSERT_NE(peer, nullptr);
        std::atomic<bool> started{false};
        std::atomic<int> last{0};
        // The loop has no limit of its own: it ends once both calls return -2. The timestamps rise
        // and the sizes are valid, and audio without a channel gives 1, so before the destruction
        // neither call has a reason to return -2.
        std::thread pusher([&] {
            std::vector<std::uint8_t> bgra(64 * 48 * 4, 0x40);
            std::uint8_t audio[32] = {};
            for (std::int64_t t = 0;; t += 1000) {
                const int video = vl_rtc_push_bgra_fit(peer, bgra.data(), bgra.size(), 64, 48,
                                                       256, t, 128, 72);
                const int sound = vl_rtc_push_audio(peer, audio, sizeof audio);
                started = true;
                if (video == -2 && sound == -2) {
                    last = -2;
                    return;
                }
            }
        });
        while (!started) std::this_thread::yield();
        // The wait grows from 0 to 80 ms over the rounds, so the destruction meets the pusher at
        // different points of its work.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        vl_rtc_destroy(peer);
        pusher.join();
        EXPECT_EQ(last.load(), -2);
    }
}

// Counts the names that do not start with a dot, which leaves out the folder itself and its
// parent. In the two /proc folders used below, each name is one thread or one open descriptor of
// this process.
int entries(const char* folder) {
    int n = 0;
    if (DIR* d = ::opendir(folder)) {
        while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n - (std::string(folder) == "/proc/self/fd" ? 1 : 0);  // opendir's own
}
int threads() { return entries("/proc/self/task"); }
int descriptors() { return entries("/proc/self/fd"); }

// Pushes into some peers never hold up the creation or destruction of
// another: two threads push 1080p pictures back to back (each push converts
// the whole picture) while a third peer is made and destroyed.
TEST(BridgePush, CreateAndDestroyDoNotWaitForOtherPeersPushes) {
    PeerHandle first(true);
    PeerHandle second(true);
    ASSERT_NE(first.peer, nullptr);
    ASSERT_NE(second.peer, nullptr);
    const int w = 1920;
    const int h = 1080;
    std::atomic<bool> stop{false};
    std::atomic<int> pushes{0};
    auto pusher = [&](RtcPeer* peer) {
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4, 0x60);
        for (std::int64_t t = 0; !stop; t += 16667) {
            // Only accepted pushes are counted, so the wait for four of them shows that pictures
            // really are going through. Each picture is 8,294,400 bytes.
            if (vl_rtc_push_bgra(peer, bgra.data(), bgra.size(), w, h, w * 4, t) == 0) ++pushes;
        }
    };
    using Clock = std::chrono::steady_clock;
    struct Worst {
        Clock::duration create{};
        Clock::duration destroy{};
    };
    // Keeps the longest time rather than an average, since a single long wait is what the test
    // looks for. Even rounds make a sending peer and odd ones a receive-only peer.
    auto rounds = [&](int count) {
        Worst worst;
        for (int round = 0; round < count; ++round) {
            const auto started = Clock::now();
            RtcPeer* peer = make_peer(round % 2 == 0);
            const auto made = Clock::now();
            if (peer == nullptr) break;
            vl_rtc_destroy(peer);
            const auto destroyed = Clock::now();
            worst.create = std::max(worst.create, made - started);
            worst.destroy = std::max(worst.destroy, destroyed - made);
        }
        return worst;
    };
    const auto ms = [](Clock::duration d) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    // The same operations on a quiet process first: each may take twice as
    // long and half a second more while the others push (a shared lock held
    // by pushes back to back kept them waiting for seconds). Two threads
    // pushing full-size pictures load the machine themselves: under a
    // sanitizer beside other builds a creation took twice its quiet time.
    const Worst quiet = rounds(5);
    std::thread a(pusher, first.peer);
    std::thread b(pusher, second.peer);
    while (pushes < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted while both pushers are already running, so their own threads belong to the base and
    // not to what the next ten peers leave behind.
    const int base_threads = threads();
    const int base_fds = descriptors();
    const Worst busy = rounds(10);
    // Each peer made and destroyed in between left nothing behind.
    bool back = false;
    // Threads and descriptors may take a moment to disappear, so this looks up to 100 times, 10 ms
    // apart, about a second in all.
    for (int i = 0; i < 100 && !back; ++i) {
        back = threads() <= base_threads && descriptors() <= base_fds;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A failed ASSERT would return here with both threads still joinable, and destroying such a
    // std::thread ends the program. EXPECT lets the test go on to the joins.
    EXPECT_TRUE(back) << threads() - base_threads << " threads and "
                      << descriptors() - base_fds << " descriptors more";
    stop = true;
    a.join();
    b.join();
    std::printf("worst create %lld ms (quiet %lld), worst destroy %lld ms (quiet %lld), %d pushes\n",
                ms(busy.create), ms(quiet.create), ms(busy.destroy), ms(quiet.destroy),
                pushes.load());
    // With a quiet time of 80 ms the limit is 660 ms. The fixed half second matters when the quiet
    // time is only a few milliseconds and doubling it would leave almost no room.
    EXPECT_LE(ms(busy.create), 500 + 2 * ms(quiet.create));
    EXPECT_LE(ms(busy.destroy), 500 + 2 * ms(quiet.destroy));
}

// A receiver's picture-loss indication arrives as an upstream
// force-key-unit event from webrtcbin; it must pass the payloader and mark
// the next frame as a keyframe.
TEST(BridgePush, UpstreamKeyUnitRequestReachesTheSender) {
    {
        PeerHandle handle(true);
        ASSERT_NE(handle.peer, nullptr);
        auto* sender = handle.peer->sender().get();
        ASSERT_FALSE(sender->keyframe_pending());
        // An event sent to a source pad travels upstream, so from the filter's output it takes the
        // way a request from webrtcbin would. The pad returned here is a new reference and has to
        // be released; the event is consumed by the send.
        GstPad* pad = gst_element_get_static_pad(handle.peer->send_filter_, "src");
        ASSERT_NE(pad, nullptr);
        EXPECT_TRUE(gst_pad_send_event(
            pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 1)));
        gst_object_unref(pad);
        EXPECT_TRUE(sender->keyframe_pending());
    }
}

// The encoders of the codec table take sides up to 4096: with H.265 a
// picture pushed for a larger output is refused, with H.264 (whose built-in
// software encoder takes it) it is taken. An odd side loses its last column
// or row first, so 4097 still fits.
TEST(BridgePush, PushesRefuseSizesTheChosenEncoderCannotTake) {
    struct Case {
        int codec;
        int width, height;          // the picture
        int output_w, output_h;     // what it is fitted into
        int result;
    };
    // The limit applies to the output, not to the picture: 8192 x 16 fitted into 4096 x 8 is taken
    // with codec 2, while 16 x 16 fitted into 4100 x 16 is refused. The last two rows repeat a
    // side of 8192 with codec 1.
    const Case cases[] = {
        {2, 4098, 16, 4098, 16, -2},  {2, 16, 4098, 16, 4098, -2},
        {2, 8192, 16, 8192, 16, -2},  {2, 4097, 16, 4097, 16, 0},
        {2, 4096, 16, 4096, 16, 0},   {2, 8192, 16, 4096, 8, 0},
        {2, 16, 16, 4100, 16, -2},    {1, 8192, 16, 8192, 16, 0},
        {1, 16, 8192, 16, 8192, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height) + " into " + std::to_string(c.output_w) + "x" +
                     std::to_string(c.output_h));
        PeerHandle handle(true);
        ASSERT_NE(handle.peer, nullptr);
        // Set on the peer itself: without a codec table no H.265 encoder is
        // listed, and the refusal is the sender's, not the codec check's.
        ASSERT_EQ(handle.peer->set_video_codec(c.codec), 0);
        FrameSink sink;
        sink.attach(handle.peer);
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.width) * c.height * 4, 0x80);
        EXPECT_EQ(vl_rtc_push_bgra_fit(handle.peer, bgra.data(), bgra.size(), c.width, c.height,
                                       c.width * 4, 1000, c.output_w, c.output_h),
                  c.result);
        {
            std::lock_guard lock(sink.mutex);
            EXPECT_EQ(sink.frames.size(), c.result == 0 ? 1u : 0u)
                << "a refused push reached the source";
        }
        // A refused push takes no timestamp.
        if (c.result != 0) {
            // The same time, 1000, is accepted only if the refused push left the clock alone. The
            // 16 x 16 picture is the top left corner of the same buffer, so the stride stays that
            // of the full row; the refused rows all have sides of at least 16.
            EXPECT_EQ(vl_rtc_push_bgra(handle.peer, bgra.data(), bgra.size(), 16, 16,
                                       c.width * 4, 1000),
                      0);
        }
    }
}

TEST(BridgePush, VideoLimitsAndCodecOnASendingPeer) {
    PeerHandle handle(true);
    ASSERT_NE(handle.peer, nullptr);
    // Here 45 is the reason for the refusal, as the bit rate lies well inside its range. That
    // range includes both ends: 100000 and 40000000 are taken, 99999 and 40000001 are not.
    EXPECT_EQ(vl_rtc_set_video_limits(handle.peer, 45, 5000000), -2);
    EXPECT_EQ(vl_rtc_set_video_limits(handle.peer, 60, 99999), -2);
    EXPECT_EQ(vl_rtc_set_video_limits(handle.peer, 30, 40000001), -2);
    EXPECT_EQ(vl_rtc_set_video_limits(handle.peer, 30, 40000000), 0);
    EXPECT_EQ(vl_rtc_set_video_limits(handle.peer, 60, 100000), 0);
    EXPECT_EQ(vl_rtc_set_video_codec(handle.peer, 1), 0);
    // Without a codec table there is no H.265 encoder.
    EXPECT_EQ(vl_rtc_sender_codecs(), 1);
    // The C call refuses a codec that is not listed, whereas set_video_codec on the peer itself
    // takes 2 without a table. Tests that need H.265 without an encoder use the latter.
    EXPECT_EQ(vl_rtc_set_video_codec(handle.peer, 2), -2);
}

}  // namespace
}  // namespace velvane

namespace velvane {
namespace {

// Before any offer the payloader may be swapped: a fresh peer each time, as
// a sender makes one per cast, and the same peer back and forth.
TEST(BridgePush, FreshPeerSwitchesItsPayloader) {
    for (int round = 0; round < 40; ++round) {
        PeerHandle handle(true);
        ASSERT_NE(handle.peer, nullptr);
        // A fresh peer offers H.264 unless told otherwise, so this first call is already a real
        // change. Each round swaps three times and then destroys the peer while H.265 is chosen.
        ASSERT_EQ(handle.peer->set_video_codec(2), 0) << "round " << round;
        ASSERT_EQ(handle.peer->set_video_codec(1), 0) << "round " << round;
        ASSERT_EQ(handle.peer->set_video_codec(2), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace velvane
