#pragma once
// Shared helpers of the facade tests: a fresh data directory per test, the
// fakes reset, transport records as the control link queues them, command
// bodies as a sender writes them, and the outcome of a call as text.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "facade/application.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "tests/fakes/cast_receiver_double.hpp"
#include "tests/fakes/cast_sender_double.hpp"
#include "tests/fakes/facade_fakes.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/fakes/player_double.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

inline const std::string kFingerprint(64, 'f');

// "CODE: message" of an Error, what() of another exception, "ok" otherwise.
template <class F>
std::string outcome_of(F&& f) {
    try {
        f();
        return "ok";
    } catch (const Error& error) {
        return error.code() + ": " + error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
}

inline Json connected_record(const std::string& connection_id = "c1",
                             const std::string& session_id = "s1",
                             const std::string& peer_id = "peer-1") {
    return Json{{"type", "transport.connected"},
                {"data",
                 {{"connectionId", connection_id},
                  {"peerId", peer_id},
                  {"name", "Phone"},
                  {"sessionId", session_id},
                  {"fingerprint", kFingerprint},
                  {"localHost", "127.0.0.1"},
                  {"remoteHost", "127.0.0.2"}}}};
}

inline Json disconnected_record(const std::string& connection_id = "c1",
                                const std::string& session_id = "s1",
                                const std::string& reason = "DISCONNECTED") {
    return Json{{"type", "transport.disconnected"},
                {"data",
                 {{"connectionId", connection_id},
                  {"peerId", "peer-1"},
                  {"sessionId", session_id},
                  {"reason", reason}}}};
}

inline Json message_record(const Json& body, const std::string& connection_id = "c1",
                           const std::string& session_id = "s1") {
    return Json{
        {"type", "transport.message"},
        {"data", {{"connectionId", connection_id}, {"sessionId", session_id}, {"body", body}}}};
}

inline Json command_packet(const std::string& type, const Json& payload,
                           const std::string& request_id, const std::string& session_id = "s1") {
    return Json{{"version", 1},
                {"sessionId", session_id},
                {"requestId", request_id},
                {"type", type},
                {"payload", payload}};
}

inline Json command_body(const Json& packet) {
    return Json{{"kind", "command"}, {"packet", packet}};
}

// The bodies sent through "transport.send", in order.
inline std::vector<Json> sent_bodies() {
    std::vector<Json> bodies;
    for (const auto& [op, args] : transport_script().calls) {
        if (op == "send") bodies.push_back(args.at("body"));
    }
    return bodies;
}

inline int transport_calls(const std::string& operation) {
    int count = 0;
    for (const auto& call : transport_script().calls) count += call.first == operation;
    return count;
}

// Records of one type in a poll result.
inline std::vector<Json> of_type(const Json& events, const std::string& type) {
    std::vector<Json> matching;
    for (const auto& event : events) {
        if (event.at("type") == type) matching.push_back(event);
    }
    return matching;
}

class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fakes();
        transport_script().listen_port = 47001;
    }

    desktop::Options receiver_options() {
        desktop::Options options;
        options.directory = temp.path() / "data";
        options.name = "Desk";
        return options;
    }

    // A receiving facade with a cast receiver, a player (hence an executor)
    // and a recording web-page handler.
    std::unique_ptr<desktop::Application> make_receiver(bool with_player = true) {
        auto options = receiver_options();
        options.cast_receiver = cast;
        if (with_player) options.player = player;
        options.open_url = [this](const std::string& url) {
            opened.push_back(url);
            return open_answer;
        };
        return std::make_unique<desktop::Application>(1, std::move(options));
    }

    // Starts the facade and makes "c1"/"s1" the current link.
    void connect(desktop::Application& app) {
        transport_script().pushed.push_back(connected_record());
        app.poll();
    }

    TempDir temp;
    std::shared_ptr<CastReceiverDouble> cast = std::make_shared<CastReceiverDouble>();
    std::shared_ptr<PlayerDouble> player = std::make_shared<PlayerDouble>();
    std::vector<std::string> opened;
    bool open_answer = true;
};

// A started sending facade with a recording capture back-end, linked as
// "c1"/"s1", with the transport calls of the start-up cleared.
class SendingFacadeTest : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        auto options = receiver_options();
        options.capture = capture;
        app = std::make_unique<desktop::Application>(0, std::move(options));
        app->start();
        connect(*app);
        transport_script().calls.clear();
    }

    std::shared_ptr<CastSenderDouble> capture = std::make_shared<CastSenderDouble>();
    std::unique_ptr<desktop::Application> app;
};

}  // namespace velvane::testing
