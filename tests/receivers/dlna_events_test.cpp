/*
 * Runs a live renderer inside separate network namespaces and checks the LastChange events that
 * its subscribers receive. A test starts the renderer, attaches a Python sink subscribed through
 * curl or a GUPnP control point, changes state by SOAP or by update(), and polls what the peer has
 * printed until the wanted event shows up. The sink's output is parsed again from its first line
 * on every poll, so tests remember an index or filter by SID to tell new events from old ones.
 * Spacing is judged from send times recorded on the renderer's side, because arrival in another
 * process can be late.
 */
#include "receivers/dlna/dlna_backend.hpp"

#include <gtest/gtest.h>

#include <libgupnp-av/gupnp-av.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/receivers/dlna_peers.hpp"
#include "tests/support/netns.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::ControlPoint;
using testing::NetnsPair;
using testing::Process;
using testing::ProcessOptions;
using testing::SoapClient;
using testing::xml_unescape;

// Handed to start() bare, while the control point looks the device up as this text with uuid: in
// front.
constexpr const char* kUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct Notify {
    std::string sid;
    // Kept as text so that it can be used directly as a SendLog key, which is built with
    // std::to_string, and compared with literals such as "0".
    std::string seq;
    double t = 0;
    std::string last_change;  // the property value, unescaped once: a LastChange document
};

// The NOTIFYs a notify_sink.py has printed.
std::vector<Notify> notifies(const Process& sink) {
    std::vector<Notify> out;
    for (const std::string& line : sink.lines()) {
        // The last argument turns exceptions off: a line that is not JSON, such as the sink's
        // ready, becomes a discarded value, fails is_object() and is skipped.
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("body")) continue;
        Notify n{record.value("sid", ""), record.value("seq", ""), record.value("t", 0.0), ""};
        const std::string body = record["body"];
        // The document travels as escaped text inside the property, so one unescape gives back its
        // markup. The attribute values in it still carry an escape of their own, which value_in
        // removes. A body without LastChange leaves the field empty.
        if (const auto text = testing::SoapReply::element_text(body, "LastChange"))
            n.last_change = xml_unescape(*text);
        out.push_back(std::move(n));
    }
    return out;
}

// The val attribute of a variable in a LastChange document, unescaped.
std::optional<std::string> value_in(const std::string& document, const std::string& name) {
    // The space after the name keeps a short name from matching a longer one: without it
    // AVTransportURI would also match the tag AVTransportURIMetaData.
    const std::string open = "<" + name + " ";
    const auto at = document.find(open);
    if (at == std::string::npos) return std::nullopt;
    const auto val = document.find("val=\"", at);
    // Both searches run before either result is tested. If val is npos, val + 5 wraps round to 4,
    // so end is some unrelated position, and the test below still returns nullopt because it looks
    // at val first. For val="NORMAL" the substring has end - val - 5 = 6 characters.
    const auto end = document.find('"', val + 5);
    if (val == std::string::npos || end == std::string::npos) return std::nullopt;
    return xml_unescape(document.substr(val + 5, end - val - 5));
}

// What GUPnP-AV's own parser reads from a LastChange document.
struct Parsed {
    bool ok = false;
    std::string state;
    std::string metadata;
};
Parsed parse_with_gupnp_av(const std::string& document) {
    GUPnPLastChangeParser* parser = gupnp_last_change_parser_new();
    // Both start as null so that a variable the parser did not fill is skipped by the tests below,
    // and so that g_free, which accepts null, can run on either path.
    char* state = nullptr;
    char* metadata = nullptr;
    GError* error = nullptr;
    Parsed out;
    // The variable arguments are triples of name, GType and destination, closed by a nullptr;
    // dropping the nullptr or breaking a triple makes the call read past its arguments. The
    // strings written to the destinations belong to the caller, hence the g_free calls.
    out.ok = gupnp_last_change_parser_parse_last_change(parser, 0, document.c_str(), &error,
                                                         "TransportState", G_TYPE_STRING, &state,
                                                         "AVTransportURIMetaData", G_TYPE_STRING,
                                                         &metadata, nullptr);
    if (state) out.state = state;
    if (metadata) out.metadata = metadata;
    g_free(state);
    g_free(metadata);
    g_clear_error(&error);
    g_object_unref(parser);
    return out;
}

