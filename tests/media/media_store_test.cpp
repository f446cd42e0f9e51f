/*
 * The media store is tested in-process, without a network: range and decimal parsing, Base64, the
 * catalog, grants and file sources. Catalog and grant tests use an in-memory source, while file
 * tests work on real paths in a temporary folder. The usual order is register_media for an id,
 * grant for a token, then open or read with both. Time is passed to grant and open as an argument,
 * so expiry is tested to the nanosecond without waiting. Refusals are checked by exact code and
 * message, which makes both part of the contract.
 */
#include "media/media_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using testing::TempDir;
using Clock = MediaStore::Clock;

// Expected result for one header and item size. A whole reply (200) has an empty content_range,
// and a refused one (416) has zero offset and length.
struct RangeCase {
    std::string range;
    std::uint64_t size;
    std::uint32_t status;
    std::uint64_t offset;
    std::uint64_t length;
    std::string content_range;
};

TEST(MediaStoreRange, Table) {
    // The prefix "bytes=0-" has 8 characters, so 120 zeros make 128 and 121 make 129. Both spell
    // the range 0-0, which shows that the longer one is refused for its length alone.
    const std::string long128 = "bytes=0-" + std::string(120, '0');
    const std::string long129 = "bytes=0-" + std::string(121, '0');
    ASSERT_EQ(long128.size(), 128u);
    // An end past the item is cut to the last byte: 5-100 on 10 bytes becomes 5-9, length 9 - 5 +
    // 1 = 5. A suffix counts from the end, so -3 starts at 10 - 3 = 7, and -20 is cut to the whole
    // item. The rows near 18446744073709551615 guard the 64-bit limit: that value still parses,
    // and as an end it must be cut before one is added, or the length would wrap. One more is
    // refused, not wrapped to zero.
    const std::vector<RangeCase> cases = {
        {"", 10, 200, 0, 10, ""},
        {"", 0, 200, 0, 0, ""},
        {"bytes=0-0", 10, 206, 0, 1, "bytes 0-0/10"},
        {"bytes=0-", 10, 206, 0, 10, "bytes 0-9/10"},
        {"bytes=5-100", 10, 206, 5, 5, "bytes 5-9/10"},
        {"bytes=-3", 10, 206, 7, 3, "bytes 7-9/10"},
        {"bytes=-20", 10, 206, 0, 10, "bytes 0-9/10"},
        {"bytes=00-0001", 10, 206, 0, 2, "bytes 0-1/10"},
        {"bytes=10-", 10, 416, 0, 0, "bytes */10"},
        {"bytes=-0", 10, 416, 0, 0, "bytes */10"},
        {"bytes=3-2", 10, 416, 0, 0, "bytes */10"},
        {"bytes=", 10, 416, 0, 0, "bytes */10"},
        {"bytes= 0-1", 10, 416, 0, 0, "bytes */10"},
        {"bytes=0 -1", 10, 416, 0, 0, "bytes */10"},
        {" bytes=0-1", 10, 416, 0, 0, "bytes */10"},
        {"Bytes=0-1", 10, 416, 0, 0, "bytes */10"},
        {"items=0-1", 10, 416, 0, 0, "bytes */10"},
        {"bytes=0-1,3-4", 10, 416, 0, 0, "bytes */10"},
        {"bytes=+1-2", 10, 416, 0, 0, "bytes */10"},
        {"bytes=-", 10, 416, 0, 0, "bytes */10"},
        {"bytes=5", 10, 416, 0, 0, "bytes */10"},
        {"bytes=0-0", 0, 416, 0, 0, "bytes */0"},
        {"bytes=-1", 0, 416, 0, 0, "bytes */0"},
        {long128, 10, 206, 0, 1, "bytes 0-0/10"},
        {long129, 10, 416, 0, 0, "bytes */10"},
        {"bytes=18446744073709551615-", 10, 416, 0, 0, "bytes */10"},
        {"bytes=18446744073709551616-", 10, 416, 0, 0, "bytes */10"},
        {"bytes=0-18446744073709551615", 10, 206, 0, 10, "bytes 0-9/10"},
        {"bytes=0-18446744073709551616", 10, 416, 0, 0, "bytes */10"},
        {"bytes=-18446744073709551615", 10, 206, 0, 10, "bytes 0-9/10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("range '" + c.range + "' size " + std::to_string(c.size));
        const MediaResponse r = parse_range(c.range, c.size);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.contentRange, c.content_range);
    }
}

