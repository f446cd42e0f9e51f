/*
 * Runs the pinned HTTPS reader against the project's own server, nginx and a scripted Python
 * server that misbehaves on demand. The tests build a request from a URL, a peer host and a
 * certificate fingerprint, construct the reader, which learns the item's size at that point, and
 * then call read, which advances `position`. reader_error turns a throw into its message, so
 * failures are compared as text. The namespace tests start this binary a second time to serve an
 * item over a link-local IPv6 address, and hand over port, fingerprint and path through a file.
 */
#include "media/remote_media_reader.hpp"

#include <net/if.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/media/media_server_fixture.hpp"
#include "tests/media/nginx_fixture.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using namespace velvane::testing;

// A well-formed media path with a 32-character id and a 64-character token, so a refused request
// is refused for the part the test altered.
const std::string kPath = "/media/" + std::string(32, 'a') + "?token=" + std::string(64, 'b');

std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// The host is passed apart from the URL because the two can differ: the link-local test puts the
// zone only in the host.
MediaRequest request_for(const std::string& url, const std::string& host,
                         const std::string& fingerprint) {
    MediaRequest request;
    request.mediaId = "m";
    request.playId = "p";
    request.url = url;
    request.remoteHost = host;
    request.fingerprint = fingerprint;
    return request;
}

// Returns an empty string when nothing was thrown, so a missing failure also shows up as a
// mismatch against the expected message.
std::string reader_error(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Reads sequentially as the player would, hashing the bytes.
std::string read_all_sha(RemoteMediaReader& reader) {
    // Larger than the 262144 bytes a single read delivers, so the loop runs at the reader's own
    // pace.
    std::vector<std::uint8_t> buffer(1 << 20);
    std::string all;
    all.reserve(reader.size);
    for (;;) {
        const auto n = reader.read(buffer.data(), buffer.size());
        if (n <= 0) break;
        all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    }
    // The loop ends on -1 as well as on 0, so the total is checked to tell a complete item from
    // one that stopped early.
    EXPECT_EQ(all.size(), reader.size);
    return sha256_hex(all);
}

TEST(MediaReader, HundredMebibytesFromOurServer) {
    ServedMedia served;
    // 104857600 bytes, which at 262144 per read means at least 400 reads in a row.
    const std::string bytes = random_bytes(std::size_t{100} << 20, 3);
    const auto path = served.add(bytes);
    RemoteMediaReader reader(request_for(served.url(path), "127.0.0.1", served.fingerprint), flag());
    EXPECT_EQ(reader.size, bytes.size());
    EXPECT_EQ(read_all_sha(reader), sha256_hex(bytes));
    std::uint8_t byte = 0;
    // At the end of the item a read returns 0 and does not throw.
    EXPECT_EQ(reader.read(&byte, 1), 0);
}

TEST(MediaReader, HundredMebibytesFromNginx) {
    ServedMedia served;  // only for its identity
    // nginx presents the certificate from this identity file, which is why the pin below is
    // served.fingerprint although `served` itself answers nothing.
    NginxServer nginx(served.identity_file().string());
    const std::string id(32, 'c');
    const std::string bytes = random_bytes(std::size_t{100} << 20, 4);
    write_file(nginx.root() / "media" / id, bytes);
    const std::string url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/media/" + id +
                            "?token=" + std::string(64, 'd');
    RemoteMediaReader reader(request_for(url, "127.0.0.1", served.fingerprint), flag());
    EXPECT_EQ(read_all_sha(reader), sha256_hex(bytes));

    // A second instance has an identity of its own. Its pin against the unchanged nginx URL must
    // fail, which shows that the success above depended on the fingerprint.
    ServedMedia other;
    EXPECT_EQ(reader_error([&] {
                  RemoteMediaReader(request_for(url, "127.0.0.1", other.fingerprint), flag());
              }),
              "Pinned HTTPS read failed");
}

TEST(MediaReader, WrongPinRefusedByOurServer) {
    ServedMedia served;
    ServedMedia other;
    const auto path = served.add(random_bytes(100));
    // The URL and its token are valid for `served`; only the pin belongs to the other server, so
    // the refusal comes from the certificate check while the reader is being constructed.
    EXPECT_EQ(reader_error([&] {
                  RemoteMediaReader(request_for(served.url(path), "127.0.0.1", other.fingerprint),
                                    flag());
              }),
              "Pinned HTTPS read failed");
}

// Each case spoils one part of an otherwise valid request. The messages keep three stages apart: a
// bad host or pin, a URL that cannot be parsed, and a URL that parses but is not an accepted media
// address.
TEST(MediaReader, ConstructionChecks) {
    // A valid pin is 64 lower-case hexadecimal digits; the cases below break its case, its length
    // and its alphabet in turn.
    const std::string fp(64, 'a');
    // No test server is started here. A case that got as far as connecting would give a different
    // message, so these also show that the checks come before any connection.
    const std::string good = "https://127.0.0.1:1" + kPath;
    struct Case {
        std::string name;
        std::string url;
        std::string host;
        std::string fingerprint;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"named zone", good, "fe80::1%eth0", fp, "Invalid pinned peer identity"},
        {"empty zone", good, "fe80::1%", fp, "Invalid pinned peer identity"},
        {"host name", good, "localhost", fp, "Invalid pinned peer identity"},
        {"empty host", good, "", fp, "Invalid pinned peer identity"},
        {"upper-case pin", good, "127.0.0.1", std::string(64, 'A'), "Invalid pinned peer identity"},
        {"63-digit pin", good, "127.0.0.1", std::string(63, 'a'), "Invalid pinned peer identity"},
        {"non-hex pin", good, "127.0.0.1", std::string(63, 'a') + "g",
         "Invalid pinned peer identity"},
        {"user", "https://u@127.0.0.1:1" + kPath, "127.0.0.1", fp, "Invalid authenticated media URL"},
        {"password", "https://u:p@127.0.0.1:1" + kPath, "127.0.0.1", fp,
         "Invalid authenticated media URL"},
        {"fragment", good + "#x", "127.0.0.1", fp, "Invalid authenticated media URL"},
        {"http", "http://127.0.0.1:1" + kPath, "127.0.0.1", fp, "Invalid authenticated media URL"},
        {"other path", "https://127.0.0.1:1/files/x", "127.0.0.1", fp,
         "Invalid authenticated media URL"},
        {"unparseable", "https://[::1:1/media/x", "127.0.0.1", fp, "Invalid media URL"},
        {"empty url", "", "127.0.0.1", fp, "Invalid media URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reader_error([&] {
                      RemoteMediaReader(request_for(c.url, c.host, c.fingerprint), flag());
                  }),
                  c.error);
    }
    RemoteMediaReader* none = nullptr;
    (void)none;
    // Host, pin and URL are all empty, yet the storage message is expected: an item with
    // remoteMedia takes the storage route before those fields are checked. This holds while no
    // storage opener is installed in the process.
    MediaRequest storage = request_for("", "", "");
    storage.remoteMedia = std::make_shared<RemoteMedia>();
    EXPECT_EQ(reader_error([&] { RemoteMediaReader(storage, flag()); }),
              "Remote storage is not available");
}