// Subscribes with curl and returns the SID, or an empty string when the answer carries none. The
// -D - option writes the response headers to standard output while the body is discarded, so the
// output searched here is headers alone.
std::string subscribe(const std::string& url, const std::string& callback) {
    const auto result = testing::run_command({"curl", "-s", "-S", "--max-time", "10", "-D", "-",
                                              "-o", "/dev/null", "-X", "SUBSCRIBE", "-H",
                                              "CALLBACK: <" + callback + ">", "-H", "NT: upnp:event",
                                              "-H", "TIMEOUT: Second-300", url});
    const auto at = result.output.find("SID: ");
    if (at == std::string::npos) return {};
    // Header lines end in CRLF, so the search stops at whichever of the two comes first and the
    // SID carries no stray carriage return into later requests.
    const auto end = result.output.find_first_of("\r\n", at);
    return result.output.substr(at + 5, end - at - 5);
}

int unsubscribe(const std::string& url, const std::string& sid) {
    const auto result =
        testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X",
                              "UNSUBSCRIBE", "-H", "SID: " + sid, url});
    return testing::curl_status(result.output);
}

// Starts a sink and returns once it has printed ready, so a NOTIFY sent right after a subscription
// finds it listening. The prefix goes in front of the interpreter, which lets a caller run the
// sink inside another namespace. Python's -u option turns off output buffering; with buffering,
// lines would reach the test late. A sink that does not start throws.
std::unique_ptr<Process> start_sink(const std::string& address, std::uint16_t port,
                                    const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& arg : {std::string(testing::debian_python3()), std::string("-u"),
                                   testing::peer_script("notify_sink.py"), address,
                                   std::to_string(port)}) {
        argv.push_back(arg);
    }
    auto sink = std::make_unique<Process>(ProcessOptions{argv, {}, {}, "sink"});
    if (!sink->wait_for_line("ready")) throw std::runtime_error("sink did not start");
    return sink;
}

// The renderer's own record of the messages it sent: SID and SEQ to the
// time each send began.
class SendLog {
public:
    void add(const std::string& sid, std::uint32_t seq, std::chrono::steady_clock::time_point at) {
        std::lock_guard lock(mutex_);
        // SEQ is stored as text to match what a sink prints. A second send under the same SID and
        // SEQ replaces the earlier time.
        sent_[{sid, std::to_string(seq)}] = at;
    }
    std::optional<std::chrono::steady_clock::time_point> at(const std::string& sid,
                                                            const std::string& seq) const {
        std::lock_guard lock(mutex_);
        const auto found = sent_.find({sid, seq});
        if (found == sent_.end()) return std::nullopt;
        return found->second;
    }

private:
    // Guards sent_, which the renderer's callback fills while the test reads it; mutable so that
    // the const lookup can lock it.
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> sent_;
};