// Only plain digits are accepted: no sign, space or trailing letter, though leading zeros are
// allowed. The largest 64-bit value parses, and the next one must be reported as a failure instead
// of wrapping to 0.
TEST(MediaStoreDecimal, Table) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t value;
    };
    const std::vector<Case> cases = {
        {"0", true, 0},
        {"007", true, 7},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1a", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The preset differs from every expected value, so a parser that returns true without
        // storing its result is caught. What the variable holds after a failure is deliberately
        // not checked.
        std::uint64_t value = 12345;
        EXPECT_EQ(parse_decimal(c.text, value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

// Python's base64 module serves as an independent reference. Lengths 0 to 100 cover every
// remainder modulo 3, and with it each padding form: none, one or two equals signs.
TEST(MediaStoreBase64, MatchesPython) {
    std::mt19937 rng(7);
    TempDir dir;
    std::string script = "import base64,sys\n";
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int n = 0; n <= 100; ++n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        const auto file = dir / ("in" + std::to_string(n));
        testing::write_file(file, std::string(bytes.begin(), bytes.end()));
        // The bytes are moved away here, so the file has to be written first.
        inputs.push_back(std::move(bytes));
    }
    // The script visits the files in the same numeric order and prints one line for each, so
    // output line n belongs to input n. The empty input yields an empty line, which still counts
    // towards the 101.
    script += "d=sys.argv[1]\nfor n in range(101):\n"
              "    print(base64.b64encode(open(d+'/in'+str(n),'rb').read()).decode())\n";
    testing::write_file(dir / "b64.py", script);
    const auto result = testing::run_command(
        {testing::debian_python3(), (dir / "b64.py").string(), dir.path().string()});
    ASSERT_EQ(result.status, 0) << result.output;
    std::vector<std::string> lines;
    std::string line;
    // A line is stored when its newline arrives, so empty lines are kept. Text after the last
    // newline would be dropped, and the count check below would notice a missing line.
    for (char c : result.output) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    ASSERT_EQ(lines.size(), 101u);
    for (std::size_t n = 0; n < inputs.size(); ++n) {
        SCOPED_TRACE(n);
        const std::string encoded = encode_base64(inputs[n]);
        EXPECT_EQ(encoded, lines[n]);
        // Every started group of three bytes becomes four characters. For n = 4 that is 4 * (6 /
        // 3) = 8, and for n = 0 the integer division gives 0.
        EXPECT_EQ(encoded.size(), 4 * ((n + 2) / 3));
    }
}

// A fixed-content source; keeps the tests on the store's own rules.
class BytesSource : public MediaSource {
public:
    explicit BytesSource(std::uint64_t n) : bytes_(n, 'x') {}
    std::uint64_t size() const override { return bytes_.size(); }
    // A read near the end is shortened to what is left: 65536 bytes asked from offset 0 of a
    // 10-byte source returns 10. The offset must not exceed the size, because the unsigned
    // subtraction would wrap.
    std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t max) override {
        const auto n = std::min<std::uint64_t>(max, bytes_.size() - offset);
        return {bytes_.begin() + static_cast<long>(offset),
                bytes_.begin() + static_cast<long>(offset + n)};
    }

private:
    std::vector<std::uint8_t> bytes_;
};

// Runs the call and fails the test if nothing is thrown or if code or message differ. An exception
// of another type is not caught here and reaches GoogleTest, which reports it as a failure too.
void expect_error(const std::function<void()>& fn, const std::string& code,
                  const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected " << code;
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

std::string id_of(const Json& item) { return item.at("mediaId").get<std::string>(); }

TEST(MediaStoreCatalog, RegisterResultAndMimeTable) {
    MediaStore store;
    const Json item = store.register_media(std::make_shared<BytesSource>(10), "video/mp4", "a.mp4");
    EXPECT_EQ(id_of(item).size(), 32u);
    EXPECT_EQ(item.at("size").get<std::uint64_t>(), 10u);
    EXPECT_EQ(item.at("mimeType"), "video/mp4");
    EXPECT_EQ(item.at("name"), "a.mp4");

    struct Case {
        std::string mime;
        std::string name;
        bool ok;
    };
    // The rows pin the metadata rules at their edges. A type needs exactly one slash with text on
    // both sides and may have 128 bytes in all: 62 + 1 + 65 passes, 63 + 1 + 65 does not. A name
    // needs from 1 to 512 bytes.
    const std::vector<Case> cases = {
        {"text/plain", "n", true},
        {"application/vnd.a+b", "n", true},
        {"a!#$&^_.+-/b", "n", true},
        {std::string(62, 'a') + "/" + std::string(65, 'b'), "n", true},   // 128 bytes
        {std::string(63, 'a') + "/" + std::string(65, 'b'), "n", false},  // 129 bytes
        {"video", "n", false},
        {"video/", "n", false},
        {"/mp4", "n", false},
        {"video/mp 4", "n", false},
        {"video/mp4/x", "n", false},
        {"video/mp4\n", "n", false},
        {"", "n", false},
        {"video/mp4", "", false},
        {"video/mp4", std::string(512, 'n'), true},
        {"video/mp4", std::string(513, 'n'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mime);
        if (c.ok) {
            EXPECT_NO_THROW(store.register_media(std::make_shared<BytesSource>(1), c.mime, c.name));
        } else {
            expect_error(
                [&] { store.register_media(std::make_shared<BytesSource>(1), c.mime, c.name); },
                "INVALID_ARGUMENT", "Invalid media metadata");
        }
    }
    // A missing source is refused with the same code and message as bad text, so callers cannot
    // tell the two apart.
    expect_error([&] { store.register_media(nullptr, "video/mp4", "n"); }, "INVALID_ARGUMENT",
                 "Invalid media metadata");
}

TEST(MediaStoreCatalog, HundredTwentyNinthItemRefused) {
    MediaStore store;
    // Same type and name every time, yet each call takes up a place: the catalog does not merge
    // equal items. The limit is 128.
    for (int i = 0; i < 128; ++i) store.register_media(std::make_shared<BytesSource>(1), "a/b", "n");
    expect_error([&] { store.register_media(std::make_shared<BytesSource>(1), "a/b", "n"); },
                 "LIMIT_EXCEEDED", "Media catalog is full");
}

TEST(MediaStoreGrants, ExpiryIsExclusive) {
    MediaStore store;
    const auto id = id_of(store.register_media(std::make_shared<BytesSource>(10), "a/b", "n"));
    const auto t0 = Clock::now();
    const Json g = store.grant(id, "s1", 5, t0);
    const auto token = g.at("token").get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(g.at("ttlSeconds").get<std::uint64_t>(), 5u);
    EXPECT_EQ(g.at("path"), "/media/" + id + "?token=" + token);
    // The length is fixed: 7 for "/media/", 32 for the id, 7 for "?token=" and 64 for the token
    // make 110.
    EXPECT_EQ(g.at("path").get<std::string>().size(), 110u);

    // A grant of 5 seconds made at t0 is valid while the time is before t0 + 5 s. One nanosecond
    // earlier it opens with 206, and at that exact moment it is refused.
    const auto expiry = t0 + std::chrono::seconds(5);
    EXPECT_EQ(store.open(id, token, "bytes=0-0", expiry - std::chrono::nanoseconds(1)).status,
              206u);
    expect_error([&] { store.open(id, token, "", expiry); }, "ACCESS_DENIED",
                 "Media access denied");
    // Still present (authorize never prunes), still refused.
    expect_error([&] { store.open(id, token, "", expiry + std::chrono::hours(1)); },
                 "ACCESS_DENIED", "Media access denied");
}

TEST(MediaStoreGrants, ArgumentChecksAndDenials) {
    MediaStore store;
    const auto id = id_of(store.register_media(std::make_shared<BytesSource>(10), "a/b", "n"));
    const auto other = id_of(store.register_media(std::make_shared<BytesSource>(10), "a/b", "n"));
    const auto now = Clock::now();
    const std::string ttl_msg = "Grant requires a session and TTL between 1 and 86400 seconds";
    // The lifetime must lie between 1 and 86400 seconds, both included: 0 and 86401 fail here, and
    // the two limits themselves succeed below. An empty session gets the same message.
    expect_error([&] { store.grant(id, "s", 0, now); }, "INVALID_ARGUMENT", ttl_msg);
    expect_error([&] { store.grant(id, "s", 86401, now); }, "INVALID_ARGUMENT", ttl_msg);
    expect_error([&] { store.grant(id, "", 10, now); }, "INVALID_ARGUMENT", ttl_msg);
    expect_error([&] { store.grant(std::string(32, '0'), "s", 10, now); }, "NOT_FOUND",
                 "Media item does not exist");
    EXPECT_NO_THROW(store.grant(id, "s", 1, now));
    const auto token = store.grant(id, "s", 86400, now).at("token").get<std::string>();

    // A token is tied to the item it was granted for, so a genuine token does not open a second
    // item, even in the same session.
    expect_error([&] { store.open(other, token, "", now); }, "ACCESS_DENIED",
                 "Media access denied");
    expect_error([&] { store.open(id, std::string(64, 'a'), "", now); }, "ACCESS_DENIED",
                 "Media access denied");
    // Asking for more than 65536 bytes is an error even though the item has only 10. At exactly
    // 65536 the call succeeds and returns the 10 bytes there are.
    expect_error([&] { store.read(id, token, 0, 65537); }, "LIMIT_EXCEEDED",
                 "Media reads are limited to 64 KiB");
    EXPECT_EQ(store.read(id, token, 0, 65536).size(), 10u);
    const MediaResponse whole = store.open(id, token, "", now);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.size, 10u);
    EXPECT_EQ(whole.mimeType, "a/b");

    // Removing an item ends access through its existing grants. The reader then gets
    // ACCESS_DENIED, not NOT_FOUND, so the answer does not reveal whether the id ever existed.
    // Removing an unknown id does nothing.
    store.remove(id);
    expect_error([&] { store.read(id, token, 0, 1); }, "ACCESS_DENIED", "Media access denied");
    EXPECT_NO_THROW(store.remove(std::string(32, 'f')));
}

TEST(MediaStoreGrants, LimitAndPruning) {
    MediaStore store;
    const auto id = id_of(store.register_media(std::make_shared<BytesSource>(1), "a/b", "n"));
    const auto t0 = Clock::now();
    // 500 long grants and 12 short ones fill the limit of 512, so the next grant is refused while
    // all of them are still valid.
    for (int i = 0; i < 500; ++i) store.grant(id, "s", 100, t0);
    for (int i = 0; i < 12; ++i) store.grant(id, "s", 10, t0);
    expect_error([&] { store.grant(id, "s", 100, t0); }, "LIMIT_EXCEEDED",
                 "Media grant limit reached");
    // Exactly at their expiry the 12 short grants are pruned.
    const auto t10 = t0 + std::chrono::seconds(10);
    // No other call comes between, so grant itself must clear expired entries before it counts. At
    // t0 + 10 s the 12 short ones go, 500 remain, and 12 new ones bring the total back to 512.
    for (int i = 0; i < 12; ++i) EXPECT_NO_THROW(store.grant(id, "s", 100, t10));
    expect_error([&] { store.grant(id, "s", 100, t10); }, "LIMIT_EXCEEDED",
                 "Media grant limit reached");
}

TEST(MediaStoreGrants, RevokeSessionTouchesOnlyItsSession) {
    MediaStore store;
    const auto id = id_of(store.register_media(std::make_shared<BytesSource>(4), "a/b", "n"));
    const auto now = Clock::now();
    // Both grants are for the same item, so the result shows that revoking goes by session and
    // leaves the item and its other grants in place.
    const auto a = store.grant(id, "a", 100, now).at("token").get<std::string>();
    const auto b = store.grant(id, "b", 100, now).at("token").get<std::string>();
    store.revoke_session("a");
    expect_error([&] { store.open(id, a, "", now); }, "ACCESS_DENIED", "Media access denied");
    EXPECT_EQ(store.open(id, b, "", now).status, 200u);
}

TEST(MediaStoreFile, TruncatedAfterRegistration) {
    TempDir dir;
    const auto path = dir / "clip.bin";
    testing::write_file(path, std::string(1000, 'a'));
    MediaStore store;
    const Json item = store.register_media(make_file_source(path.string()), "a/b", "clip.bin");
    EXPECT_EQ(item.at("size").get<std::uint64_t>(), 1000u);
    const auto id = id_of(item);
    const auto token = store.grant(id, "s", 100, Clock::now()).at("token").get<std::string>();
    // Only 10 bytes remain after offset 990, so the request for 100 is shortened without an error.
    EXPECT_EQ(store.read(id, token, 990, 100).size(), 10u);
    // The file shrinks on disk while the registered size stays 1000. Reading 400 to 600 now
    // crosses the real end at 500 and must fail as a whole, since 100 bytes returned as success
    // would look like a valid short read.
    std::filesystem::resize_file(path, 500);
    expect_error([&] { store.read(id, token, 400, 200); }, "MEDIA_IO",
                 "Media changed or could not be read");
    // Offsets are judged by the registered size, not the file's present one. 1000 is the end and
    // gives an empty result, while 1001 lies beyond it and is an error.
    EXPECT_TRUE(store.read(id, token, 1000, 100).empty());
    expect_error([&] { store.read(id, token, 1001, 1); }, "INVALID_RANGE",
                 "Read offset exceeds media size");
    // Still usable before the new end.
    EXPECT_EQ(store.read(id, token, 0, 100), std::vector<std::uint8_t>(100, 'a'));
}

TEST(MediaStoreFile, OnlyRegularFiles) {
    TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A folder, a FIFO, a missing path and a device are all refused with one message. The FIFO has
    // no writer, so a plain blocking open for reading would hang here instead of failing.
    for (const auto& path : {dir.path(), fifo, dir / "missing", std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        expect_error([&] { make_file_source(path.string()); }, "MEDIA_IO",
                     "Cannot open media file");
    }
    testing::write_file(dir / "empty", "");
    // An empty regular file is still a valid source, so size zero must not be taken for a failed
    // open.
    EXPECT_EQ(make_file_source((dir / "empty").string())->size(), 0u);
    // A link in the last component is not followed.
    testing::write_file(dir / "real", "abc");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    expect_error([&] { make_file_source((dir / "link").string()); }, "MEDIA_IO",
                 "Cannot open media file");
}

// The path is replaced between the type check and the rest of make_file_source. The source must
// keep using the file it checked: opening the path by name a second time would reach the FIFO and
// block.
TEST(MediaStoreFile, APathSwappedForAFifoAfterTheCheckIsNeverOpenedAgain) {
    TempDir dir;
    const auto path = dir / "clip.bin";
    testing::write_file(path, std::string(100, 'c'));
    // The hook lambda captures nothing, so it reaches the path through this static pointer, which
    // must be set before the hook can run.
    static std::filesystem::path* swapped = nullptr;
    swapped = new std::filesystem::path(path);
    media_store_testing::after_type_check = [](const std::string&) {
        // Removing the name does not destroy a file that is still open, so a source that already
        // holds a descriptor can go on reading the 100 bytes.
        std::filesystem::remove(*swapped);
        ASSERT_EQ(::mkfifo(swapped->c_str(), 0600), 0);
    };
    std::promise<std::shared_ptr<MediaSource>> made;
    auto result = made.get_future();
    // The call runs on its own thread because a wrong implementation would block without end. The
    // promise passes back either the source or the exception, which result.get() throws again in
    // the test.
    std::thread opener([&] {
        try {
            made.set_value(make_file_source(path.string()));
        } catch (...) {
            made.set_exception(std::current_exception());
        }
    });
    const bool returned = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        // Unblock a reader stuck on the FIFO so the thread can end.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    // The thread may still be using the hook and the path, so it must be joined before either is
    // cleared.
    opener.join();
    media_store_testing::after_type_check = nullptr;
    delete swapped;
    // This check comes after the cleanup because a failed ASSERT returns at once. Leaving earlier
    // would destroy a joinable thread, which ends the program, and would leave the hook set for
    // later tests.
    ASSERT_TRUE(returned) << "the FIFO was opened and blocked the caller";
    const auto source = result.get();
    EXPECT_EQ(source->size(), 100u);
    EXPECT_EQ(source->read(0, 100), std::vector<std::uint8_t>(100, 'c'));
}

}  // namespace
}  // namespace velvane