// The scripted server, started per case and stopped by pid.
class FaultyServer {
public:
    // `name` selects the script's behaviour, `size` is the length of its item and `pem` the
    // identity file it serves with.
    FaultyServer(const std::string& name, std::uint64_t size, const std::string& pem)
        : process_(ProcessOptions{{debian_python3(),
                                   std::string(std::getenv("VL_SOURCE_DIR")) +
                                       "/tests/peers/faulty_media_server.py",
                                   name, std::to_string(size), pem},
                                  {},
                                  {},
                                  "faulty-" + name}) {
        // The script reports its port on standard output. Waiting for that line here means url()
        // is usable as soon as the constructor returns.
        if (!process_.wait_for_line("PORT ")) throw std::runtime_error("faulty server did not start");
        for (const auto& line : process_.lines()) {
            // Drops the five characters of "PORT ", so "PORT 40123" gives 40123.
            if (line.starts_with("PORT ")) port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        }
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPath; }
    // The requests the script has logged so far, without their prefix: "REQUEST GET bytes=900-999"
    // becomes "GET bytes=900-999". Output arrives with a delay, so callers use wait_for before
    // relying on the list.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& line : process_.lines()) {
            if (line.starts_with("REQUEST ")) out.push_back(line.substr(8));
        }
        return out;
    }
    bool wait_for(const std::string& text) { return process_.wait_for_line(text); }

private:
    Process process_;
    std::uint16_t port_ = 0;
};

