#include "transport/control_transport.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/transport/python_peer.hpp"
#include "tests/transport/transport_sides.hpp"

namespace velvane {
namespace {

using testing::PeerCertificate;
using testing::run_command;
using testing::Side;

struct PolicyRow {
    const char* name;
    std::string options;  // s_client options
    bool with_certificate;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    const char* reason;  // the dst's close reason
};

TEST(TransportTlsPolicy, OpensslClientSeesTheServerPolicy) {
    PeerCertificate certificate;
    Side dst("dst", "dst-device");
    const auto port =
        dst.call("listen", Json{{"bind", "127.0.0.1"}, {"port", 0}})["port"].get<int>();
    const std::string cert =
        " -cert '" + certificate.cert().string() + "' -key '" + certificate.key().string() + "'";
    const PolicyRow rows[] = {
        {"TLS 1.3 with a certificate",
         "-tls1_3",
         true,
         {"Requested Signature Algorithms", "Compression: NONE", "TLSv1.3"},
         {"New Session Ticket"},
         "WEBSOCKET_FAILED"},
        {"TLS 1.2 with a certificate",
         "-tls1_2",
         true,
         {"Requested Signature Algorithms", "Compression: NONE", "TLSv1.2"},
         {"TLS session ticket:"},
         "WEBSOCKET_FAILED"},
        {"TLS 1.3 without a certificate",
         "-tls1_3",
         false,
         {"certificate required"},
         {},
         "TLS_FAILED"},
        {"TLS 1.2 without a certificate",
         "-tls1_2",
         false,
         {"handshake failure"},
         {},
         "TLS_FAILED"},
        {"TLS 1.1",
         "-tls1_1 -cipher 'DEFAULT@SECLEVEL=0'",
         true,
         {"alert protocol version"},
         {},
         "TLS_FAILED"},
        {"TLS 1.0",
         "-tls1 -cipher 'DEFAULT@SECLEVEL=0'",
         true,
         {"alert protocol version"},
         {},
         "TLS_FAILED"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // stdin stays open for a second, so tickets and alerts sent after the
        // handshake have time to arrive.
        const auto result = run_command(
            {"sh", "-c",
             "sleep 1 | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                 " " + row.options + (row.with_certificate ? cert : std::string()) + " 2>&1"});
        for (const auto& text : row.present) {
            EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
        }
        for (const auto& text : row.absent) {
            EXPECT_EQ(result.output.find(text), std::string::npos) << text << "\n" << result.output;
        }
        EXPECT_EQ(dst.next_reason(), row.reason);
    }
    EXPECT_EQ(dst.count("transport.pairing"), 0u);
}

}  // namespace
}  // namespace velvane
