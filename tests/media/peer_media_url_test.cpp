/*
 * Feeds pairs of URL and connected peer address to validate_peer_media_url and compares the
 * returned JSON, or the Error it throws, with the expectation in the same table row. The rows
 * share no state, so they can be added or reordered freely. A second test calls parse_ip_address
 * directly with mapped, scoped and non-numeric input.
 */
#include "media/peer_media_url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace velvane {
namespace {

// The path has 32 characters after "/media/" and a 64-character token, 110 in all. It holds no
// '@', '#' or blank, so a row that appends one of them is refused for that character alone.
const std::string kPath = "/media/" + std::string(32, 'a') + "?token=" + std::string(64, 'b');
// These texts are compared exactly with Error::what(), so they also tell which check refused a
// URL. Rewording one in the validator breaks the rows that use it.
const std::string kAuth = "Expected an authenticated peer HTTPS URL";
const std::string kPeer = "File URL must identify the connected peer";
const std::string kEndpoint = "Invalid media endpoint";

struct Case {
    std::string name;
    std::string url;
    std::string peer;
    std::string error;  // empty: accepted
    // Stays 0 in rows that expect an error, where it is not compared.
    std::uint32_t port = 0;
    // The expected target keeps the query string, token included.
    std::string target = kPath;
};

// The port rows separate form from range: 65535 passes, 65536 has five digits but is out of range
// and gives kEndpoint, and 100000 has six digits and gives kPeer. Leading zeros within five digits
// are accepted, so 00443 becomes 443.
TEST(PeerMediaUrl, Table) {
    // In the control byte rows the 'x' after \x01 and \x7f is no hex digit, so the escape ends
    // before it. A zone is ignored for link-local addresses (%7 matches %3), but a scope on a
    // global address makes it differ from the peer.
    const std::vector<Case> cases = {
        {"publisher url", "https://192.0.2.7:50123" + kPath, "192.0.2.7", "", 50123},
        {"no port", "https://192.0.2.7" + kPath, "192.0.2.7", "", 443},
        {"bracketed v6", "https://[2001:db8::1]:8443" + kPath, "2001:db8::1", "", 8443},
        {"bracketed v6 no port", "https://[2001:db8::1]" + kPath, "2001:db8::1", "", 443},
        {"bracket then other", "https://[2001:db8::1]x" + kPath, "2001:db8::1",
         "Invalid port separator"},
        {"bracket colon nothing", "https://[2001:db8::1]:" + kPath, "2001:db8::1", kPeer},
        {"no closing bracket", "https://[2001:db8::1" + kPath, "2001:db8::1",
         "Invalid IPv6 authority"},
        {"unbracketed v6", "https://2001:db8::1" + kPath, "2001:db8::1", kPeer},
        {"port 0", "https://192.0.2.7:0" + kPath, "192.0.2.7", kEndpoint},
        {"port 00443", "https://192.0.2.7:00443" + kPath, "192.0.2.7", "", 443},
        {"port 65535", "https://192.0.2.7:65535" + kPath, "192.0.2.7", "", 65535},
        {"port 65536", "https://192.0.2.7:65536" + kPath, "192.0.2.7", kEndpoint},
        {"port 99999", "https://192.0.2.7:99999" + kPath, "192.0.2.7", kEndpoint},
        {"six digits", "https://192.0.2.7:100000" + kPath, "192.0.2.7", kPeer},
        {"empty port", "https://192.0.2.7:" + kPath, "192.0.2.7", kPeer},
        {"port sign", "https://192.0.2.7:+443" + kPath, "192.0.2.7", kPeer},
        {"exact /media/", "https://192.0.2.7:1/media/", "192.0.2.7", "", 1, "/media/"},
        {"/media", "https://192.0.2.7:1/media", "192.0.2.7", kEndpoint},
        {"/MEDIA/", "https://192.0.2.7:1/MEDIA/x", "192.0.2.7", kEndpoint},
        {"/files/x", "https://192.0.2.7:1/files/x", "192.0.2.7", kEndpoint},
        {"user info", "https://u@192.0.2.7:1" + kPath, "192.0.2.7", kAuth},
        {"user in path", "https://192.0.2.7:1" + kPath + "@x", "192.0.2.7", kAuth},
        {"fragment", "https://192.0.2.7:1" + kPath + "#f", "192.0.2.7", kAuth},
        {"space", "https://192.0.2.7:1/media/ x", "192.0.2.7", kAuth},
        {"tab", "https://192.0.2.7:1/media/\tx", "192.0.2.7", kAuth},
        {"lf", "https://192.0.2.7:1/media/\nx", "192.0.2.7", kAuth},
        {"control byte", "https://192.0.2.7:1/media/\x01x", "192.0.2.7", kAuth},
        {"del", "https://192.0.2.7:1/media/\x7fx", "192.0.2.7", kAuth},
        {"utf-8 byte", "https://192.0.2.7:1/media/\xc3\xa9", "192.0.2.7", kAuth},
        {"upper-case scheme", "HTTPS://192.0.2.7:1" + kPath, "192.0.2.7", kAuth},
        {"http", "http://192.0.2.7:1" + kPath, "192.0.2.7", kAuth},
        {"no slash after host", "https://192.0.2.7:1", "192.0.2.7", kAuth},
        {"other host", "https://192.0.2.8:1" + kPath, "192.0.2.7", kPeer},
        {"v4 url, v6 peer", "https://[2001:db8::1]:1" + kPath, "192.0.2.7", kPeer},
        {"dns name", "https://peer.example:1" + kPath, "192.0.2.7", kPeer},
        {"empty host", "https://:1" + kPath, "192.0.2.7", kPeer},
        {"dns peer", "https://192.0.2.7:1" + kPath, "peer.example", kPeer},
        {"mapped peer", "https://192.0.2.7:1" + kPath, "::ffff:192.0.2.7", "", 1},
        {"mapped host", "https://[::ffff:192.0.2.7]:1" + kPath, "192.0.2.7", "", 1},
        {"link-local other zone", "https://[fe80::2%7]:1" + kPath, "fe80::2%3", "", 1},
        {"link-local no zone in url", "https://[fe80::2]:1" + kPath, "fe80::2%3", "", 1},
        {"link-local other bytes", "https://[fe80::3%3]:1" + kPath, "fe80::2%3", kPeer},
        {"global v6 other scope", "https://[2001:db8::1%4]:1" + kPath, "2001:db8::1", kPeer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Json result = validate_peer_media_url(c.url, c.peer);
            EXPECT_TRUE(c.error.empty()) << "accepted, expected " << c.error;
            // The host is the peer string as passed in, not the URL's spelling: for the URL host
            // fe80::2%7 and the peer fe80::2%3 the result must be fe80::2%3.
            EXPECT_EQ(result.at("host"), c.peer);
            EXPECT_EQ(result.at("port").get<std::uint32_t>(), c.port);
            EXPECT_EQ(result.at("target"), c.target);
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), "INVALID_URL");
            // A row that expects acceptance also fails here when the call throws, because the
            // message then differs from its error field.
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(PeerMediaUrl, ParseIpAddress) {
    // An IPv4-mapped address is unwrapped to plain IPv4, which lets it equal the dotted form.
    EXPECT_TRUE(parse_ip_address("::ffff:10.0.0.1").is_v4());
    EXPECT_EQ(parse_ip_address("fe80::1%5").to_v6().scope_id(), 5u);
    EXPECT_TRUE(parse_ip_address("127.0.0.1").is_v4());
    // Host names are refused, not looked up.
    EXPECT_THROW(parse_ip_address("localhost"), Error);
    EXPECT_THROW(parse_ip_address(""), Error);
}

}  // namespace
}  // namespace velvane