// Faults in the answer to HEAD must surface in the constructor, faults in a range answer only in
// read. `at_open` says which of the two a case expects.
TEST(MediaReader, FaultyServerTable) {
    ServedMedia identity;
    const std::string pem = identity.identity_file().string();
    struct Case {
        std::string name;
        bool at_open;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"range-200", false, "Unexpected media HTTP response"},
        {"other-total", false, "Media range or length changed"},
        {"short-body", false, "Media range or length changed"},
        {"long-body", false, "Pinned HTTPS read failed"},
        {"head-no-length", true, "Media length is unavailable"},
        {"head-404", true, "Unexpected media HTTP response"},
        {"redirect", true, "Unexpected media HTTP response"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyServer server(c.name, 1000, pem);
        const auto request = request_for(server.url(), "127.0.0.1", identity.fingerprint);
        if (c.at_open) {
            // The temporary reader is enough, since the constructor itself has to throw.
            EXPECT_EQ(reader_error([&] { RemoteMediaReader(request, flag()); }), c.error);
            continue;
        }
        // Constructed outside reader_error: HEAD is answered properly in these cases, so a throw
        // here fails the test.
        RemoteMediaReader reader(request, flag());
        std::vector<std::uint8_t> buffer(100);
        EXPECT_EQ(reader_error([&] { reader.read(buffer.data(), buffer.size()); }), c.error);
        // Data that was refused must not count as delivered, so the position stays at the start.
        EXPECT_EQ(reader.position, 0u);
    }
}

TEST(MediaReader, ClippingAndNoRequestForEmptyReads) {
    ServedMedia identity;
    FaultyServer server("ok", 1000, identity.identity_file().string());
    RemoteMediaReader reader(request_for(server.url(), "127.0.0.1", identity.fingerprint), flag());
    ASSERT_EQ(reader.size, 1000u);
    std::vector<std::uint8_t> buffer(4096);
    // 900 + 4096 passes the end at 1000, so the request is clipped to 100 bytes, 900 to 999.
    reader.position = 900;
    EXPECT_EQ(reader.read(buffer.data(), 4096), 100);
    // The expected byte at an offset is the offset modulo 251, here 147, so a range taken from the
    // wrong place is noticed.
    EXPECT_EQ(buffer[0], 900 % 251);
    EXPECT_EQ(reader.position, 1000u);
    EXPECT_EQ(reader.read(buffer.data(), 4096), 0);
    reader.position = 10;
    EXPECT_EQ(reader.read(buffer.data(), 0), 0);
    // The log line travels through the child's output and may arrive after the read has returned.
    ASSERT_TRUE(server.wait_for("REQUEST GET"));
    // One HEAD without a range and one GET. The read at the end and the read of zero bytes were
    // answered locally.
    const std::vector<std::string> expected = {"HEAD -", "GET bytes=900-999"};
    EXPECT_EQ(server.requests(), expected);
}

TEST(MediaReader, LargeReadIsCappedAndFailedReadKeepsPosition) {
    // Atomic because the server calls the hook on its own thread. Declared ahead of `served`, so
    // it outlives the server that uses it.
    std::atomic<int> throw_next{0};
    HttpsServer::Timings timings;
    timings.before_respond = [&](const std::string&) {
        // The exchange disarms the fault as it fires, so exactly one request is dropped and the
        // retry goes through.
        if (throw_next.exchange(0) == 1) throw std::runtime_error("dropped by test");
    };
    ServedMedia served(timings);
    const std::string bytes = random_bytes(std::size_t{1} << 20, 9);
    RemoteMediaReader reader(request_for(served.url(served.add(bytes)), "127.0.0.1",
                                         served.fingerprint),
                             flag());
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 262144);
    EXPECT_EQ(reader.position, 262144u);
    // Armed only now, so that opening and the first read succeed and the failure strikes with the
    // position already at 262144.
    throw_next = 1;
    EXPECT_EQ(reader_error([&] { reader.read(buffer.data(), buffer.size()); }),
              "Pinned HTTPS read failed");
    EXPECT_EQ(reader.position, 262144u);
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), 262144);
    // The retry must deliver bytes 262144 to 524287, the very range that failed, with nothing
    // skipped.
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 262144), bytes.substr(262144, 262144));
}

TEST(MediaReader, CancelEndsStalledRead) {
    ServedMedia identity;
    FaultyServer server("stall", 1000, identity.identity_file().string());
    auto cancel = flag();
    RemoteMediaReader reader(request_for(server.url(), "127.0.0.1", identity.fingerprint), cancel);
    std::thread canceller([&] {
        // Cancelling only after the GET has been logged makes sure the flag changes while the read
        // is stalled, not before it begins.
        server.wait_for("REQUEST GET");
        cancel->store(true);
    });
    std::vector<std::uint8_t> buffer(100);
    // Cancelling a transfer under way aborts it and appears as a failed read; a read that begins
    // with the flag already set returns -1, as checked below.
    EXPECT_EQ(reader_error([&] { reader.read(buffer.data(), buffer.size()); }),
              "Pinned HTTPS read failed");
    canceller.join();
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), -1);
}

