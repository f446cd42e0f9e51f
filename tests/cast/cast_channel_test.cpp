/*
 * Exercises Channel over real TLS connections on the loopback interface. Most tests start a
 * scripted sender process, connect with the receiver identity and speak the wire protocol by hand:
 * hello, echoed magic, offer, choice, confirmation, then packets that are each answered with the
 * magic. The process's printed lines give the sender's view of the same exchange, and a fault
 * argument makes it misbehave at a chosen point. The later tests put a second Channel in the
 * listening role at the other end instead. The stop flag is shared by reference between a test and
 * its channel, so it is declared before the channel and outlives it.
 */
#include "cast/cast_channel.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cast/wire/cast_wire.hpp"
#include "tests/cast/cast_identity.hpp"
#include "tests/cast/receiver_fixture.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

using cast_transport::Channel;
using testing::Process;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using cast_testing::identities;
using cast_testing::Identity;
using cast_testing::make_identity;
using cast_testing::Sender;

// A third identity, pinned by no one.
const Identity& stranger() {
    // Both objects are allocated once and never deleted, so the returned reference stays usable
    // until the process ends. The directory comes first because the identity is created inside it.
    static const TempDir* dir = new TempDir;
    static const Identity* shared = new Identity(make_identity(*dir, "stranger"));
    return *shared;
}

// The two identities play different parts: own supplies the PEM file this side presents, while
// peer_fingerprint is the pin the other side has to match. The session and stream ids are the same
// ones hello_media sends.
CastSource source_for(const Identity& own, const std::string& peer_fingerprint,
                      std::uint16_t port) {
    CastSource source;
    source.mode = "media";
    source.streamId = "stream-1";
    source.sessionId = "session-1";
    source.remoteHost = "127.0.0.1";
    source.fingerprint = peer_fingerprint;
    source.identityFile = own.pem;
    source.port = port;
    return source;
}

// Turns the outcome of a call into text that can be compared. Only exceptions derived from
// std::exception are caught, so anything else passes through to the caller. A call that returns
// normally yields a marker that equals none of the expected messages, so a missing exception fails
// the comparison too.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the very start, so the rest of the
    // text is not scanned.
    return text.rfind(prefix, 0) == 0;
}

// Builds a channel in the connecting role, with the receiver identity as our own. The constructor
// performs the handshake, so a refused pin throws from here and no channel is returned. The
// channel keeps watching stop afterwards, which is why the caller has to keep the flag alive.
std::unique_ptr<Channel> connect(const Sender& sender, std::atomic<bool>& stop,
                                 const std::string& fingerprint) {
    return std::make_unique<Channel>(source_for(identities().receiver, fingerprint, sender.port()),
                                     stop, false, "");
}

// Builds the opening message: two four-byte integers, then two strings that each carry a two-byte
// length. With these ids that is 4 + 4 + (2 + 9) + (2 + 8) = 29 bytes. The session goes before the
// stream, the order in which the sender prints them back.
Bytes hello_media() {
    Bytes out;
    cast_wire_put_u32(out, cast_magic_media);
    cast_wire_put_u32(out, cast_version_media);
    cast_wire_put_string(out, "session-1");
    cast_wire_put_string(out, "stream-1");
    return out;
}

