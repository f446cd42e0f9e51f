// cast_sender: the sending peer of the cast channel, for tests.
//
// It is written independently of cast_transport::Channel: OpenSSL directly
// for its TLS server role and its own big-endian encoding. It listens on
// --host (127.0.0.1) at --port (0 = system-chosen), prints "PORT <n>",
// accepts one receiver, requires its client certificate and checks it
// against --peer-pin, then runs the cast dialogue of --mode ("media", the
// framed stream; "audio", the framed audio-only stream) or a scripted fault
// (--fault); with --mode webrtc a "VLCW" hello, or "VLCA" with the WebRTC
// transport, runs the WebRTC side of cast_sender_rtc.hpp (without it the
// sender waits for the receiver to close). Progress goes to standard output,
// one line per event, so tests can wait for lines:
//   PORT <n> / ACCEPTED / CLIENT <fingerprint> / PIN MISMATCH /
//   HANDSHAKE FAILED / HELLO <magic> <version> <session> <stream> [<transport>] /
//   CHOICE <index> AUDIO <ready> / SENT <n> / PEER CLOSED / DONE
//
// Faults (one switch each):
//   silent            after the handshake send nothing; wait for the peer to close
//   stall-payload     send a packet header for 1000 bytes, then 10 bytes, then stall
//   close             close right after the handshake
//   wrong-echo        echo another magic in the hello echo
//   profile-count-0   offer no profile; profile-count-9: nine profiles
//   invalid-profile   offer one profile that breaks the profile rules
//   confirm-audio     confirm audio (1) although the receiver reported none ready
//   wrong-second-echo send another magic as the media mode's second echo
//   big-au            pad the first access unit to exactly 2097152 bytes
//   oversize-au       announce an access unit of 2097153 bytes
//   aac-no-audio      send an AAC packet although no audio was confirmed
//   audio-stop        after the first frames stop the audio, then send more AAC
//   resize            after the first frames resize to the swapped size
//   audio-stop-only   audio-only stream: send an audio stop packet
//   no-handshake      accept the connection but never start TLS; wait for the close
//   config-twice      send a stray configuration (an access unit delimiter) right
//                     before the real one
// --hold-ms N: after the negotiation print "HOLDING" and wait N ms before the
// first packet. --linger 1: after streaming keep the connection until the peer
// closes it. --capture-log 1: print "CAPTURE <counter> <microseconds>" (steady
// clock) right before each picture is drawn and encoded. --pre-encode 1:
// encode the whole video stream of the default profile before listening
// (printed as "ENCODED <n>"), so that encoding does not hold a full-HD stream
// below its frame rate. --data-section older|unknown|own-credentials (WebRTC
// mode): rewrite the offer's data channel section in the older DTLS/SCTP form,
// in a protocol nobody speaks, or with ICE credentials of its own in the
// bundle.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/cast/cast_sender_media.hpp"
#include "tests/cast/cast_sender_rtc.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Options {
    std::string identity;
    std::string peer_pin;
    std::string host = "127.0.0.1";
    int port = 0;
    std::string mode = "media";
    std::string fault;
    int codec = 1;
    int width = 1920;
    int height = 1080;
    int fps = 30;
    int bitrate = 8000000;
    int frames = 60;
    bool audio = true;
    bool config_packet = true;  // else in-band parameter sets
    std::string profiles;       // "class:w:h:fps:codec:bitrate,..."; default from the above
    int accept_timeout = 30;    // seconds
    int hold_ms = 0;
    int capture_log = 0;
    int linger = 0;
    int pre_encode = 0;
};

void say(const std::string& line) { std::cout << line << std::endl; }

std::uint32_t magic(const char* letters) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(letters[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(letters[3]));
}

std::string magic_text(std::uint32_t m) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((m >> (24 - 8 * i)) & 0xff);
        text[static_cast<std::size_t>(i)] = (c >= 0x20 && c <= 0x7e) ? c : '?';
    }
    return text;
}

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void put_header(Bytes& out, std::uint32_t kind, std::int64_t timestamp, std::uint32_t length) {
    put32(out, kind);
    put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(timestamp) >> 32));
    put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(timestamp)));
    put32(out, length);
}

