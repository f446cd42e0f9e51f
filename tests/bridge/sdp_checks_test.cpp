#include "bridge/checks/sdp_checks.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velvane::bridge;

TEST(BridgeChecks, SessionDescriptionShape) {
    struct Case {
        const char* sdp;
        bool ok;
        int sections;
    };
    const Case cases[] = {
        {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n",
         true, 1},
        {"v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nm=video 9 X 96\nm=application 9 X y\n", true, 2},
        {"garbage that is not a description", false, 0},
        {"v=1\r\no=x\r\ns=-\r\nm=video 9 X 96\r\n", false, 1},
        {"v=0\r\ns=-\r\nm=video 9 X 96\r\n", false, 1},
        {"v=0\r\no=x\r\nm=video 9 X 96\r\n", false, 1},
        {"v=0\r\no=x\r\ns=-\r\n", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        int sections = -1;
        EXPECT_EQ(sdp_shape_ok(c.sdp, &sections), c.ok) << c.sdp;
        EXPECT_EQ(sections, c.sections) << c.sdp;
    }
}

TEST(BridgeChecks, BundledSectionsShareTheTaggedTransport) {
    struct Case {
        const char* name;
        const char* sdp;
        const char* shared;  // null: comes back unchanged
    };
    // The offer form of a sender that gathers one transport per section.
    const char* const per_section =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
        "m=video 5000 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\n"
        "a=candidate:a 1 udp 1 192.0.2.2 5000 typ host\r\na=end-of-candidates\r\n"
        "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa\r\n"
        "m=application 6000 DTLS/SCTP 5000\r\na=mid:1\r\n"
        "a=candidate:b 1 udp 1 192.0.2.2 6000 typ host\r\na=end-of-candidates\r\n"
        "a=ice-ufrag:BBBB\r\na=ice-pwd:bbbbbbbbbbbbbbbbbbbbbb\r\n";
    const char* const per_section_shared =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
        "m=video 5000 UDP/TLS/RTP/SAVPF 97\r\na=mid:0\r\n"
        "a=candidate:a 1 udp 1 192.0.2.2 5000 typ host\r\na=end-of-candidates\r\n"
        "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa\r\n"
        "m=application 6000 DTLS/SCTP 5000\r\na=mid:1\r\na=end-of-candidates\r\n"
        "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaaaaaaaaaaaaaaaaaaaa\r\n";
    const Case cases[] = {
        {"one transport per section", per_section, per_section_shared},
        {"already shared", per_section_shared, nullptr},
        {"the group's first mid is the tagged one, wherever its section stands",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE v d\r\nm=application 9 X y\r\na=mid:d\r\n"
         "a=ice-ufrag:DDDD\r\na=ice-pwd:dddd\r\nm=video 9 X 96\r\na=mid:v\r\n"
         "a=ice-ufrag:VVVV\r\na=ice-pwd:vvvv\r\n",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE v d\r\nm=application 9 X y\r\na=mid:d\r\n"
         "a=ice-ufrag:VVVV\r\na=ice-pwd:vvvv\r\nm=video 9 X 96\r\na=mid:v\r\n"
         "a=ice-ufrag:VVVV\r\na=ice-pwd:vvvv\r\n"},
        {"a section outside the group keeps its own",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE 0\r\nm=video 9 X 96\r\na=mid:0\r\n"
         "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\nm=application 9 X y\r\na=mid:1\r\n"
         "a=ice-ufrag:BBBB\r\na=ice-pwd:bbbb\r\n",
         nullptr},
        {"session credentials overridden by the tagged section",
         "v=0\n"
         "o=x\ns=-\na=ice-ufrag:SSSS\na=ice-pwd:ssss\na=group:BUNDLE 0 1\nm=video 9 X 96\n"
         "a=mid:0\na=ice-ufrag:AAAA\na=ice-pwd:aaaa\nm=application 9 X y\na=mid:1\n",
         "v=0\r\no=x\r\ns=-\r\na=ice-ufrag:SSSS\r\na=ice-pwd:ssss\r\na=group:BUNDLE 0 1\r\n"
         "m=video 9 X 96\r\na=mid:0\r\na=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\n"
         "m=application 9 X y\r\na=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\na=mid:1\r\n"},
        {"only the password differs",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE 0 1\r\nm=video 9 X 96\r\na=mid:0\r\n"
         "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\nm=application 9 X y\r\na=mid:1\r\n"
         "a=ice-ufrag:AAAA\r\na=ice-pwd:bbbb\r\n",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE 0 1\r\nm=video 9 X 96\r\na=mid:0\r\n"
         "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\nm=application 9 X y\r\na=mid:1\r\n"
         "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\n"},
        {"no group",
         "v=0\r\no=x\r\ns=-\r\nm=video 9 X 96\r\na=mid:0\r\na=ice-ufrag:AAAA\r\n"
         "a=ice-pwd:aaaa\r\nm=application 9 X y\r\na=mid:1\r\na=ice-ufrag:BBBB\r\n"
         "a=ice-pwd:bbbb\r\n",
         nullptr},
        {"a group naming no section",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE 7 8\r\nm=video 9 X 96\r\na=mid:0\r\n"
         "a=ice-ufrag:AAAA\r\na=ice-pwd:aaaa\r\n",
         nullptr},
        {"the tagged section without credentials",
         "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE 0 1\r\nm=video 9 X 96\r\na=mid:0\r\n"
         "m=application 9 X y\r\na=mid:1\r\na=ice-ufrag:BBBB\r\na=ice-pwd:bbbb\r\n",
         nullptr},
        {"a group of another name", "v=0\r\no=x\r\ns=-\r\na=group:BUNDLEX 0 1\r\n"
         "m=video 9 X 96\r\na=mid:0\r\na=ice-ufrag:A\r\na=ice-pwd:a\r\n"
         "m=application 9 X y\r\na=mid:1\r\na=ice-ufrag:B\r\na=ice-pwd:b\r\n",
         nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shared = share_bundle_transport(c.sdp);
        EXPECT_EQ(shared, c.shared ? c.shared : c.sdp);
        // A second pass changes nothing.
        EXPECT_EQ(share_bundle_transport(shared), shared);
    }
}

// An offer as large as a peer may send, with a group naming every section.
TEST(BridgeChecks, BundleOfManySectionsIsRewrittenWhole) {
    std::string sdp = "v=0\r\no=x\r\ns=-\r\na=group:BUNDLE";
    constexpr int kSections = 20000;
    for (int i = 0; i < kSections; ++i) sdp += " " + std::to_string(i);
    sdp += "\r\n";
    for (int i = 0; i < kSections; ++i) {
        sdp += "m=video 9 X 96\r\na=mid:" + std::to_string(i) + "\r\na=ice-ufrag:U" +
               std::to_string(i) + "\r\na=ice-pwd:p\r\na=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n";
    }
    const std::string shared = share_bundle_transport(sdp);
    std::size_t ufrags = 0;
    std::size_t candidates = 0;
    for (std::size_t at = shared.find("a=ice-ufrag:"); at != std::string::npos;
         at = shared.find("a=ice-ufrag:", at + 1)) {
        EXPECT_EQ(shared.compare(at, 15, "a=ice-ufrag:U0\r"), 0);
        ++ufrags;
    }
    for (std::size_t at = shared.find("a=candidate:"); at != std::string::npos;
         at = shared.find("a=candidate:", at + 1)) {
        ++candidates;
    }
    EXPECT_EQ(ufrags, static_cast<std::size_t>(kSections));
    EXPECT_EQ(candidates, 1u);
}

TEST(BridgeChecks, CandidateGrammar) {
    struct Case {
        const char* text;
        const char* normalized;  // null: refused
    };
    const Case cases[] = {
        {"candidate:1 1 UDP 2015363327 192.0.2.1 50000 typ host",
         "candidate:1 1 UDP 2015363327 192.0.2.1 50000 typ host"},
        {"1 1 udp 2015363327 192.0.2.1 50000 typ host",
         "candidate:1 1 udp 2015363327 192.0.2.1 50000 typ host"},
        {"candidate:842163049 1 udp 1677729535 198.51.100.7 61665 typ srflx raddr 192.0.2.1 "
         "rport 50000 generation 0 ufrag abcd network-cost 999",
         "candidate:842163049 1 udp 1677729535 198.51.100.7 61665 typ srflx raddr 192.0.2.1 "
         "rport 50000 generation 0 ufrag abcd network-cost 999"},
        {"candidate:1 1 TCP 1 192.0.2.1 9 typ host tcptype active",
         "candidate:1 1 TCP 1 192.0.2.1 9 typ host tcptype active"},
        {"a=candidate:1 1 UDP 1 192.0.2.1 5000 typ host", nullptr},
        {"candidate:1 1 UDP 1 192.0.2.1 70000 typ host", nullptr},
        {"candidate:1 0 UDP 1 192.0.2.1 5000 typ host", nullptr},
        {"candidate:1 1 UDP 1 192.0.2.1 5000 host", nullptr},
        {"candidate:1 1 UDP 1 192.0.2.1 5000 typ host generation", nullptr},
        {"candidate:1 1 UDP x 192.0.2.1 5000 typ host", nullptr},
        {"candidate:1 1 UDP 1 192.0.2.1 5000 typ host\r\na=x", nullptr},
        {"candidate:", nullptr},
        {"not a candidate", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto result = normalize_candidate(c.text);
        if (c.normalized == nullptr) {
            EXPECT_FALSE(result.has_value()) << c.text;
        } else {
            ASSERT_TRUE(result.has_value()) << c.text;
            EXPECT_EQ(*result, c.normalized);
        }
    }
}

TEST(BridgeChecks, IceServerUris) {
    struct Case {
        const char* uri;
        const char* user;
        const char* password;
        bool turn;
        const char* url;  // null: refused
    };
    const Case cases[] = {
        {"stun:stun.example.org", "", "", false, "stun://stun.example.org:3478"},
        {"stun:192.0.2.9:19302", "", "", false, "stun://192.0.2.9:19302"},
        {"turn:relay.example.org:3478?transport=udp", "u s@r", "p:w/d", true,
         "turn://u%20s%40r:p%3Aw%2Fd@relay.example.org:3478?transport=udp"},
        {"turns:relay.example.org", "u", "p", true, "turns://u:p@relay.example.org:5349"},
        {"http://example.org", "", "", false, nullptr},
        {"stun:", "", "", false, nullptr},
        {"stun:host:99999", "", "", false, nullptr},
        {"stun:ho st", "", "", false, nullptr},
        {"stun:host?transport=udp", "", "", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto server = parse_ice_server(c.uri, c.user, c.password);
        if (c.url == nullptr) {
            EXPECT_FALSE(server.has_value()) << c.uri;
            continue;
        }
        ASSERT_TRUE(server.has_value()) << c.uri;
        EXPECT_EQ(server->turn, c.turn);
        EXPECT_EQ(server->url, c.url);
    }
}

TEST(BridgeChecks, SecretsInLogLinesBecomeLengths) {
    struct Case {
        const char* line;
        const char* secret;
        const char* expected;
    };
    const Case cases[] = {
        {"a=ice-pwd:Zq3kXvB1p9aFw2LmN0rT8yUe\r\na=ice-ufrag:ab", "Zq3kXvB1p9aFw2LmN0rT8yUe",
         "a=ice-pwd:<24 bytes>\r\na=ice-ufrag:ab"},
        {"remote credentials ufrag:abcd pwd:s3cretPasswordValue0000", "s3cretPasswordValue0000",
         "remote credentials ufrag:abcd pwd:<23 bytes>"},
        {"setting pwd=hunter2hunter2 now", "hunter2hunter2", "setting pwd=<14 bytes> now"},
        {"turn-server turn://alice:wonderland@relay:3478", "wonderland",
         "turn-server turn://<16 bytes>@relay:3478"},
        {"nothing secret here", nullptr, "nothing secret here"},
    };
    for (const auto& c : cases) {
        const std::string out = redact_secrets(c.line);
        EXPECT_EQ(out, c.expected);
        if (c.secret) {
            EXPECT_EQ(out.find(c.secret), std::string::npos);
        }
    }
}

}  // namespace
