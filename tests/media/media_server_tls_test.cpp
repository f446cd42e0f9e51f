/*
 * The server's TLS limits, its start and stop rules and its bind addresses are checked from
 * outside, with the openssl and curl programs as clients. Failures of start are told apart by
 * type: the server's own rules raise Error with a code, while failed library steps raise a
 * system_error whose text begins with the step's name. After a failure or a stop, the tests also
 * probe the port or the address to see whether anything still answers.
 */
#include "media/https_server.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tests/media/media_server_fixture.hpp"

namespace velvane {
namespace {

using namespace velvane::testing;

// The shell is needed for the redirections: empty input ends the session after the handshake, and
// error output, where alerts appear, joins the normal output. The options are pasted into the
// command line, so quotes inside them are read by the shell.
CommandResult s_client(std::uint16_t port, const std::string& options) {
    return run_command({"sh", "-c",
                        "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                            options + " < /dev/null 2>&1"});
}

// The body is discarded and the status code printed in its place. When no connection is made curl
// prints 000, so that counts as false too.
bool curl_ok(const std::string& url) {
    return run_command({"curl", "-sk", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                        url})
               .output.starts_with("200");
}

TEST(MediaServerTls, ModernVersionsOnlyAndNoClientCertificate) {
    ServedMedia served;
    for (const std::string version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        const auto result = s_client(served.port, version);
        EXPECT_NE(result.output.find("Cipher is"), std::string::npos) << result.output;
        // A failed handshake also prints "Cipher is", followed by (NONE), so both checks are
        // needed to prove that a cipher was agreed.
        EXPECT_EQ(result.output.find("Cipher is (NONE)"), std::string::npos) << result.output;
        // The client prints this heading when the server has asked it for a certificate, so its
        // absence shows that no such request was made.
        EXPECT_EQ(result.output.find("Requested Signature Algorithms"), std::string::npos);
    }
    for (const std::string version : {"-tls1_1", "-tls1"}) {
        SCOPED_TRACE(version);
        // Security level 0 lets the client itself offer these old versions. Without it the client
        // could give up first, and the expected alert would never come from the server.
        const auto result = s_client(served.port, version + " -cipher 'DEFAULT@SECLEVEL=0'");
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.output.find("alert protocol version"), std::string::npos)
            << result.output;
    }
}

TEST(MediaServerTls, StartCases) {
    ServedMedia served;
    const auto url = served.url(served.add("abc"));
    ASSERT_TRUE(curl_ok(url));

    // A second start leaves the first serving.
    try {
        served.server->start("127.0.0.1", 0, served.identity_pem(), served.identity_pem());
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "SERVER_RUNNING");
        EXPECT_STREQ(e.what(), "Media server is already running");
    }
    EXPECT_TRUE(curl_ok(url));

    // A key of another identity.
    ServedMedia other;
    // The port is fixed in advance because a failed start returns none, and the probe further down
    // needs a number to try.
    const auto port = free_tcp_port();
    HttpsServer mismatched(served.store);
    try {
        // Certificate and key are each valid alone; only the pairing is wrong, so the failure must
        // come from the match check.
        mismatched.start("127.0.0.1", port, served.identity.certificate_pem,
                         other.identity.private_key_pem);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "TLS_CONFIG");
        EXPECT_STREQ(e.what(), "Certificate and private key do not match");
    }
    EXPECT_FALSE(tcp_port_accepts("127.0.0.1", port));

    struct Failing {
        std::string bind;
        std::string certificate;
        std::string key;
        std::string step;
    };
    const std::string pem = served.identity_pem();
    // Each row breaks one step: a host name where a numeric address is needed, text without a
    // certificate, a certificate where the key belongs, and an address from a range reserved for
    // documentation, which the host should not own.
    for (const auto& f : std::vector<Failing>{{"localhost", pem, pem, "make_address"},
                                              {"127.0.0.1", "no pem", pem, "use_certificate_chain"},
                                              {"127.0.0.1", served.identity.certificate_pem,
                                               served.identity.certificate_pem, "use_private_key"},
                                              {"192.0.2.200", pem, pem, "bind"}}) {
        SCOPED_TRACE(f.step);
        HttpsServer server(served.store);
        try {
            server.start(f.bind, 0, f.certificate, f.key);
            ADD_FAILURE();
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(f.step + ":")) << e.what();
        }
    }
}

TEST(MediaServerTls, BindAddressFamilies) {
    ServedMedia v4({}, "0.0.0.0");
    EXPECT_TRUE(tcp_port_accepts("127.0.0.1", v4.port));
    ServedMedia dual({}, "::");
    // A listener on the IPv6 wildcard must take IPv4 clients as well, so one socket serves both
    // families.
    EXPECT_TRUE(tcp_port_accepts("127.0.0.1", dual.port));
    // Some hosts have no IPv6 loopback address, so the checks that need it run only where one is
    // found.
    const bool has_v6 = run_command({"sh", "-c", "ip -6 addr show dev lo | grep -q '::1/128'"})
                            .status == 0;
    if (has_v6) {
        EXPECT_TRUE(tcp_port_accepts("::1", dual.port));
        EXPECT_FALSE(tcp_port_accepts("::1", v4.port));
        // An IPv6 address needs square brackets in a URL, or its colons would be confused with the
        // port separator.
        EXPECT_TRUE(curl_ok(dual.url(dual.add("x"), "[::1]")));
    }
}

TEST(MediaServerTls, StopAllowsAFreshStart) {
    ServedMedia served;
    const auto path = served.add("abc");
    served.server->stop();
    EXPECT_FALSE(curl_ok(served.url(path)));
    // Port 0 may give a different number this time, so the field must be updated before url is
    // called again. The old path still works because items and grants live in the store, which
    // stop leaves alone.
    served.port = served.server->start("127.0.0.1", 0, served.identity_pem(), served.identity_pem());
    EXPECT_TRUE(curl_ok(served.url(path)));
}

}  // namespace
}  // namespace velvane