TEST(CastChannel, PinnedHandshakeWithTheSenderPresentsTheReceiverIdentity) {
    Sender sender({"--frames", "3", "--audio", "1", "--width", "640", "--height", "360"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    // The sender reports the fingerprint of the certificate it received, which proves that the
    // receiver identity was really presented and not just loaded.
    ASSERT_TRUE(sender.process().wait_for_line("CLIENT " + identities().receiver.fingerprint, 60s));

    // One short framed-mode dialogue: hello, profiles, choice, packets.
    channel->write_all(hello_media());
    EXPECT_EQ(channel->read_u32(), cast_magic_media);
    // This is the number of profiles that follow. It is asserted, not merely expected, because
    // with another count the reads below would take the wrong bytes for the audio flag.
    ASSERT_EQ(channel->read_u32(), 1U);
    Bytes profile(cast_profile_size);
    channel->read_exact(profile);
    const CastProfile offered = cast_wire_get_profile(profile.data());
    EXPECT_EQ(offered.width, 640U);
    EXPECT_EQ(offered.height, 360U);
    EXPECT_EQ(offered.codec, 1U);
    EXPECT_EQ(channel->read_u32(), 1U);  // audio wanted
    // The answer to the offer is eight bytes: a signed profile choice, then the audio flag. The
    // flag comes back in the confirmation, here as 1.
    Bytes choice;
    cast_wire_put_i32(choice, 0);
    cast_wire_put_u32(choice, 1);
    channel->write_all(choice);
    EXPECT_EQ(channel->read_u32(), cast_magic_media);  // second echo
    EXPECT_EQ(channel->read_u32(), 1U);                // audio confirmed
    ASSERT_TRUE(sender.process().wait_for_line("HELLO VLCM 3 session-1 stream-1", 60s));

    // Packets until the sender is done and closes.
    int configurations = 0, units = 0, aac = 0;
    // The loop has no packet count. The sender closing the connection makes the next header read
    // throw, and that is the normal way out. Only the header read sits inside the try block, so a
    // connection lost in the middle of a payload still fails the test.
    for (;;) {
        Bytes head(cast_packet_header_size);
        try {
            channel->read_exact(head);
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(starts_with(e.what(), "Cast TLS connection or transfer failed: "));
            break;
        }
        // Decoding throws on a header that breaks the limits, so the length is known to be within
        // range before a buffer of that size is allocated.
        const CastPacketHeader header = cast_wire_get_header(head.data());
        Bytes payload(header.length);
        channel->read_exact(payload);
        channel->write_u32(cast_magic_media);
        if (header.kind == 1) {
            ++configurations;
            // The configuration has to arrive before the first access unit, so no unit may have
            // been counted yet.
            EXPECT_EQ(units, 0);
        } else if (header.kind == 2) {
            ++units;
            // Guards the indexing below, which reads up to payload[3]. Five bytes is the smallest
            // unit with a four-byte start code and one byte after it.
            ASSERT_GE(payload.size(), 5U);
            // Annex B start code
            EXPECT_TRUE(payload[0] == 0 && payload[1] == 0 &&
                        (payload[2] == 1 || (payload[2] == 0 && payload[3] == 1)));
        } else if (header.kind == 3) {
            ++aac;
        }
    }
    EXPECT_EQ(units, 3);
    EXPECT_EQ(configurations, 1);
    EXPECT_GT(aac, 0);
    // The sender's own count has to agree with the three frames requested and the three units
    // counted here.
    EXPECT_TRUE(sender.process().wait_for_line("SENT 3", 60s));
    EXPECT_TRUE(sender.process().wait_for_line("DONE", 60s));
}

// NAL unit types found after the start codes of an Annex B buffer.
std::vector<int> nal_types(const Bytes& b, int codec) {
    std::vector<int> types;
    // The bound is written as an addition because b.size() - 3 would wrap around for a shorter
    // buffer. It also guarantees a header byte after the start code. A four-byte start code is
    // matched once, at its last three bytes: in 0 0 0 1 0x67 the match is at i = 1 and the header
    // byte is b[4].
    for (std::size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // H.265 keeps the type in the six bits above the lowest one, H.264 in the low five
            // bits. So 0x40 gives 32 for codec 2, and 0x67 gives 7 for codec 1.
            types.push_back(codec == 2 ? (b[i + 3] >> 1) & 0x3f : b[i + 3] & 0x1f);
        }
    }
    return types;
}

bool contains(const std::vector<int>& types, int type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

TEST(CastChannel, SenderFramedModes) {
    // config_packet tells where the parameter sets are expected: in a separate packet of kind 1,
    // or inside the first access unit.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int codec;
        bool config_packet;
    };
    const Case cases[] = {
        {"h264 configuration packet", {}, 1, true},
        {"h264 in-band", {"--config", "inband"}, 1, false},
        {"h265 configuration packet", {"--codec", "2"}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--frames", "2",   "--audio",  "0",
                                         "--width",  "320", "--height", "240"};
        // The arguments of the case go after the common ones, so an empty list runs the sender
        // with its default codec and configuration mode.
        args.insert(args.end(), c.args.begin(), c.args.end());
        Sender sender(args);
        std::atomic<bool> stop{false};
        auto channel = connect(sender, stop, identities().sender.fingerprint);
        channel->write_all(hello_media());
        ASSERT_EQ(channel->read_u32(), cast_magic_media);
        ASSERT_EQ(channel->read_u32(), 1U);
        // With the count asserted to be 1, the profile and the four-byte audio offer behind it
        // have a fixed total size and can be read in one piece.
        Bytes offer(cast_profile_size + 4);
        channel->read_exact(offer);
        EXPECT_EQ(cast_wire_get_profile(offer.data()).codec, static_cast<std::uint32_t>(c.codec));
        EXPECT_EQ(cast_wire_get_u32(offer.data() + cast_profile_size), 0U);  // no audio
        Bytes choice;
        cast_wire_put_i32(choice, 0);
        cast_wire_put_u32(choice, 0);
        channel->write_all(choice);
        EXPECT_EQ(channel->read_u32(), cast_magic_media);
        EXPECT_EQ(channel->read_u32(), 0U);
        std::vector<int> parameter_sets;
        std::vector<int> first_unit;
        int configurations = 0;
        int units = 0;
        // Only access units advance the count, so a configuration packet does not use up one of
        // the two. The loop ends after the requested frames and does not depend on the sender
        // closing.
        while (units < 2) {
            Bytes head(cast_packet_header_size);
            channel->read_exact(head);
            const CastPacketHeader header = cast_wire_get_header(head.data());
            Bytes payload(header.length);
            channel->read_exact(payload);
            channel->write_u32(cast_magic_media);
            // Audio was declined, so an audio packet here is an error. The assertion leaves the
            // test at once and prints the kind that arrived.
            ASSERT_TRUE(header.kind == 1 || header.kind == 2) << header.kind;
            if (header.kind == 1) {
                ++configurations;
                parameter_sets = nal_types(payload, c.codec);
            } else if (units++ == 0) {
                // The condition compares the count before it is incremented, so only the first
                // unit is recorded although both are counted.
                first_unit = nal_types(payload, c.codec);
            }
        }
        EXPECT_EQ(configurations, c.config_packet ? 1 : 0);
        // From here on, sets means the place where this case should carry its parameter sets, so
        // the same checks serve both configuration modes.
        const std::vector<int>& sets = c.config_packet ? parameter_sets : first_unit;
        if (c.codec == 1) {
            // In H.264, types 7 and 8 are the sequence and picture parameter sets, and type 5 is a
            // slice of an IDR picture. A decoder can start only if it has the sets and such a
            // picture.
            EXPECT_TRUE(contains(sets, 7) && contains(sets, 8));
            EXPECT_TRUE(contains(first_unit, 5));
        } else {
            // H.265 adds a video parameter set, giving types 32, 33 and 34. Its IDR pictures come
            // in two types, 19 and 20, and either one is accepted.
            EXPECT_TRUE(contains(sets, 32) && contains(sets, 33) && contains(sets, 34));
            EXPECT_TRUE(contains(first_unit, 19) || contains(first_unit, 20));
        }
    }
}

TEST(CastChannel, SenderAudioOnlyFramedStream) {
    Sender sender({"--frames", "15"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    Bytes hello;
    // The audio hello has its own magic and version and ends with one extra byte. That byte is the
    // final 0 in the line the sender prints, checked at the end.
    cast_wire_put_u32(hello, cast_magic_audio);
    cast_wire_put_u32(hello, cast_version_audio);
    cast_wire_put_string(hello, "session-1");
    cast_wire_put_string(hello, "stream-1");
    cast_wire_put_u8(hello, 0);
    channel->write_all(hello);
    EXPECT_EQ(channel->read_u32(), cast_magic_audio);
    EXPECT_EQ(channel->read_u32(), 1U);  // audio offer
    // There is no profile to choose, so the answer is the audio flag alone. The confirmation is a
    // single integer as well, without a second echo of the magic.
    channel->write_u32(1);
    EXPECT_EQ(channel->read_u32(), 1U);  // audio confirm
    // Five packets are enough to show the steady state. The test does not read on to the end of
    // the stream.
    for (int i = 0; i < 5; ++i) {
        Bytes head(cast_packet_header_size);
        channel->read_exact(head);
        const CastPacketHeader header = cast_wire_get_header(head.data());
        EXPECT_EQ(header.kind, 3U);
        Bytes payload(header.length);
        channel->read_exact(payload);
        // Packets are answered with the magic of the mode chosen in the hello, here audio and not
        // media.
        channel->write_u32(cast_magic_audio);
    }
    EXPECT_TRUE(sender.process().wait_for_line("HELLO VLCA 1 session-1 stream-1 0", 60s));
}

TEST(CastChannel, SenderWrongEchoFault) {
    Sender sender({"--fault", "wrong-echo"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    channel->write_all(hello_media());
    EXPECT_NE(channel->read_u32(), cast_magic_media);
}

// Reads the six big-endian fields without judging them, because cast_wire_get_profile throws on an
// invalid profile and would hide the result the test wants to compare. The offsets 0 to 20 follow
// the field order of CastProfile, and b has to hold at least 24 bytes.
CastProfile cast_wire_get_profile_unchecked(const Bytes& b) {
    return {cast_wire_get_u32(b.data()),      cast_wire_get_u32(b.data() + 4),
            cast_wire_get_u32(b.data() + 8),  cast_wire_get_u32(b.data() + 12),
            cast_wire_get_u32(b.data() + 16), cast_wire_get_u32(b.data() + 20)};
}

// The scripted negotiation faults, read the way a receiver checks them.
TEST(CastChannel, SenderNegotiationFaults) {
    struct Case {
        const char* fault;
        std::uint32_t count;  // profile count on the wire
        bool profile_valid;
    };
    // A count of 0 means no profile is read, so the last value of that row is not used. With a
    // count of 9 the profile itself is valid and the count is the only thing wrong. The last row
    // reverses this: an acceptable count with a bad profile.
    const Case cases[] = {
        {"profile-count-0", 0, false},
        {"profile-count-9", 9, true},
        {"invalid-profile", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Sender sender({"--fault", c.fault, "--width", "320", "--height", "240"});
        std::atomic<bool> stop{false};
        auto channel = connect(sender, stop, identities().sender.fingerprint);
        channel->write_all(hello_media());
        ASSERT_EQ(channel->read_u32(), cast_magic_media);
        EXPECT_EQ(channel->read_u32(), c.count);
        // Only the first profile is read, even when nine are announced. That is enough to tell a
        // bad count from a bad profile.
        if (c.count > 0) {
            Bytes profile(cast_profile_size);
            channel->read_exact(profile);
            EXPECT_EQ(cast_profile_valid(cast_wire_get_profile_unchecked(profile)),
                      c.profile_valid);
        }
    }
}

TEST(CastChannel, SenderOversizeAccessUnitFault) {
    Sender sender({"--fault", "oversize-au", "--width", "320", "--height", "240", "--audio", "0"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    channel->write_all(hello_media());
    ASSERT_EQ(channel->read_u32(), cast_magic_media);
    // The profile count, one profile and the audio offer are taken as one block. Their values are
    // not checked here, as only the later packet matters.
    Bytes offer(4 + cast_profile_size + 4);
    channel->read_exact(offer);
    Bytes choice;
    cast_wire_put_i32(choice, 0);
    cast_wire_put_u32(choice, 0);
    channel->write_all(choice);
    EXPECT_EQ(channel->read_u32(), cast_magic_media);
    EXPECT_EQ(channel->read_u32(), 0U);
    for (;;) {
        Bytes head(cast_packet_header_size);
        channel->read_exact(head);
        // The kind is read directly from the raw bytes because cast_wire_get_header would throw on
        // the very packet this test is waiting for.
        const std::uint32_t kind = cast_wire_get_u32(head.data());
        if (kind == 2) {
            // The length follows a four-byte kind and an eight-byte timestamp, so it starts at
            // offset 12. The value is one byte above the limit of 2097152 for access units, which
            // makes the decoder refuse the header before any payload is read.
            EXPECT_EQ(cast_wire_get_u32(head.data() + 12), 2097153U);
            EXPECT_EQ(error_text([&] { cast_wire_get_header(head.data()); }),
                      "Invalid cast wire data");
            break;
        }
        // Packets ahead of the oversize one, such as a configuration, are decoded and answered
        // normally so that the stream goes on.
        Bytes payload(cast_wire_get_header(head.data()).length);
        channel->read_exact(payload);
        channel->write_u32(cast_magic_media);
    }
}

TEST(CastChannel, WrongPinFailsTheHandshake) {
    Sender sender;
    std::atomic<bool> stop{false};
    const std::string text =
        error_text([&] { connect(sender, stop, stranger().fingerprint); });
    EXPECT_TRUE(starts_with(text, "Cast TLS connection or transfer failed: ")) << text;
    // Some text has to follow the fixed prefix, so that the message gives a reason and not just
    // the fact of a failure.
    EXPECT_GT(text.size(), std::string("Cast TLS connection or transfer failed: ").size());
}

TEST(CastChannel, BadFingerprintTextIsRefusedBeforeConnecting) {
    // A plain listener shows whether any connection was attempted.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the system pick a free one. The getsockname call below reads
    // back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);

    std::string upper = identities().sender.fingerprint;
    for (char& c : upper) {
        // The cast to unsigned char matters because std::toupper is undefined for negative values
        // other than EOF, and char may be signed.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Each text breaks a different rule: upper case, one character too few, nothing at all, one
    // too many, and the right length of 64 with a last character that is not a hex digit.
    const std::string cases[] = {upper, identities().sender.fingerprint.substr(1), "",
                                 identities().sender.fingerprint + "0", std::string(63, 'a') + "g"};
    for (const std::string& fingerprint : cases) {
        std::atomic<bool> stop{false};
        EXPECT_EQ(error_text([&] {
                      Channel(source_for(identities().receiver, fingerprint, port), stop, false,
                              "");
                  }),
                  "Invalid cast wire data")
            << fingerprint;
    }
    // A completed loopback connection would be waiting in the listen queue and make the socket
    // readable. The zero timeout therefore only looks at what has already happened, and a result
    // of 0 means that no connection arrived.
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a connection was made";
    ::close(listener);
}

TEST(CastChannel, IdentityFileMustHoldOneTo65536Bytes) {
    TempDir dir;
    testing::write_file(dir / "empty.pem", "");
    // One byte above the limit. The empty file is one below the minimum, and the missing file has
    // to end in the same error as both.
    testing::write_file(dir / "big.pem", std::string(65537, 'a'));
    for (const auto& path : {dir / "empty.pem", dir / "big.pem", dir / "missing.pem"}) {
        std::atomic<bool> stop{false};
        CastSource source = source_for(identities().receiver, identities().sender.fingerprint, 9);
        source.identityFile = path;
        EXPECT_EQ(error_text([&] { Channel(source, stop, false, ""); }), "Invalid cast wire data")
            << path;
    }
    // Not PEM at all: the TLS library's own error for loading the chain.
    testing::write_file(dir / "junk.pem", "not a certificate");
    std::atomic<bool> stop{false};
    CastSource source = source_for(identities().receiver, identities().sender.fingerprint, 9);
    source.identityFile = dir / "junk.pem";
    // Only the name of the failing step is looked for, since the rest of the message is worded by
    // the library.
    EXPECT_NE(error_text([&] { Channel(source, stop, false, ""); }).find("use_certificate_chain"),
              std::string::npos);
}

TEST(CastChannel, HostMustBeAnAddressLiteral) {
    std::atomic<bool> stop{false};
    CastSource source = source_for(identities().receiver, identities().sender.fingerprint, 9);
    // The name would normally resolve to this machine, so the exception shows that the channel
    // parses the host as an address and does no name lookup.
    source.remoteHost = "localhost";
    EXPECT_THROW(Channel(source, stop, false, ""), boost::system::system_error);
}

TEST(CastChannel, StopFlagEndsABlockedReadWithinAStep) {
    Sender sender({"--fault", "silent"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    int calls = 0;
    // Starting at -1 makes the final comparison fail if the read ends before the callback has set
    // the flag.
    int calls_when_stopped = -1;
    // The callback runs on each waiting step of the blocked read. Setting the flag on the fifth
    // call shows that the read was really waiting and that the flag is noticed while it is in
    // progress.
    channel->wait_callback = [&] {
        if (++calls == 5) {
            calls_when_stopped = calls;
            stop = true;
        }
    };
    EXPECT_EQ(error_text([&] { channel->read_u32(); }), "Cast operation cancelled or timed out");
    // The flag is read before the next step: no further step ran.
    EXPECT_EQ(calls, calls_when_stopped);
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED", 60s));
    // A cancelled channel is closed for good.
    stop = false;
    EXPECT_TRUE(starts_with(error_text([&] { channel->read_u32(); }),
                            "Cast TLS connection or transfer failed: "));
}

TEST(CastChannel, ThrowingWaitCallbackArrivesUnchanged) {
    // The type is not derived from std::exception, so it arrives intact only if the channel
    // neither converts nor swallows unknown exceptions. error_text would not catch it either,
    // hence the explicit try block below.
    struct Marker {
        int value;
    };
    Sender sender({"--fault", "silent"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    channel->wait_callback = [] { throw Marker{42}; };
    try {
        channel->read_u32();
        ADD_FAILURE() << "no exception";
    } catch (const Marker& marker) {
        EXPECT_EQ(marker.value, 42);
    }
    // The channel object still exists at this point, so the peer sees the close because of the
    // exception and not because of the destructor.
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED", 60s));
}

TEST(CastChannel, StallInThePayloadEndsAfterTheTimeout) {
    Sender sender({"--fault", "stall-payload"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    // Shortens the wait for this channel so that the stall is noticed after a second. It is set
    // after the handshake, which runs with the default.
    channel->timeout = 1s;
    Bytes head(cast_packet_header_size);
    channel->read_exact(head);
    const CastPacketHeader header = cast_wire_get_header(head.data());
    // The header arrives complete and valid without any hello being sent. Only the payload of 1000
    // bytes is held back, so the timeout has to strike inside the second read.
    ASSERT_EQ(header.length, 1000U);
    Bytes payload(header.length);
    EXPECT_EQ(error_text([&] { channel->read_exact(payload); }),
              "Cast operation cancelled or timed out");
    EXPECT_TRUE(sender.process().wait_for_line("PEER CLOSED", 60s));
}

TEST(CastChannel, PeerClosingIsATransferFailure) {
    Sender sender({"--fault", "close"});
    std::atomic<bool> stop{false};
    auto channel = connect(sender, stop, identities().sender.fingerprint);
    // A close by the peer carries the transfer text, so callers can tell it apart from a stop or a
    // timeout.
    EXPECT_TRUE(starts_with(error_text([&] { channel->read_u32(); }),
                            "Cast TLS connection or transfer failed: "));
}

// Our own listening role as the second peer.
struct Listener {
    // Members are constructed in this order, and the channel's constructor needs the flag. The
    // future is destroyed first, before the channel its task uses.
    std::atomic<bool> stop{false};
    Channel channel;
    std::future<void> accepted;

    // Port 0 asks the system for a free port, which tests read from channel.port(). The channel is
    // already listening when the body runs. Accepting blocks, so it happens on another thread
    // while the test connects its client.
    explicit Listener(const std::string& peer_fingerprint)
        : channel(source_for(identities().sender, peer_fingerprint, 0), stop, true, "127.0.0.1") {
        accepted = std::async(std::launch::async, [this] { channel.accept(); });
    }
    ~Listener() {
        // The flag has to be set before waiting, or an accept that no client ever reached would
        // keep the destructor waiting. The future is no longer valid once a test has called get().
        // Using wait() leaves a stored exception unthrown, as throwing from a destructor would end
        // the process.
        stop = true;
        if (accepted.valid()) {
            accepted.wait();
        }
    }
};

TEST(CastChannel, ListeningRoleTalksToTheClientRole) {
    Listener listener(identities().receiver.fingerprint);
    ASSERT_NE(listener.channel.port(), 0);
    std::atomic<bool> stop{false};
    Channel client(
        source_for(identities().receiver, identities().sender.fingerprint, listener.channel.port()),
        stop, false, "");
    // Rethrows a failure of the accepting side. It also makes sure that thread has finished with
    // the channel before the echo thread starts to use it.
    listener.accepted.get();

    // Larger than one piece in both directions.
    Bytes big(200000);
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The cast keeps the product modulo 256, so i = 37 gives 259 and is stored as 3. Since 7
        // is odd, all 256 byte values occur, and lost or shifted data shows up in the comparison.
        big[i] = static_cast<std::uint8_t>(i * 7);
    }
    // Both ends block while they transfer, so the listener needs its own thread. It reads
    // everything before it sends anything back.
    auto echo = std::async(std::launch::async, [&] {
        Bytes received(big.size());
        listener.channel.read_exact(received);
        listener.channel.write_all(received);
        listener.channel.write_u32(cast_magic_audio);
    });
    client.write_all(big);
    Bytes back(big.size());
    client.read_exact(back);
    EXPECT_EQ(back, big);
    // The integer written after the bulk data has to be the next thing read, which shows that no
    // byte was left over or taken too many.
    EXPECT_EQ(client.read_u32(), cast_magic_audio);
    echo.get();
}

TEST(CastChannel, ListeningRolePinsTheClient) {
    Listener listener(identities().receiver.fingerprint);
    std::atomic<bool> stop{false};
    // The stranger connects with its own identity, which the listener refuses.
    const std::string text = error_text([&] {
        Channel client(source_for(stranger(), identities().sender.fingerprint,
                                  listener.channel.port()),
                       stop, false, "");
        // With TLS 1.3 a client can finish its handshake before the server has judged its
        // certificate. The refusal may then surface only on the first read, so the read belongs
        // inside the checked call.
        client.read_u32();
    });
    EXPECT_TRUE(starts_with(text, "Cast TLS connection or transfer failed: ")) << text;
    EXPECT_TRUE(starts_with(error_text([&] { listener.accepted.get(); }),
                            "Cast TLS connection or transfer failed: "));
}

TEST(CastChannel, ListeningRoleRefusesAClientWithoutCertificate) {
    Listener listener(identities().receiver.fingerprint);
    // No certificate option is given, so this client has none to present. A plain TLS server would
    // accept that, but the pin leaves nothing to match and accept() has to fail.
    Process client({{"openssl", "s_client", "-connect",
                     "127.0.0.1:" + std::to_string(listener.channel.port()), "-quiet"},
                    {},
                    {},
                    "s_client"});
    EXPECT_TRUE(starts_with(error_text([&] { listener.accepted.get(); }),
                            "Cast TLS connection or transfer failed: "));
    client.stop();
}

}  // namespace
}  // namespace velvane
