/*
 * Requests go through the curl program to a live server, and the raw status line, header lines and
 * body are compared with what is expected. Each test adds an item through the fixture, passes the
 * resulting address to the curl helper and inspects the CurlReply. Header order counts as part of
 * the contract wherever the whole list is compared. The tests cover byte ranges, HEAD, refusals
 * and bodies larger than one store read.
 */
#include "media/https_server.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/media/media_server_fixture.hpp"

namespace velvane {
namespace {

using namespace velvane::testing;

// The exit field is curl's own result, not the HTTP outcome: without a fail option, curl exits
// with 0 even on a 403 or 404. It stays at -1 until the command has run.
struct CurlReply {
    int exit = -1;
    std::vector<std::string> lines;  // status line and header lines, in order
    std::string body;
};

// Headers and body go to separate files in a temporary folder, so binary bodies cannot mix with
// header text. The -k option accepts the server's self-made certificate, and the time limit keeps
// a stalled transfer from hanging the test.
CurlReply curl(const std::vector<std::string>& options, const std::string& url) {
    TempDir out;
    std::vector<std::string> argv = {"curl", "-sk", "--max-time", "60", "-D",
                                     (out / "head").string(), "-o", (out / "body").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    CurlReply reply;
    reply.exit = run_command(argv).status;
    // Either file may be missing, for instance when the connection fails or the body is empty. The
    // matching field then simply stays empty.
    if (std::filesystem::exists(out / "head")) {
        const std::string head = read_file(out / "head");
        std::size_t start = 0;
        while (start < head.size()) {
            const auto end = head.find("\r\n", start);
            // An empty line marks the end of the header block. With "A\r\nB\r\n\r\n" the starts
            // are 0, 3 and 6, and at 6 the next break is found at once, so the loop ends with two
            // lines.
            if (end == std::string::npos || end == start) break;
            reply.lines.push_back(head.substr(start, end - start));
            start = end + 2;
        }
    }
    if (std::filesystem::exists(out / "body")) reply.body = read_file(out / "body");
    return reply;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own server, port,
// store and identity.
class MediaServerHttp : public ::testing::Test {
protected:
    ServedMedia served;
};

TEST_F(MediaServerHttp, SingleByteRangeHasExactHeader) {
    const std::string bytes = random_bytes(1000);
    const auto path = served.add(bytes);
    // Both ends of a byte range are inclusive, so 0-0 asks for one byte, not none.
    const auto reply = curl({"-r", "0-0"}, served.url(path));
    ASSERT_EQ(reply.exit, 0);
    const std::vector<std::string> expected = {
        "HTTP/1.1 206 Partial Content", "Connection: close",    "Content-Type: video/mp4",
        "Accept-Ranges: bytes",         "Cache-Control: no-store", "X-Content-Type-Options: nosniff",
        "Content-Range: bytes 0-0/1000", "Content-Length: 1"};
    EXPECT_EQ(reply.lines, expected);
    EXPECT_EQ(reply.body, bytes.substr(0, 1));

    // An open end runs to the last byte: 990- on 1000 bytes returns the ten bytes 990 to 999.
    const auto tail = curl({"-r", "990-"}, served.url(path));
    EXPECT_EQ(tail.body, bytes.substr(990));
}

TEST_F(MediaServerHttp, HeadIgnoresRange) {
    const auto path = served.add(random_bytes(1234));
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-I"}, std::vector<std::string>{"-I", "-r", "0-0"}}) {
        const auto reply = curl(options, served.url(path));
        ASSERT_EQ(reply.exit, 0);
        // Seven is the header count of the ranged reply above, eight lines, less its Content-Range
        // line.
        ASSERT_GE(reply.lines.size(), 7u);
        EXPECT_EQ(reply.lines[0], "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.lines.back(), "Content-Length: 1234");
        // curl -I writes the header itself to its output; nothing may follow it.
        EXPECT_TRUE(reply.body.ends_with("\r\n\r\n"));
        // The first blank line found must also be the last four bytes, which proves that no body
        // and no second header block follows.
        EXPECT_EQ(reply.body.find("\r\n\r\n"), reply.body.size() - 4);
        for (const auto& line : reply.lines) EXPECT_FALSE(line.starts_with("Content-Range"));
    }
}

TEST_F(MediaServerHttp, ErrorStatuses) {
    const auto path = served.add(random_bytes(100));
    const std::string id = served.last_id;
    const std::string token = served.last_token;
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string path;
        std::string status_line;
    };
    // Well-formed requests with a wrong token or id get 403, while anything that departs from the
    // exact path shape gets 404. In the last row the id grows to 33 characters and the token
    // shrinks to 63, so the total length is still right and only the position of the separator
    // gives it away.
    const std::vector<Case> cases = {
        {"post", {"-X", "POST"}, path, "HTTP/1.1 405 Method Not Allowed"},
        {"wrong token", {}, "/media/" + id + "?token=" + std::string(64, '0'),
         "HTTP/1.1 403 Forbidden"},
        {"unknown id", {}, "/media/" + std::string(32, '0') + "?token=" + token,
         "HTTP/1.1 403 Forbidden"},
        {"extra parameter", {}, path + "&x=1", "HTTP/1.1 404 Not Found"},
        {"missing character", {}, path.substr(0, path.size() - 1), "HTTP/1.1 404 Not Found"},
        {"upper-case prefix", {}, "/MEDIA/" + path.substr(7), "HTTP/1.1 404 Not Found"},
        {"token elsewhere", {}, "/media/" + id + "x?token=" + token.substr(1),
         "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = curl(c.options, served.url(c.path));
        ASSERT_EQ(reply.exit, 0);
        // Comparing the full list also proves that a refusal carries no extra header, such as a
        // content type or an item size.
        const std::vector<std::string> expected = {c.status_line, "Connection: close",
                                                   "Content-Length: 0"};
        EXPECT_EQ(reply.lines, expected);
        EXPECT_TRUE(reply.body.empty());
    }
}

TEST_F(MediaServerHttp, UnsatisfiableRangeAndIfRange) {
    const std::string bytes = random_bytes(300);
    const auto path = served.add(bytes);
    // The end lies before the start, so no byte can satisfy the range. The 416 reply still reports
    // the full size, 300, after the asterisk.
    const auto refused = curl({"-r", "5-2"}, served.url(path));
    ASSERT_GE(refused.lines.size(), 2u);
    EXPECT_EQ(refused.lines[0], "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_NE(std::find(refused.lines.begin(), refused.lines.end(), "Content-Range: bytes */300"),
              refused.lines.end());
    EXPECT_EQ(refused.lines.back(), "Content-Length: 0");
    EXPECT_TRUE(refused.body.empty());

    // An If-Range value that matches nothing must cancel the range, so the client gets all 300
    // bytes with status 200 instead of a part it might join to stale data.
    const auto whole = curl({"-r", "0-0", "-H", "If-Range: x"}, served.url(path));
    ASSERT_FALSE(whole.lines.empty());
    EXPECT_EQ(whole.lines[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(whole.body, bytes);
}

TEST_F(MediaServerHttp, WholeItemsArriveIntact) {
    const auto empty = curl({}, served.url(served.add("")));
    ASSERT_FALSE(empty.lines.empty());
    EXPECT_EQ(empty.lines[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(empty.lines.back(), "Content-Length: 0");
    EXPECT_TRUE(empty.body.empty());

    // 65537 is one byte more than the 64 KiB a single store read may ask for, so the last byte
    // needs a further read. The second size is 100 MiB, or 104857600 bytes.
    for (const std::size_t size : {std::size_t{65537}, std::size_t{100} << 20}) {
        SCOPED_TRACE(size);
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        const auto reply = curl({}, served.url(served.add(bytes)));
        ASSERT_EQ(reply.exit, 0);
        EXPECT_EQ(reply.lines.back(), "Content-Length: " + std::to_string(size));
        EXPECT_EQ(reply.body.size(), size);
        // Comparing digests means that a mismatch prints two short strings instead of two bodies
        // of up to 100 MiB.
        EXPECT_EQ(sha256_hex(reply.body), sha256_hex(bytes));
    }
}

}  // namespace
}  // namespace velvane