TEST(DlnaEvents, SubscribersFollowLastChange) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, testing::run_in_new_netns([] {
        // Declared before the renderer because the callback keeps a reference to it: locals are
        // destroyed in reverse order, so the log outlives the renderer even when an assertion
        // leaves early.
        SendLog sent;
        DlnaBackendOptions options{"lo"};
        options.on_event_sent = [&sent](const std::string& sid, std::uint32_t seq,
                                        std::chrono::steady_clock::time_point at) {
            sent.add(sid, seq, at);
        };
        auto renderer = make_dlna_backend(options);
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        SoapClient soap(port);
        const std::uint16_t sink_port = testing::free_tcp_port();
        auto sink = start_sink("127.0.0.1", sink_port);
        const std::string event_url = soap.url("/AVTransport/event");
        const std::string sid = subscribe(event_url, "http://127.0.0.1:" + std::to_string(sink_port) + "/");
        ASSERT_FALSE(sid.empty());

        // The initial event: every variable but the position ones.
        ASSERT_TRUE(testing::wait_until([&] { return !notifies(*sink).empty(); }, 5s));
        const Notify first = notifies(*sink).front();
        EXPECT_EQ("0", first.seq);
        EXPECT_EQ(sid, first.sid);
        EXPECT_EQ("NO_MEDIA_PRESENT", value_in(first.last_change, "TransportState"));
        EXPECT_EQ("Play,Pause,Stop,Seek", value_in(first.last_change, "CurrentTransportActions"));
        EXPECT_EQ("NORMAL", value_in(first.last_change, "CurrentPlayMode"));
        // An empty string means that the variable is present without a value. A missing variable
        // would give nullopt and fail the comparison.
        EXPECT_EQ("", value_in(first.last_change, "AVTransportURI"));
        EXPECT_NE(std::string::npos,
                  first.last_change.find("<Event xmlns=\"urn:schemas-upnp-org:metadata-1-0/AVT/\">"
                                         "<InstanceID val=\"0\">"));

        // Metadata with every character XML cares about survives both escapes.
        const std::string metadata =
            "<DIDL-Lite><item><dc:title>Tom & Jerry's \"<Best>\"</dc:title></item></DIDL-Lite>";
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI",
                                 {{"InstanceID", "0"}, {"CurrentURI", "http://127.0.0.1/a.mp4?x=1&y=2"},
                                  {"CurrentURIMetaData", metadata}})
                           .http);
        std::optional<Notify> changed;
        ASSERT_TRUE(testing::wait_until([&] {
            for (const Notify& n : notifies(*sink)) {
                // The match is copied, since n lives in a temporary vector that is gone after the
                // loop. The loop runs on, so the latest matching event is the one kept.
                if (value_in(n.last_change, "AVTransportURIMetaData") == metadata) changed = n;
            }
            return changed.has_value();
        }, 5s)) << sink->output();
        EXPECT_EQ("STOPPED", value_in(changed->last_change, "TransportState"));
        EXPECT_EQ("http://127.0.0.1/a.mp4?x=1&y=2", value_in(changed->last_change, "AVTransportURI"));
        const Parsed parsed = parse_with_gupnp_av(changed->last_change);
        EXPECT_TRUE(parsed.ok);
        EXPECT_EQ("STOPPED", parsed.state);
        EXPECT_EQ(metadata, parsed.metadata);

        // Ten reports within 100 ms: events at least 200 ms apart, ending
        // with the last values.
        const std::size_t before = notifies(*sink).size();
        for (int i = 1; i <= 10; ++i) {
            // Odd reports say playing and even ones paused, so the tenth and last is paused. That
            // is why the final state checked below is PAUSED_PLAYBACK.
            renderer->update(1, i % 2 ? "playing" : "paused", i * 1000, 60000, 100);
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(1s);
        const auto all = notifies(*sink);
        ASSERT_GT(all.size(), before);
        for (std::size_t i = before; i < all.size(); ++i) {
            // Measured when the renderer sent each one, so a late delivery
            // cannot bring two nearer; without the moderation they would be
            // about 10 ms apart.
            const auto previous = sent.at(all[i - 1].sid, all[i - 1].seq);
            const auto current = sent.at(all[i].sid, all[i].seq);
            ASSERT_TRUE(previous && current) << i;
            EXPECT_GE(*current - *previous, 200ms) << i;
        }
        // The reports span roughly 100 ms, so events 200 ms apart need about two messages. Four
        // leaves room for a slow machine and is still well below the ten that unmoderated reports
        // would cause.
        EXPECT_LE(all.size() - before, 4u);
        std::string last_state;
        for (std::size_t i = before; i < all.size(); ++i) {
            // An event need not carry TransportState, so the value is overwritten only when one is
            // present and the last one seen remains.
            if (const auto s = value_in(all[i].last_change, "TransportState")) last_state = *s;
        }
        EXPECT_EQ("PAUSED_PLAYBACK", last_state);

        for (const Notify& n : all) {
            for (const char* name : {"RelativeTimePosition", "AbsoluteTimePosition",
                                     "RelativeCounterPosition", "AbsoluteCounterPosition"}) {
                // The position moved in each of the ten updates, from 1000 to 10000, yet must not
                // be evented; nullopt here means that the variable is absent from the document.
                EXPECT_EQ(std::nullopt, value_in(n.last_change, name)) << n.last_change;
            }
            EXPECT_TRUE(parse_with_gupnp_av(n.last_change).ok) << n.last_change;
        }

        // RenderingControl uses its own namespace and the Master channel.
        const std::string rcs_sid = subscribe(soap.url("/RenderingControl/event"),
                                              "http://127.0.0.1:" + std::to_string(sink_port) + "/");
        ASSERT_TRUE(testing::wait_until([&] {
            for (const Notify& n : notifies(*sink)) {
                if (n.sid == rcs_sid) return true;
            }
            return false;
        }, 5s));
        for (const Notify& n : notifies(*sink)) {
            // Both subscriptions deliver to the same sink, so events are told apart by SID.
            if (n.sid != rcs_sid) continue;
            EXPECT_NE(std::string::npos, n.last_change.find("metadata-1-0/RCS/"));
            EXPECT_NE(std::string::npos, n.last_change.find("<Volume channel=\"Master\" val=\"100\"/>"));
            EXPECT_NE(std::string::npos, n.last_change.find("<Mute channel=\"Master\" val=\"0\"/>"));
        }

        // After UNSUBSCRIBE nothing more arrives.
        EXPECT_EQ(200, unsubscribe(event_url, sid));
        EXPECT_EQ(200, unsubscribe(soap.url("/RenderingControl/event"), rcs_sid));
        // Gives an event already on its way, or held back by the 200 ms spacing, time to arrive
        // before the count is taken.
        std::this_thread::sleep_for(300ms);
        const std::size_t settled = notifies(*sink).size();
        // Changes the state from paused to playing and the volume from 100 to 40, so either
        // service would have something to send if its subscription were still alive.
        renderer->update(1, "playing", 1000, 60000, 40);
        std::this_thread::sleep_for(800ms);
        EXPECT_EQ(settled, notifies(*sink).size());
        renderer->stop();
    }));
}

