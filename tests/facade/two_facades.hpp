#pragma once
// Two (or more) facades of one process talking over one control link: a
// sending-role side and a receiving-role side, each in its own data
// directory, bound to 127.0.0.1 on a port the system chooses, discovery off.
// The test fills each side's options with the services it wants (cast
// receiver, player, capture back-end, web-page handler, ...) before build().
//
// Which transport and media service the facades get is decided by what the
// test binary links: the real velvane_transport and velvane_media for an
// end-to-end test, the paired scripted transport of tests/fakes otherwise.
//
// Waits poll every side every `interval` (20 ms by default) and give up
// after `rounds` polls with a test failure; nothing asserts on timing.
//
// Threads: the test's thread only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facade/application.hpp"
#include "core/json.hpp"
#include "core/options.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

// Options of a facade in `directory`: control link on 127.0.0.1 with a
// run-time port, no discovery, media server on a run-time port.
inline desktop::Options loopback_options(const std::filesystem::path& directory,
                                         const std::string& name) {
    desktop::Options options;
    options.directory = directory;
    options.name = name;
    options.bind = "127.0.0.1";
    options.port = 0;
    options.media_port = 0;
    options.discovery = false;
    return options;
}

// The SHA-256 of the DER form of the certificate a facade in `directory`
// presents, as the command-line tools compute it.
inline std::string identity_fingerprint(const std::filesystem::path& directory) {
    const auto pem = directory / "identity" / "identity.pem";
    const auto result = run_command(
        {"sh", "-c", "openssl x509 -in '" + pem.string() + "' -outform DER | sha256sum"});
    EXPECT_EQ(result.status, 0) << result.output;
    return result.output.substr(0, result.output.find_first_of(" \n"));
}

// One facade and every event its polls returned.
struct FacadeSide {
    int role = 1;  // 0: sending role, otherwise receiving role
    desktop::Options options;
    std::unique_ptr<desktop::Application> app;
    std::vector<Json> events;
    std::vector<bool> matched;  // events already returned by a wait
    std::uint16_t port = 0;     // control port of the last start

    void build() { app = std::make_unique<desktop::Application>(role, options); }
    Json start() {
        Json result = app->start();
        port = result.at("port").get<std::uint16_t>();
        return result;
    }
    // Stops and destroys the facade; the directory stays.
    void destroy() {
        if (app) app->stop();
        app.reset();
    }
    std::string device_id() { return app->identity().at("deviceId").get<std::string>(); }
    // Whether any event of `type` arrived at index `from` or later.
    bool saw(const std::string& type, std::size_t from = 0) const {
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i].at("type") == type) return true;
        }
        return false;
    }
};

class FacadePair {
public:
    // The sending side in root/"src", the receiving side in root/"dst".
    explicit FacadePair(const std::filesystem::path& root) {
        src.role = 0;
        src.options = loopback_options(root / "src", "Sender");
        dst.role = 1;
        dst.options = loopback_options(root / "dst", "Receiver");
    }

    FacadeSide src, dst;
    std::vector<FacadeSide*> others;  // further sides polled with the pair
    std::chrono::milliseconds interval{20};
    int rounds = 750;
    // Runs after every poll_all, e.g. to hand the new events to an interface
    // on the test's thread.
    std::function<void()> after_poll;
    // Called after every poll of a side with the index of its first new
    // event and the clock readings just before and just after that poll.
    std::function<void(FacadeSide& side, std::size_t first_new,
                       std::chrono::steady_clock::time_point before,
                       std::chrono::steady_clock::time_point after)>
        on_poll;

    // Builds and starts the receiving side, then the sending side.
    void start_both() {
        dst.build();
        src.build();
        dst.start();
        src.start();
    }

    // One poll of one side; its events join side.events.
    void poll_side(FacadeSide& side) {
        if (!side.app) return;
        const std::size_t first_new = side.events.size();
        const auto before = std::chrono::steady_clock::now();
        Json polled = side.app->poll();
        const auto after = std::chrono::steady_clock::now();
        for (auto& event : polled) side.events.push_back(std::move(event));
        if (on_poll) on_poll(side, first_new, before, after);
    }

    void poll_all() {
        std::vector<FacadeSide*> sides{&src, &dst};
        sides.insert(sides.end(), others.begin(), others.end());
        for (FacadeSide* side : sides) poll_side(*side);
        if (after_poll) after_poll();
    }

    // Polls until `side` shows an event of `type` whose data matches and that
    // no earlier wait returned; the data, or null after a test failure.
    Json wait_for(
        FacadeSide& side, const std::string& type,
        const std::function<bool(const Json&)>& match = [](const Json&) { return true; }) {
        for (int round = 0; round < rounds; ++round) {
            side.matched.resize(side.events.size(), false);
            for (std::size_t i = 0; i < side.events.size(); ++i) {
                const Json& event = side.events[i];
                if (!side.matched[i] && event.at("type") == type && match(event.at("data"))) {
                    side.matched[i] = true;
                    return event.at("data");
                }
            }
            poll_all();
            std::this_thread::sleep_for(interval);
        }
        ADD_FAILURE() << "no " << type;
        return Json();
    }

    // Polls until `done` holds; false after a test failure.
    bool wait_until(const std::function<bool()>& done, const std::string& what) {
        for (int round = 0; round < rounds; ++round) {
            if (done()) return true;
            poll_all();
            std::this_thread::sleep_for(interval);
        }
        ADD_FAILURE() << "never " << what;
        return false;
    }

    Json completion_of(FacadeSide& side, const std::string& request_id) {
        return wait_for(side, "control.completed",
                        [&](const Json& data) { return data.at("requestId") == request_id; });
    }

    // "transport.connected" data of both ends of a link.
    struct Link {
        Json src;
        Json dst;
    };

    // `from` connects to the receiving side; both see one pairing code and
    // both confirm. Returns the link as each end reports it.
    Link pair(FacadeSide& from) {
        from.app->connect({dst.device_id(), "127.0.0.1", dst.port}, 5000);
        const Json from_pairing = wait_for(from, "transport.pairing");
        const Json dst_pairing = wait_for(dst, "transport.pairing");
        if (from_pairing.is_null() || dst_pairing.is_null()) return {};
        EXPECT_EQ(from_pairing.at("code"), dst_pairing.at("code"));
        from.app->confirm_pairing(from_pairing.at("connectionId"), true);
        dst.app->confirm_pairing(dst_pairing.at("connectionId"), true);
        return {wait_for(from, "transport.connected"), wait_for(dst, "transport.connected")};
    }
    Link pair() { return pair(src); }

    // `from` connects to a receiving side that already trusts it: both ends
    // connect with no pairing prompt on either side.
    Link reconnect(FacadeSide& from) {
        const std::size_t from_seen = from.events.size();
        const std::size_t dst_seen = dst.events.size();
        from.app->connect({dst.device_id(), "127.0.0.1", dst.port}, 5000);
        Link link{wait_for(from, "transport.connected"), wait_for(dst, "transport.connected")};
        EXPECT_FALSE(from.saw("transport.pairing", from_seen)) << "the sender was asked to pair";
        EXPECT_FALSE(dst.saw("transport.pairing", dst_seen)) << "the receiver was asked to pair";
        return link;
    }
    Link reconnect() { return reconnect(src); }
};

}  // namespace velvane::testing