std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct PeerClosed : std::runtime_error {
    PeerClosed() : std::runtime_error("peer closed") {}
};

class Connection {
public:
    explicit Connection(SSL* ssl) : ssl_(ssl) {}
    ~Connection() { SSL_free(ssl_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void write(const Bytes& bytes) {
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const int n =
                SSL_write(ssl_, bytes.data() + offset,
                          static_cast<int>(std::min<std::size_t>(bytes.size() - offset, 1 << 20)));
            if (n <= 0) {
                throw PeerClosed();
            }
            offset += static_cast<std::size_t>(n);
        }
    }
    void write32(std::uint32_t v) {
        Bytes b;
        put32(b, v);
        write(b);
    }
    Bytes read(std::size_t size) {
        Bytes bytes(size);
        std::size_t offset = 0;
        while (offset < size) {
            const int n = SSL_read(ssl_, bytes.data() + offset, static_cast<int>(size - offset));
            if (n <= 0) {
                throw PeerClosed();
            }
            offset += static_cast<std::size_t>(n);
        }
        return bytes;
    }
    std::uint32_t read32() {
        const Bytes b = read(4);
        return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
               static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    }
    std::string read_string() {
        const Bytes head = read(2);
        const std::size_t length = static_cast<std::size_t>(head[0]) << 8 | head[1];
        if (length < 1 || length > 128) {
            throw std::runtime_error("bad string length");
        }
        const Bytes text = read(length);
        return std::string(text.begin(), text.end());
    }
    // Blocks until the peer closes the connection (or sends something, which
    // is read and ignored).
    void wait_for_close() {
        std::uint8_t byte = 0;
        while (SSL_read(ssl_, &byte, 1) > 0) {
        }
        throw PeerClosed();
    }

private:
    SSL* ssl_;
};

std::string fingerprint_of(X509* certificate) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), md, &length) != 1) {
        return "";
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(digits[md[i] >> 4]);
        text.push_back(digits[md[i] & 15]);
    }
    return text;
}

struct Profile {
    std::uint32_t height_class, width, height, fps, codec, bitrate;
};

std::vector<Profile> parse_profiles(const Options& options) {
    std::vector<Profile> profiles;
    if (options.profiles.empty()) {
        const auto shorter = static_cast<std::uint32_t>(std::min(options.width, options.height));
        profiles.push_back(
            {shorter <= 720 ? 720U : 1080U, static_cast<std::uint32_t>(options.width),
             static_cast<std::uint32_t>(options.height), static_cast<std::uint32_t>(options.fps),
             static_cast<std::uint32_t>(options.codec),
             static_cast<std::uint32_t>(options.bitrate)});
        return profiles;
    }
    std::stringstream list(options.profiles);
    std::string item;
    while (std::getline(list, item, ',')) {
        Profile p{};
        if (std::sscanf(item.c_str(), "%u:%u:%u:%u:%u:%u", &p.height_class, &p.width, &p.height,
                        &p.fps, &p.codec, &p.bitrate) != 6) {
            throw std::runtime_error("bad --profiles item: " + item);
        }
        profiles.push_back(p);
    }
    return profiles;
}

void put_profile(Bytes& out, const Profile& p) {
    for (std::uint32_t v : {p.height_class, p.width, p.height, p.fps, p.codec, p.bitrate}) {
        put32(out, v);
    }
}