TEST(DlnaEvents, TheGupnpControlPointReceivesLastChange) {
    VL_REQUIRE_ROOT();
    ASSERT_EQ(0, testing::run_in_new_netns([] {
        auto renderer = make_dlna_backend(DlnaBackendOptions{"lo"});
        SoapClient soap(renderer->start("Den (DLNA)", kUuid));
        ControlPoint control("lo", true);
        ASSERT_TRUE(control.device(std::string("uuid:") + kUuid).has_value());
        // Two event records must be in before the URI is set, so the change is made while the
        // control point is already receiving events.
        ASSERT_TRUE(testing::wait_until([&] { return control.records("event").size() >= 2; }, 10s));
        ASSERT_EQ(200, soap.call("AVTransport", "SetAVTransportURI",
                                 {{"InstanceID", "0"}, {"CurrentURI", "http://127.0.0.1/b.mp4"},
                                  {"CurrentURIMetaData", ""}})
                           .http);
        EXPECT_TRUE(testing::wait_until([&] {
            for (const Json& e : control.records("event")) {
                const std::string value = e["event"]["value"];
                if (value_in(value, "AVTransportURI") == "http://127.0.0.1/b.mp4") {
                    return parse_with_gupnp_av(value).state == "STOPPED";
                }
            }
            return false;
        }, 10s)) << control.process().output();
        renderer->stop();
    }));
}

TEST(DlnaEvents, CallbacksOutsideTheSegmentGetNothing) {
    VL_REQUIRE_ROOT();
    NetnsPair pair;
    const auto in_a = [&](std::vector<std::string> argv) {
        return testing::run_command(pair.command(NetnsPair::A, argv)).status;
    };
    const auto in_b = [&](std::vector<std::string> argv) {
        return testing::run_command(pair.command(NetnsPair::B, argv)).status;
    };
    ASSERT_EQ(0, in_a({"ip", "route", "add", "default", "via", "192.0.2.2"}));
    ASSERT_EQ(0, in_b({"ip", "addr", "add", "198.51.100.7/24", "dev", pair.interface_name(NetnsPair::B)}));
    ASSERT_EQ(0, pair.run_in(NetnsPair::A, [&] {
        auto renderer = make_dlna_backend();
        const std::uint16_t port = renderer->start("Den (DLNA)", kUuid);
        const std::uint16_t sink_port = testing::free_tcp_port();
        auto inside = start_sink("192.0.2.2", sink_port, pair.command(NetnsPair::B, {}));
        // Both sinks run in namespace B on the same port and differ only in address, so a
        // difference in what they receive comes from the address.
        auto outside = start_sink("198.51.100.7", sink_port, pair.command(NetnsPair::B, {}));
        const std::string url = "http://192.0.2.1:" + std::to_string(port) + "/AVTransport/event";
        const std::string near = subscribe(url, "http://192.0.2.2:" + std::to_string(sink_port) + "/");
        const std::string far = subscribe(url, "http://198.51.100.7:" + std::to_string(sink_port) + "/");
        EXPECT_FALSE(near.empty());
        EXPECT_TRUE(testing::wait_until([&] { return !notifies(*inside).empty(); }, 5s));
        // Gives the renderer another occasion to send besides the initial event; the second of
        // waiting is five times the 200 ms spacing.
        renderer->update(0, "idle", 0, 0, 100);
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(notifies(*outside).empty()) << outside->output();
        renderer->stop();
    }));
}

}  // namespace
}  // namespace velvane
