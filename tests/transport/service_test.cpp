#include "transport/control_transport.hpp"

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/harness.hpp"
#include "tests/transport/transport_sides.hpp"
#include "transport/control_transport_testing.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::Side;
using testing::TempDir;

void expect_error(const std::function<void()>& step, const std::string& code,
                  const std::string& message) {
    try {
        step();
        ADD_FAILURE() << "expected " << code << " " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

std::uint16_t listen_local(Side& side) {
    return static_cast<std::uint16_t>(
        side.call("listen", Json{{"bind", "127.0.0.1"}, {"port", 0}})["port"].get<int>());
}

// A raw TCP client; `closed_by_peer` tells whether the other end closed it.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool closed_by_peer(std::chrono::milliseconds wait = 3s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return false;
        }
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

TEST(TransportService, OperationArgumentsAndStates) {
    Side src("src", "src-device");
    Side dst("dst", "dst-device");
    const Json connect{{"host", "127.0.0.1"}, {"port", 9}, {"peerId", "dst-device"}};
    const auto with = [&](const char* key, const Json& value) {
        Json args = connect;
        args[key] = value;
        return args;
    };
    struct Row {
        const char* name;
        std::function<void()> step;
        const char* code;
        const char* message;
    };
    const Row rows[] = {
        {"unknown", [&] { src.call("bogus"); }, "UNKNOWN_OPERATION", "Unknown transport operation"},
        {"empty", [&] { src.call(""); }, "UNKNOWN_OPERATION", "Unknown transport operation"},
        {"dst connects", [&] { dst.call("connect", connect); }, "INVALID_STATE",
         "Only an idle sender can connect"},
        {"port 0", [&] { src.call("connect", with("port", 0)); }, "INVALID_ARGUMENT",
         "Invalid port"},
        {"port too big", [&] { src.call("connect", with("port", 65536)); }, "INVALID_ARGUMENT",
         "Integer exceeds limit: port"},
        {"timeout 0", [&] { src.call("connect", with("timeoutMs", 0)); }, "INVALID_ARGUMENT",
         "Invalid connection timeout"},
        {"timeout 15001", [&] { src.call("connect", with("timeoutMs", 15001)); },
         "INVALID_ARGUMENT", "Integer exceeds limit: timeoutMs"},
        {"host missing",
         [&] {
             src.call("connect", Json{{"port", 1}, {"peerId", "x"}});
         },
         "INVALID_ARGUMENT", "Expected string: host"},
        {"host too long", [&] { src.call("connect", with("host", std::string(257, '1'))); },
         "INVALID_ARGUMENT", "Invalid string: host"},
        {"autoPair not boolean", [&] { src.call("connect", with("autoPair", 1)); },
         "INVALID_ARGUMENT", "Expected boolean: autoPair"},
        {"confirm stale",
         [&] {
             dst.call("confirm", Json{{"connectionId", "x"}, {"accept", true}});
         },
         "STALE_CONNECTION", "Pairing request expired"},
        {"send before body check",
         [&] {
             dst.call("send", Json{{"connectionId", "x"}, {"body", 5}});
         },
         "NOT_CONNECTED", "No authenticated connection"},
        {"rename too long",
         [&] {
             dst.call("rename", Json{{"name", std::string(251, 'n')}});
         },
         "INVALID_ARGUMENT", "Invalid string: name"},
        {"forget missing id", [&] { dst.call("forget", Json::object()); }, "INVALID_ARGUMENT",
         "Expected string: peerId"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        expect_error(row.step, row.code, row.message);
    }
    EXPECT_EQ(src.call("status"),
              Json({{"phase", "idle"}, {"peerId", ""}, {"connectionId", ""}, {"sessionId", ""}}));
    EXPECT_EQ(src.call("peers"), Json::array());
    EXPECT_EQ(src.call("poll"), Json::array());
    EXPECT_EQ(src.call("listen"), Json({{"port", 0}}));  // a cast sender does not listen
    const auto port = listen_local(dst);
    EXPECT_EQ(dst.call("listen", Json{{"port", 0}}), Json({{"port", port}}));
    EXPECT_EQ(dst.call("rename", Json{{"name", "New name"}}), Json::object());
    {
        Side fresh("dst", "fresh-device");
        EXPECT_THROW(fresh.call("listen", Json{{"bind", "not an address"}}),
                     boost::system::system_error);
        EXPECT_EQ(fresh.call("status")["phase"], "idle");
    }

    // A link being set up blocks forget and a second connect.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(silent, 4);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const Json started = src.call("connect", with("port", ntohs(address.sin_port)));
    EXPECT_EQ(started["connectionId"].get<std::string>().size(), 32u);
    EXPECT_EQ(src.phase(), "connecting");
    EXPECT_EQ(src.call("status")["connectionId"], started["connectionId"]);
    expect_error(
        [&] {
            src.call("forget", Json{{"peerId", "x"}});
        },
        "INVALID_STATE", "Disconnect before removing trust");
    expect_error([&] { src.call("connect", connect); }, "INVALID_STATE",
                 "Only an idle sender can connect");
    src.call("disconnect");
    EXPECT_EQ(src.next_reason(), "LOCAL_DISCONNECT");
    EXPECT_EQ(src.call("forget", Json{{"peerId", "x"}}), Json::object());
    ::close(silent);
}

TEST(TransportService, ConstructionChecksConfigurationAndIdentity) {
    TempDir dir;
    const Json good{{"role", "dst"}, {"deviceId", "d"}, {"name", "n"}, {"channel", "cast"}};
    for (const char* key : {"deviceId", "name", "role"}) {
        Json config = good;
        config.erase(key);
        expect_error([&] { ControlTransport t(config, dir.path().string()); }, "INVALID_ARGUMENT",
                     std::string("Expected string: ") + key);
    }
    expect_error([&] { ControlTransport t(good, (dir / "missing").string()); }, "IDENTITY_IO",
                 "Identity directory must exist");

    // A key that does not belong to the certificate.
    TempDir a;
    TempDir b;
    { ControlTransport t(good, a.path().string()); }
    { ControlTransport t(good, b.path().string()); }
    const std::string pem_a = testing::read_file(a / "identity.pem");
    const std::string pem_b = testing::read_file(b / "identity.pem");
    const auto key_at = pem_b.find("-----BEGIN PRIVATE KEY-----");
    TempDir mixed;
    testing::write_file(
        mixed / "identity.pem",
        pem_a.substr(0, pem_a.find("-----BEGIN PRIVATE KEY-----")) + pem_b.substr(key_at));
    // OpenSSL refuses the mismatch while the key is loaded, so the loader's
    // own step names it.
    try {
        ControlTransport t(good, mixed.path().string());
        ADD_FAILURE() << "mismatched key accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("use_private_key"), std::string::npos);
    }

    // Garbage is refused by the TLS loader, naming the step.
    TempDir garbage;
    testing::write_file(garbage / "identity.pem", "not a certificate\n");
    try {
        ControlTransport t(good, garbage.path().string());
        ADD_FAILURE() << "garbage identity accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("use_certificate_chain"), std::string::npos);
    }
    // A broken peers.json fails the start and stays as it was.
    TempDir broken;
    testing::write_file(broken / "peers.json", "{\"a\":1}");
    expect_error([&] { ControlTransport t(good, broken.path().string()); }, "IDENTITY_IO",
                 "Invalid trusted peer storage");
    EXPECT_EQ(testing::read_file(broken / "peers.json"), "{\"a\":1}");
}

TEST(TransportService, AcceptPolicy) {
    // Connections that have not said hello yet hold no slot: eight wait side
    // by side, the ninth is refused silently, and the status stays idle.
    // (Who takes the pending slot is decided at the hello: pending_slot_test.)
    {
        Side dst("dst", "dst-device");
        const auto port = listen_local(dst);
        std::vector<std::unique_ptr<RawClient>> waiting;
        for (int i = 0; i < 8; ++i) {
            waiting.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(waiting.back()->connected());
        }
        for (auto& client : waiting) EXPECT_FALSE(client->closed_by_peer(100ms));
        RawClient ninth(port);
        EXPECT_TRUE(ninth.closed_by_peer());
        EXPECT_EQ(dst.phase(), "idle");
        dst.call("disconnect");
        for (auto& client : waiting) EXPECT_TRUE(client->closed_by_peer());
        EXPECT_EQ(dst.count("transport.disconnected"), 8u);
        RawClient after(port);
        EXPECT_FALSE(after.closed_by_peer(300ms)) << "places are free again";
    }
    // The files channel refuses while a link is active.
    {
        Side listener("src", "files-listener", "files");
        Side sender("src", "files-sender", "files");
        const auto port = listen_local(listener);
        sender.call("connect",
                    Json{{"host", "127.0.0.1"}, {"port", port}, {"peerId", listener.id()}});
        for (Side* side : {&sender, &listener}) {
            const auto prompt = side->next("transport.pairing");
            ASSERT_TRUE(prompt);
            side->call("confirm",
                       Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", true}});
        }
        ASSERT_TRUE(listener.next("transport.connected"));
        RawClient late(port);
        EXPECT_TRUE(late.closed_by_peer());
        EXPECT_EQ(listener.phase(), "connected");
    }
}

TEST(TransportService, IoThreadSurvivesAndFailsFast) {
    Side dst("dst", "dst-device");
    ControlTransportTestAccess::post_raw(dst.transport(),
                                         [] { throw std::runtime_error("handler failed"); });
    EXPECT_EQ(dst.phase(), "idle");
    EXPECT_EQ(listen_local(dst) > 0, true);

    ControlTransportTestAccess::end_io_thread(dst.transport());
    const auto before = std::chrono::steady_clock::now();
    expect_error([&] { dst.call("status"); }, "INTERNAL_ERROR", "Control transport is not running");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(TransportService, DestructionWithAnEstablishedLinkIsQuick) {
    Side src("src", "src-device");
    auto dst = std::make_unique<Side>("dst", "dst-device");
    const auto port = listen_local(*dst);
    src.call("connect", Json{{"host", "127.0.0.1"}, {"port", port}, {"peerId", "dst-device"}});
    for (Side* side : {&src, dst.get()}) {
        const auto prompt = side->next("transport.pairing");
        ASSERT_TRUE(prompt);
        side->call("confirm", Json{{"connectionId", (*prompt)["connectionId"]}, {"accept", true}});
    }
    ASSERT_TRUE(src.next("transport.connected"));
    ASSERT_TRUE(dst->next("transport.connected"));
    const auto before = std::chrono::steady_clock::now();
    dst.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(src.next_reason(), "DISCONNECTED");
}

}  // namespace
}  // namespace velvane