// Child mode: serve one item from inside a namespace and print where.
TEST(MediaReaderNetns, DISABLED_ServeChild) {
    const char* out = std::getenv("VL_MEDIA_SERVE_OUT");
    // Someone may run the disabled tests by hand; without the variable there is no parent waiting,
    // so the test skips instead of serving for a minute.
    if (!out) GTEST_SKIP();
    // Listening on "::" covers the link-local address that the parent gave to this namespace's
    // interface.
    ServedMedia served({}, "::");
    const auto path = served.add(random_bytes(3 << 20, 11));
    // Written under a temporary name and then renamed. The rename is atomic, so a parent that sees
    // the final name also finds the complete line.
    write_file(std::string(out) + ".tmp",
               std::to_string(served.port) + " " + served.fingerprint + " " + path + "\n");
    std::filesystem::rename(std::string(out) + ".tmp", out);
    // The server lives only as long as this test body, so it has to stay here while the parent's
    // side reads. The limit ends a child that nobody stops.
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(MediaReaderNetns, LinkLocalPeerWithZone) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    for (const auto& [side, address] :
         {std::pair{NetnsPair::A, "fe80::1/64"}, std::pair{NetnsPair::B, "fe80::2/64"}}) {
        // With nodad the address is usable at once; duplicate address detection would keep it
        // tentative for a while and binding or connecting could fail.
        const auto result = run_command(pair.command(
            side, {"ip", "addr", "add", address, "dev", pair.interface_name(side), "nodad"}));
        ASSERT_EQ(result.status, 0) << result.output;
    }
    TempDir dir;
    const auto out = dir / "served";
    std::vector<std::string> argv = {"/proc/self/exe"};
    // Resolved now, in this process. The command is started through another program, for which
    // /proc/self/exe would mean that program.
    argv[0] = std::filesystem::read_symlink("/proc/self/exe").string();
    argv.push_back("--gtest_filter=MediaReaderNetns.DISABLED_ServeChild");
    // A test whose name begins with DISABLED_ is left out even when the filter names it, so both
    // options are needed.
    argv.push_back("--gtest_also_run_disabled_tests");
    Process child(ProcessOptions{pair.command(NetnsPair::B, argv),
                                 {{"VL_MEDIA_SERVE_OUT", out.string()}},
                                 {},
                                 "serve-child"});
    // Polls for at most 200 × 50 ms, about ten seconds, plus the cost of the checks.
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(std::filesystem::exists(out)) << child.output();
    std::istringstream served(read_file(out));
    std::string port, fingerprint, path;
    served >> port >> fingerprint >> path;
    // Generated again from the same size and seed as in the child, so the content needs no second
    // channel.
    const std::string expected = sha256_hex(random_bytes(3 << 20, 11));
    const std::string interface = pair.interface_name(NetnsPair::A);
    // The body reports only through its exit status: 0 for matching content, 2 for a missing
    // interface, 3 for different bytes and 4 for an exception.
    const int status = pair.run_in(NetnsPair::A, [&] {
        // Looked up inside the namespace, because interface indexes belong to the namespace they
        // are read in.
        const unsigned index = if_nametoindex(interface.c_str());
        if (index == 0) std::_Exit(2);
        // The zone has to be numeric; ConstructionChecks shows that a named one such as
        // "fe80::1%eth0" is refused.
        const std::string host = "fe80::2%" + std::to_string(index);
        try {
            RemoteMediaReader reader(
                request_for("https://[fe80::2]:" + port + path, host, fingerprint), flag());
            std::vector<std::uint8_t> buffer(262144);
            std::string all;
            for (;;) {
                const auto n = reader.read(buffer.data(), buffer.size());
                if (n <= 0) break;
                all.append(reinterpret_cast<const char*>(buffer.data()),
                           static_cast<std::size_t>(n));
            }
            // _Exit ends the process without running exit handlers or static destructors, so
            // nothing of the test program is torn down here.
            std::_Exit(sha256_hex(all) == expected ? 0 : 3);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reader failed: %s\n", e.what());
            std::_Exit(4);
        }
    });
    EXPECT_EQ(status, 0) << child.output();
}

}  // namespace
}  // namespace velvane
