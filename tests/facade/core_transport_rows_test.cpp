// The core's "transport.*" operations over the real control transport, on
// 127.0.0.1 with ports chosen by the system. A second core with its own
// transport plays the peer, so a rename is seen where it matters: in the
// name the other device is shown while pairing.
#include "facade/core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using testing::call;
using testing::config;
using testing::ok;
using testing::outcome;

Json start_args(const std::filesystem::path& directory) {
    return Json{{"directory", directory.string()}, {"bind", "127.0.0.1"}, {"port", 0}};
}

// Whether `ss -ltn` lists a listening socket on 127.0.0.1:port.
bool listed_by_ss(std::uint16_t port) {
    const auto listing = testing::run_command({"ss", "-ltn"});
    EXPECT_EQ(listing.status, 0) << listing.output;
    return listing.output.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
}

// The first record of `type` that "transport.poll" hands out, polling every
// 10 ms for at most 15 s.
std::optional<Json> next_record(Core& core, const std::string& type) {
    for (int round = 0; round < 1500; ++round) {
        for (const auto& record : ok(core, "transport.poll")) {
            if (record.at("type") == type) return record.at("data");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

class CoreTransportRows : public ::testing::Test {
protected:
    void SetUp() override {
        testing::reset_fakes();
        std::filesystem::create_directories(dst_identity);
        std::filesystem::create_directories(src_identity);
    }

    testing::TempDir temp;
    std::filesystem::path dst_identity = temp.path() / "dst" / "identity";
    std::filesystem::path src_identity = temp.path() / "src" / "identity";
};

TEST_F(CoreTransportRows, StartStatusPeersRenameStop) {
    Core dst(config("dst", "cast", "dst-device"));
    EXPECT_EQ(outcome(dst, "transport.status"), "INVALID_STATE: Transport is not started");

    const Json started = ok(dst, "transport.start", start_args(dst_identity));
    const auto port = started.at("port").get<std::uint16_t>();
    ASSERT_NE(port, 0);
    // Listed, not probed: the transport takes a new connection only a while
    // after the last one it took, and the peer below must be taken.
    EXPECT_TRUE(listed_by_ss(port));
    EXPECT_TRUE(std::filesystem::exists(dst_identity / "identity.pem"));
    EXPECT_EQ(outcome(dst, "transport.start", start_args(dst_identity)),
              "INVALID_STATE: Transport already started");

    const Json status = ok(dst, "transport.status");
    EXPECT_EQ(status.at("phase"), "idle");
    EXPECT_EQ(status.at("peerId"), "");
    EXPECT_EQ(status.at("connectionId"), "");
    EXPECT_EQ(status.at("sessionId"), "");
    EXPECT_EQ(ok(dst, "transport.peers"), Json::array());
    EXPECT_EQ(outcome(dst, "transport.nothing"), "UNKNOWN_OPERATION: Unknown transport operation");

    // The new name reaches the running transport: a peer that connects now
    // is shown the new name.
    ok(dst, "core.rename", {{"name", "Renamed desk"}});
    Core src(config("src", "cast", "src-device"));
    ok(src, "transport.start", start_args(src_identity));
    ok(src, "transport.connect",
       {{"peerId", "dst-device"}, {"host", "127.0.0.1"}, {"port", port}, {"timeoutMs", 5000}});
    const auto src_pairing = next_record(src, "transport.pairing");
    ASSERT_TRUE(src_pairing) << "the sender saw no pairing";
    EXPECT_EQ(src_pairing->at("name"), "Renamed desk");
    EXPECT_EQ(src_pairing->at("peerId"), "dst-device");
    const auto dst_pairing = next_record(dst, "transport.pairing");
    ASSERT_TRUE(dst_pairing) << "the receiver saw no pairing";
    EXPECT_EQ(dst_pairing->at("peerId"), "src-device");
    EXPECT_EQ(dst_pairing->at("code"), src_pairing->at("code"));

    // Stopping joins the transport: nothing listens any more, and its
    // operations are refused until the next start.
    ok(dst, "transport.stop");
    EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", port));
    EXPECT_FALSE(listed_by_ss(port));
    EXPECT_EQ(outcome(dst, "transport.peers"), "INVALID_STATE: Transport is not started");
    EXPECT_EQ(outcome(dst, "transport.stop"), "INVALID_STATE: Transport is not started");
    const auto dropped = next_record(src, "transport.disconnected");
    ASSERT_TRUE(dropped) << "the sender's link did not end";

    // A stopped transport starts again on the same identity.
    const Json restarted = ok(dst, "transport.start", start_args(dst_identity));
    EXPECT_TRUE(testing::tcp_port_accepts("127.0.0.1", restarted.at("port").get<std::uint16_t>()));
    ok(src, "transport.stop");
    ok(dst, "transport.stop");
}

TEST_F(CoreTransportRows, FailedStartLeavesNoTransport) {
    Core dst(config("dst", "cast", "dst-device"));
    const struct {
        const char* name;
        Json args;
    } cases[] = {
        {"no directory", Json{{"bind", "127.0.0.1"}, {"port", 0}}},
        {"missing folder", Json{{"directory", (temp.path() / "absent" / "identity").string()},
                                {"bind", "127.0.0.1"},
                                {"port", 0}}},
        {"bind is a host name",
         Json{{"directory", dst_identity.string()}, {"bind", "localhost"}, {"port", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json response = call(dst, "transport.start", c.args);
        EXPECT_FALSE(response.at("ok").get<bool>()) << response.dump();
        EXPECT_EQ(outcome(dst, "transport.status"), "INVALID_STATE: Transport is not started");
    }
    EXPECT_TRUE(ok(dst, "transport.start", start_args(dst_identity)).at("port").is_number());
    ok(dst, "transport.stop");
}

}  // namespace
}  // namespace velvane
