// The facade when its neighbours fail: a step of the link-ended handling,
// a follow-up of an acknowledgement or a service's stop that throws must
// not leave the ended session open, complete a command twice or leave
// services running.
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/test_clock.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

bool logged(const std::string& entry) {
    const auto log = call_log();
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// "control.completed" records of one request over several polls.
int completions(const std::vector<Json>& polls, const std::string& request_id) {
    int count = 0;
    for (const auto& events : polls) {
        for (const auto& event : of_type(events, "control.completed")) {
            count += event.at("data").at("requestId") == request_id;
        }
    }
    return count;
}

class FailurePaths : public FacadeTest {};

// One neighbour throws at one step of the link-ended handling; every other
// step still runs, "session.close" revokes the session's grants and the
// facade forgets the session.
TEST_F(FailurePaths, LinkEndedRunsEveryStep) {
    struct Row {
        const char* name;
        std::function<void(CastReceiverDouble&)> fail;
    };
    const std::vector<Row> rows = {
        {"cast receiver stop",
         [](CastReceiverDouble& cast) { cast.stop_error = Error("CAST_FAILED", "stuck"); }},
        {"executor reset",
         [](CastReceiverDouble&) {
             service_control("PlaybackController").errors.emplace("reset", Error("X", "reset"));
         }},
        {"remote tasks",
         [](CastReceiverDouble&) {
             service_control("RemoteStorageTasks")
                 .errors.emplace("cancel_all", Error("X", "cancel_all"));
         }},
        {"file exchange",
         [](CastReceiverDouble&) {
             service_control("FileExchange").std_errors.emplace("on_disconnected", "broken");
         }},
        {"media withdrawal",
         [](CastReceiverDouble&) {
             service_control("MediaPublisher").errors.emplace("unpublish_all", Error("X", "u"));
         }},
    };
    const std::vector<std::string> steps = {
        "CastReceiver::stop", "PlaybackController::reset", "RemoteStorageTasks::cancel_all",
        "FileExchange::on_disconnected", "MediaPublisher::unpublish_all",
        "MediaStore::revoke_session:s1"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        reset_fakes();
        transport_script().listen_port = 47001;
        cast = std::make_shared<CastReceiverDouble>();
        auto app = make_receiver();
        app->start();
        connect(*app);
        clear_call_log();
        row.fail(*cast);
        transport_script().pushed = {disconnected_record()};
        EXPECT_NE(outcome_of([&] { app->poll(); }), "ok");
        for (const auto& step : steps) EXPECT_TRUE(logged(step)) << step;
        EXPECT_EQ(app->status().at("session").at("attached"), false);
        cast->stop_error.reset();
        service_control("PlaybackController").errors.clear();
        app->stop();
    }
}

// A sender's pending commands complete once when the link ends, even when
// the withdrawal of its media throws, and never again afterwards.
TEST_F(FailurePaths, PendingCommandsCompleteOnceWhenTheLinkEnds) {
    ScopedTestClock clock;
    auto options = receiver_options();
    auto capture = std::make_shared<CastSenderDouble>();
    options.capture = capture;
    Application app(0, std::move(options));
    app.start();
    connect(app);
    const auto play = app.control("PLAY", Json::object());
    const auto pause = app.control("PAUSE", Json::object());
    service_control("MediaPublisher").errors.emplace("unpublish_all", Error("X", "withdrawal"));
    transport_script().pushed = {disconnected_record()};
    std::vector<Json> polls;
    EXPECT_EQ(outcome_of([&] { polls.push_back(app.poll()); }), "X: withdrawal");
    service_control("MediaPublisher").errors.clear();
    polls.push_back(app.poll());  // the kept result of the failed poll
    clock.advance(std::chrono::seconds(30));
    polls.push_back(app.poll());  // past every command's deadline
    EXPECT_EQ(completions(polls, play), 1);
    EXPECT_EQ(completions(polls, pause), 1);
    EXPECT_TRUE(logged("MediaStore::revoke_session:s1"));
}

// A refused screen cast whose capture stop throws completes once: neither
// the link that ends next nor the deadline completes it again.
TEST_F(FailurePaths, AnAckCompletesItsCommandOnce) {
    ScopedTestClock clock;
    auto options = receiver_options();
    auto capture = std::make_shared<CastSenderDouble>();
    options.capture = capture;
    Application app(0, std::move(options));
    app.start();
    connect(app);
    app.poll();
    const auto cast = app.start_screen_cast("webrtc", desktop::CastSettings{});
    capture->stop_error = Error("CAPTURE_FAILED", "stuck");
    std::vector<Json> polls;
    transport_script().pushed = {message_record(
        Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", cast}, {"ok", false}})};
    try {
        polls.push_back(app.poll());
    } catch (const std::exception&) {
        polls.push_back(app.poll());
    }
    capture->stop_error.reset();
    transport_script().pushed = {disconnected_record()};
    polls.push_back(app.poll());
    clock.advance(std::chrono::seconds(30));
    polls.push_back(app.poll());
    EXPECT_EQ(completions(polls, cast), 1);
    bool refused = false;
    for (const auto& events : polls) {
        for (const auto& event : of_type(events, "control.completed")) {
            if (event.at("data").at("requestId") == cast) {
                refused = event.at("data").at("accepted") == false &&
                          !event.at("data").contains("reason");
            }
        }
    }
    EXPECT_TRUE(refused);
}

// stop() goes on past a cast receiver or capture that throws while it
// stops: the core, the transport and every service end.
TEST_F(FailurePaths, StopStopsEveryService) {
    for (const bool sender : {false, true}) {
        SCOPED_TRACE(sender ? "sending role" : "receiving role");
        reset_fakes();
        transport_script().listen_port = 47001;
        auto capture = std::make_shared<CastSenderDouble>();
        cast = std::make_shared<CastReceiverDouble>();
        std::unique_ptr<Application> app;
        if (sender) {
            auto options = receiver_options();
            options.directory = temp.path() / "sender";
            options.capture = capture;
            app = std::make_unique<Application>(0, std::move(options));
        } else {
            app = make_receiver();
        }
        app->start();
        connect(*app);
        cast->stop_error = Error("CAST_FAILED", "stuck");
        capture->stop_error = Error("CAPTURE_FAILED", "stuck");
        EXPECT_EQ(outcome_of([&] { app->stop(); }), "ok");
        EXPECT_EQ(transport_script().instances.load(), 0);
        for (const char* service : {"MediaPublisher", "FileExchange", "RemoteStorageTasks"}) {
            EXPECT_EQ(service_control(service).instances.load(), 0) << service;
        }
        if (!sender) {
            EXPECT_EQ(service_control("PlaybackController").instances.load(), 0);
        }
        EXPECT_EQ(app->status().at("phase"), "stopped");
        // Stopped means startable again.
        cast->stop_error.reset();
        capture->stop_error.reset();
        EXPECT_EQ(outcome_of([&] { app->start(); }), "ok");
        app->stop();
    }
}

}  // namespace
}  // namespace velvane::testing