// Sends one packet and waits for its acknowledgement.
void send_packet(Connection& c, std::uint32_t kind, std::int64_t timestamp, const Bytes& payload,
                 std::uint32_t ack) {
    Bytes out;
    put_header(out, kind, timestamp, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    c.write(out);
    const std::uint32_t got = c.read32();
    if (got != ack) {
        throw std::runtime_error("unexpected acknowledgement " + magic_text(got));
    }
}

// The stream encoded ahead with --pre-encode: its encoder (for the
// configuration) and its units in order.
std::unique_ptr<cast_sender::VideoEncoder> pre_encoder;
std::deque<cast_sender::VideoUnit> pre_encoded;

void pre_encode(const Options& o) {
    pre_encoder = std::make_unique<cast_sender::VideoEncoder>(o.codec, o.width, o.height, o.fps,
                                                              o.bitrate, o.config_packet);
    for (int i = 0; static_cast<int>(pre_encoded.size()) < o.frames && i < o.frames + 64; ++i) {
        cast_sender::VideoUnit unit = pre_encoder->encode_next();
        if (!unit.bytes.empty()) pre_encoded.push_back(std::move(unit));
    }
    say("ENCODED " + std::to_string(pre_encoded.size()));
}

void stream_media(Connection& c, const Options& o, const Profile& profile, bool audio) {
    const std::uint32_t ack = magic("VLCM");
    int width = static_cast<int>(profile.width);
    int height = static_cast<int>(profile.height);
    auto video = pre_encoder ? std::move(pre_encoder)
                             : std::make_unique<cast_sender::VideoEncoder>(
                                   static_cast<int>(profile.codec), width, height,
                                   static_cast<int>(profile.fps), static_cast<int>(profile.bitrate),
                                   o.config_packet);
    std::unique_ptr<cast_sender::AudioEncoder> sound;
    if (audio || o.fault == "aac-no-audio") {
        sound = std::make_unique<cast_sender::AudioEncoder>();
    }
    bool audio_running = audio;
    // 44100 / 1024 AAC units per second, spread over the video frames.
    double audio_due = 0.0;
    const double audio_per_frame = 44100.0 / 1024.0 / profile.fps;
    const auto frame_interval = std::chrono::microseconds(1000000 / profile.fps);
    auto next_frame = std::chrono::steady_clock::now();
    bool config_pending = o.config_packet;
    int sent = 0;
    std::int64_t drawn = 0;  // the counter the encoder draws into its next picture
    if (o.hold_ms > 0) {
        say("HOLDING");
        std::this_thread::sleep_for(std::chrono::milliseconds(o.hold_ms));
        next_frame = std::chrono::steady_clock::now();
    }
    // An encoder may hold the first frames back: count what went out.
    for (int i = 0; sent < o.frames && i < o.frames + 64; ++i) {
        if (i == 5 && o.fault == "resize") {
            Bytes payload;
            put32(payload, profile.height);
            put32(payload, profile.width);
            std::swap(width, height);
            send_packet(c, 5, 0, payload, ack);
            say("RESIZED " + std::to_string(width) + "x" + std::to_string(height));
            video = std::make_unique<cast_sender::VideoEncoder>(
                static_cast<int>(profile.codec), width, height, static_cast<int>(profile.fps),
                static_cast<int>(profile.bitrate), o.config_packet);
            config_pending = o.config_packet;
            pre_encoded.clear();
            drawn = 0;
        }
        if (i == 5 && o.fault == "audio-stop" && audio_running) {
            send_packet(c, 4, 0, {}, ack);
            say("AUDIO STOPPED");
        }
        if (config_pending && o.fault == "config-twice") {
            send_packet(c, 1, now_us(), {0, 0, 0, 1, 9, 0xf0}, ack);
        }
        if (config_pending) {
            send_packet(c, 1, now_us(), video->configuration(), ack);
            config_pending = false;
        }
        if (o.capture_log != 0) {
            say("CAPTURE " + std::to_string(drawn) + " " + std::to_string(now_us()));
        }
        ++drawn;
        cast_sender::VideoUnit unit;
        if (!pre_encoded.empty()) {
            unit = std::move(pre_encoded.front());
            pre_encoded.pop_front();
        } else {
            unit = video->encode_next();
        }
        if (unit.bytes.empty()) {
            continue;
        }
        if (sent == 0 && o.fault == "big-au") {
            unit.bytes.resize(2097152, 0);
        }
        if (sent == 0 && o.fault == "oversize-au") {
            Bytes head;
            put_header(head, 2, now_us(), 2097153);
            c.write(head);
            say("SENT OVERSIZE");
            c.wait_for_close();
        }
        send_packet(c, 2, now_us(), unit.bytes, ack);
        ++sent;
        if (sound && (audio_running || o.fault == "aac-no-audio" || o.fault == "audio-stop")) {
            audio_due += audio_per_frame;
            while (audio_due >= 1.0) {
                audio_due -= 1.0;
                send_packet(c, 3, now_us(), sound->encode_next(), ack);
            }
        }
        next_frame += frame_interval;
        std::this_thread::sleep_until(next_frame);
    }
    say("SENT " + std::to_string(sent));
}

void stream_audio_only(Connection& c, const Options& o) {
    const std::uint32_t ack = magic("VLCA");
    cast_sender::AudioEncoder sound;
    if (o.fault == "audio-stop-only") {
        send_packet(c, 4, 0, {}, ack);
        return;
    }
    const auto interval = std::chrono::microseconds(1024 * 1000000LL / 44100);
    auto next = std::chrono::steady_clock::now();
    const int units = o.frames * 44100 / 1024 / 30;  // as long as the video would last
    for (int i = 0; i < units; ++i) {
        send_packet(c, 3, now_us(), sound.encode_next(), ack);
        next += interval;
        std::this_thread::sleep_until(next);
    }
    say("SENT " + std::to_string(units));
}

cast_sender::RtcLink rtc_link(Connection& c) {
    return {[&c](const Bytes& bytes) { c.write(bytes); },
            [&c](std::size_t n) { return c.read(n); }};
}

void dialogue(Connection& c, const Options& o) {
    if (o.fault == "close") {
        return;
    }
    if (o.fault == "silent") {
        c.wait_for_close();
    }
    if (o.fault == "stall-payload") {
        Bytes out;
        put_header(out, 2, 0, 1000);
        out.resize(out.size() + 10, 0);
        c.write(out);
        say("STALLED");
        c.wait_for_close();
    }
    const std::uint32_t hello = c.read32();
    const std::uint32_t version = c.read32();
    const std::string session = c.read_string();
    const std::string stream = c.read_string();
    std::string line =
        "HELLO " + magic_text(hello) + " " + std::to_string(version) + " " + session + " " + stream;
    int transport = -1;
    if (hello == magic("VLCA")) {
        transport = c.read(1)[0];
        line += " " + std::to_string(transport);
    }
    say(line);
    c.write32(o.fault == "wrong-echo" ? magic("VLCX") : hello);

    if (hello == magic("VLCA")) {
        c.write32(1);  // audio offer
        const std::uint32_t ready = c.read32();
        say("AUDIO READY " + std::to_string(ready));
        if (ready != 1) {
            c.wait_for_close();
        }
        c.write32(1);  // audio confirm
        if (transport == 0) {
            stream_audio_only(c, o);
            if (o.linger != 0) c.wait_for_close();
        } else {
            if (o.mode != "webrtc") c.wait_for_close();
            cast_sender::stream_webrtc(rtc_link(c), {true, true, o.fault});
        }
        return;
    }

    std::vector<Profile> profiles = parse_profiles(o);
    if (o.fault == "invalid-profile") {
        profiles = {{1080, 1082, 1920, 30, 1, 4000000}};
    }
    Bytes offer;
    if (o.fault == "profile-count-0") {
        put32(offer, 0);
    } else if (o.fault == "profile-count-9") {
        put32(offer, 9);
        for (int i = 0; i < 9; ++i) {
            put_profile(offer, profiles.front());
        }
    } else {
        put32(offer, static_cast<std::uint32_t>(profiles.size()));
        for (const Profile& p : profiles) {
            put_profile(offer, p);
        }
    }
    put32(offer, o.audio ? 1 : 0);
    c.write(offer);
    const auto choice = static_cast<std::int32_t>(c.read32());
    const std::uint32_t ready = c.read32();
    say("CHOICE " + std::to_string(choice) + " AUDIO " + std::to_string(ready));
    const bool media = hello == magic("VLCM");
    if (media) {
        c.write32(o.fault == "wrong-second-echo" ? magic("VLCX") : magic("VLCM"));
    }
    if (choice < 0 || static_cast<std::size_t>(choice) >= profiles.size()) {
        c.wait_for_close();
    }
    const bool audio = o.audio && ready == 1;
    c.write32(audio || o.fault == "confirm-audio" ? 1 : 0);
    if (!media) {
        if (o.mode != "webrtc") c.wait_for_close();
        const Profile& p = profiles[static_cast<std::size_t>(choice)];
        cast_sender::stream_webrtc(
            rtc_link(c),
            {false, audio, o.fault, static_cast<int>(p.codec), static_cast<int>(p.width),
             static_cast<int>(p.height), static_cast<int>(p.fps), static_cast<int>(p.bitrate)});
        return;
    }
    stream_media(c, o, profiles[static_cast<std::size_t>(choice)], audio);
    if (o.linger != 0) c.wait_for_close();
}

Options parse(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string> values;
    for (int i = 1; i + 1 < argc; i += 2) {
        values[argv[i]] = argv[i + 1];
    }
    const auto text = [&](const char* key, std::string& field) {
        if (auto it = values.find(key); it != values.end()) {
            field = it->second;
        }
    };
    const auto number = [&](const char* key, int& field) {
        if (auto it = values.find(key); it != values.end()) {
            field = std::stoi(it->second);
        }
    };
    text("--identity", o.identity);
    text("--peer-pin", o.peer_pin);
    text("--host", o.host);
    text("--mode", o.mode);
    text("--fault", o.fault);
    text("--profiles", o.profiles);
    number("--port", o.port);
    number("--codec", o.codec);
    number("--width", o.width);
    number("--height", o.height);
    number("--fps", o.fps);
    number("--bitrate", o.bitrate);
    number("--frames", o.frames);
    number("--accept-timeout", o.accept_timeout);
    number("--hold-ms", o.hold_ms);
    number("--capture-log", o.capture_log);
    number("--linger", o.linger);
    number("--pre-encode", o.pre_encode);
    if (auto it = values.find("--audio"); it != values.end()) {
        o.audio = it->second == "1";
    }
    if (auto it = values.find("--config"); it != values.end()) {
        o.config_packet = it->second != "inband";
    }
    if (o.identity.empty() || o.peer_pin.empty()) {
        throw std::runtime_error(
            "usage: cast_sender --identity PEM --peer-pin HEX [--host A] [--port N] [--mode "
            "media|audio] [--fault NAME] [--codec 1|2] [--width W --height H --fps F] [--frames "
            "N] [--audio 0|1] [--config packet|inband] [--profiles LIST]");
    }
    return o;
}

int run(const Options& o) {
    if (o.pre_encode != 0) {
        pre_encode(o);
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_owner(context, SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, o.identity.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, o.identity.c_str(), SSL_FILETYPE_PEM) != 1) {
        say("IDENTITY FAILED");
        return 2;
    }
    // The receiver's certificate is self-signed: accept any chain here and pin
    // the leaf after the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });

    const bool v6 = o.host.find(':') != std::string::npos;
    const int listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(o.port));
        ::inet_pton(AF_INET6, o.host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(o.port));
        ::inet_pton(AF_INET, o.host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        say("LISTEN FAILED " + std::string(std::strerror(errno)));
        return 2;
    }
    const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    say("PORT " + std::to_string(port));

    timeval limit{o.accept_timeout, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (socket < 0) {
        say("ACCEPT FAILED");
        return 3;
    }
    say("ACCEPTED");
    if (o.fault == "no-handshake") {
        char byte = 0;
        while (::recv(socket, &byte, 1, 0) > 0) {
        }
        say("PEER CLOSED");
        ::close(socket);
        return 0;
    }
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval none{0, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socket);
    Connection owned(ssl);
    if (SSL_accept(ssl) != 1) {
        say("HANDSHAKE FAILED");
        ::close(socket);
        return 4;
    }
    X509* peer = SSL_get1_peer_certificate(ssl);
    const std::string client = fingerprint_of(peer);
    X509_free(peer);
    say("CLIENT " + client);
    if (client != o.peer_pin) {
        say("PIN MISMATCH");
        ::close(socket);
        return 5;
    }
    int status = 0;
    try {
        dialogue(owned, o);
        say("DONE");
    } catch (const PeerClosed&) {
        say("PEER CLOSED");
    } catch (const std::exception& e) {
        say(std::string("FAILED ") + e.what());
        status = 6;
    }
    ::close(socket);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    cast_sender::remember_arguments(argc, argv);
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << "cast_sender: " << e.what() << std::endl;
        return 1;
    }
}
