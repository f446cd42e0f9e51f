/*
 * Drives a real application through start, stop, failed starts, destruction and restarts while its
 * neighbours are fakes, and checks what it built, tore down and handed on. Control runs from the
 * application into the fakes, which record calls, live instances and a shared call log; the tests
 * set results or errors in the fakes first and read those records afterwards. Because the records
 * are global and survive a stop, a test that loops over cases resets the fakes for each one, and a
 * test that checks an order clears the log just before the step it measures.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "receivers/airplay_receiver.hpp"
#include "tests/facade/facade_fixture.hpp"
#include "tests/fakes/airplay_receiver_double.hpp"
#include "tests/fakes/dlna_receiver_double.hpp"
#include "tests/fakes/mirror_playback_double.hpp"

namespace velvane::testing {
namespace {

namespace fs = std::filesystem;
using desktop::Application;

// Names under which the fakes keep an instance counter. The transport is absent because its count
// lives in the transport script, and live_services() adds it separately. A new service has to be
// listed here, or a leak of it would go unnoticed by the checks for zero.
const char* const kServices[] = {"MediaPublisher", "FileExchange",       "RemoteStorageTasks",
                                 "Discovery",      "PlaybackController", "DlnaAdapter",
                                 "AirPlayAdapter"};

// Sums the fakes' live instance counters, so 0 means that the transport and the listed services
// have all been destroyed. The sum does not tell which one is left; teardown_log() gives the
// names.
int live_services() {
    int live = transport_script().instances;
    for (const char* name : kServices) live += service_control(name).instances;
    return live;
}

// Destructions and cast stops, in order.
std::vector<std::string> teardown_log() {
    // Filters the shared log down to entries that contain "::~" plus the two cast stops, keeping
    // their order. Calls made during a start are dropped, so the failed-start test can compare the
    // list without clearing the log after the start.
    std::vector<std::string> picked;
    for (const auto& entry : call_log()) {
        // The owner is the text before the first colon: "Discovery::~Discovery:1" gives
        // "Discovery".
        const std::string owner = entry.substr(0, entry.find(':'));
        // The core's own parts go with the core.
        if (owner == "MediaStore" || owner == "FileReceiver" || owner == "HttpsDownload" ||
            owner == "HttpsServer") {
            continue;
        }
        if (entry.find("::~") != std::string::npos || entry == "CastReceiver::stop" ||
            entry == "CastSender::stop") {
            // Discovery entries end in an instance number, which grows with each one made. Cutting
            // it to "~Discovery" lets one expected order serve for the first and the second
            // discovery of a test.
            picked.push_back(owner == "Discovery" ? "~Discovery" : entry);
        }
    }
    return picked;
}

// Keeps the mirror double as a member so that tests can put frames into it. The AirPlay and DLNA
// doubles are created in place, as the tests steer those two through service_control() instead.
class Lifecycle : public FacadeTest {
protected:
    // A receiving facade with every receiver configured.
    std::unique_ptr<Application> make_full(bool discovery = false) {
        auto options = receiver_options();
        options.cast_receiver = cast;
        options.player = player;
        options.mirror = mirror;
        options.airplay = std::make_shared<AirPlayReceiverDouble>();
        options.dlna = std::make_shared<DlnaReceiverDouble>();
        // With true, start() makes the discovery itself, so a failure there counts as a failed
        // start. With the default, tests create it through refresh_discovery().
        options.discovery = discovery;
        return std::make_unique<Application>(1, std::move(options));
    }
    std::shared_ptr<MirrorPlaybackDouble> mirror = std::make_shared<MirrorPlaybackDouble>();
};

// A stop before the first start still reaches the cast receiver, once per call, hence 2 stops. The
// later pair of stops shows that a repeated stop after a run leaves nothing alive, and the last
// start must build a second transport rather than reuse the first.
TEST_F(Lifecycle, StartTwiceAndHarmlessStops) {
    auto app = make_receiver();
    app->stop();
    app->stop();
    EXPECT_EQ(cast->stops, 2);
    EXPECT_EQ(app->poll(), Json::array());
    const Json started = app->start();
    EXPECT_EQ(started.at("port"), 47001);
    EXPECT_EQ(started.at("device"), app->identity());
    EXPECT_EQ(started.at("dlnaPort"), 0);
    EXPECT_EQ(started.at("airplayPort"), 0);
    EXPECT_EQ(transport_script().calls.at(0).first, "listen");
    // The comparison covers the whole argument object, so a "bind" or "port" key sent without
    // being configured would fail here.
    EXPECT_EQ(transport_script().calls.at(0).second,
              Json({{"directory", (temp.path() / "data" / "identity").string()}}));
    // The mode must be exactly 0700; a single group or other permission bit on the identity
    // directory would fail the test.
    EXPECT_EQ(static_cast<unsigned>(fs::status(temp.path() / "data" / "identity").permissions()),
              0700u);
    EXPECT_EQ(outcome_of([&] { app->start(); }), "ALREADY_STARTED: Application is already started");
    app->stop();
    app->stop();
    EXPECT_EQ(live_services(), 0);
    EXPECT_EQ(app->status(), Json({{"phase", "stopped"}, {"port", 0}}));
    app->start();
    EXPECT_EQ(transport_script().constructed, 2);
}

TEST_F(Lifecycle, BindAndPortAreSentOnlyWhenSet) {
    auto options = receiver_options();
    options.bind = "127.0.0.1";
    // Zero counts as a set port and must be passed on, so the application cannot treat 0 as "not
    // configured".
    options.port = 0;
    Application app(1, options);
    app.start();
    const Json& args = transport_script().calls.at(0).second;
    EXPECT_EQ(args.at("bind"), "127.0.0.1");
    EXPECT_EQ(args.at("port"), 0);
}

// Each row breaks one stage of the start, later stages further down, and lists the destructors
// that must then run, newest service first. A service whose constructor throws is missing from its
// own row, while one whose start throws is present, since it already existed. No row contains
// "CastReceiver::stop": undoing a failed start does not stop the cast receiver.
TEST_F(Lifecycle, FailedStartUndoesEverything) {
    struct Row {
        const char* name;
        std::function<void()> inject;
        std::vector<std::string> undo;
    };
    const Error failure("FAKE", "Injected");
    const std::vector<std::string> after_executor = {
        "PlaybackController::~PlaybackController", "RemoteStorageTasks::~RemoteStorageTasks",
        "FileExchange::~FileExchange", "MediaPublisher::~MediaPublisher",
        "ControlTransport::~ControlTransport"};
    // Puts the later services in front of the shared tail: one DLNA entry and the five of
    // after_executor give six. The first list is taken by value so that it can be extended and
    // returned.
    auto with = [](std::vector<std::string> front, const std::vector<std::string>& rest) {
        front.insert(front.end(), rest.begin(), rest.end());
        return front;
    };
    const Row rows[] = {
        {"transport construction", [&] { transport_script().construct_error = failure; }, {}},
        {"listen",
         [&] { transport_script().listen_error = failure; },
         {"ControlTransport::~ControlTransport"}},
        {"executor",
         [&] {
             service_control("PlaybackController").errors.emplace("PlaybackController", failure);
         },
         {"RemoteStorageTasks::~RemoteStorageTasks", "FileExchange::~FileExchange",
          "MediaPublisher::~MediaPublisher", "ControlTransport::~ControlTransport"}},
        {"dlna start", [&] { service_control("DlnaAdapter").errors.emplace("start", failure); },
         with({"DlnaAdapter::~DlnaAdapter"}, after_executor)},
        {"airplay start",
         [&] { service_control("AirPlayAdapter").errors.emplace("start", failure); },
         with({"AirPlayAdapter::~AirPlayAdapter", "DlnaAdapter::~DlnaAdapter"}, after_executor)},
        {"discovery",
         [&] { service_control("Discovery").errors.emplace("make_discovery", failure); },
         with({"AirPlayAdapter::~AirPlayAdapter", "DlnaAdapter::~DlnaAdapter"}, after_executor)},
    };
    for (const auto& row : rows) {
        reset_fakes();
        auto app = make_full(true);
        // The failure is set after the reset, which would wipe it, and before the start that has
        // to meet it.
        row.inject();
        EXPECT_EQ(outcome_of([&] { app->start(); }), "FAKE: Injected") << row.name;
        EXPECT_EQ(teardown_log(), row.undo) << row.name;
        EXPECT_EQ(live_services(), 0) << row.name;
        EXPECT_EQ(outcome_of([&] { app->cancel_transfers(); }),
                  "NOT_STARTED: Start the application first")
            << row.name;
        EXPECT_EQ(app->poll(), Json::array()) << row.name;
        // Removes the injected failure but keeps the same application object, so the next start
        // proves that the failed one left no state that blocks a retry.
        reset_fakes();
        EXPECT_EQ(outcome_of([&] { app->start(); }), "ok") << row.name;
        app->stop();
        EXPECT_EQ(live_services(), 0) << row.name;
    }
}

// Services end in reverse dependency order with the transport last, and the cast receiver is
// stopped between the adapters and the executor. The same list is used for stop() and for plain
// destruction, so a change to one path has to be made in the other too.
TEST_F(Lifecycle, StopAndDestructionOrders) {
    service_control("DlnaAdapter").results["port"] = 8200;
    service_control("AirPlayAdapter").results["port"] = 7100;
    auto app = make_full();
    const Json started = app->start();
    EXPECT_EQ(started.at("dlnaPort"), 8200);
    EXPECT_EQ(started.at("airplayPort"), 7100);
    app->refresh_discovery();
    clear_call_log();
    app->stop();
    const std::vector<std::string> order = {"AirPlayAdapter::~AirPlayAdapter",
                                            "DlnaAdapter::~DlnaAdapter",
                                            "CastReceiver::stop",
                                            "PlaybackController::~PlaybackController",
                                            "~Discovery",
                                            "RemoteStorageTasks::~RemoteStorageTasks",
                                            "FileExchange::~FileExchange",
                                            "MediaPublisher::~MediaPublisher",
                                            "ControlTransport::~ControlTransport"};
    EXPECT_EQ(teardown_log(), order);
    EXPECT_EQ(live_services(), 0);

    // Destruction without stop releases the same, and the lock last.
    app->start();
    app->refresh_discovery();
    const auto lock = temp.path() / "data" / "application.lock";
    // Stays -1 if the transport's destructor never runs the probe, which keeps a skipped probe
    // apart from both flock results.
    int probe_in_destructor = -1;
    // "flock -n" exits with 1 when another holder has the lock and 0 when it gets it. The
    // transport is the last service to go, so 1 inside its destructor and 0 after the reset show
    // that the lock outlives the services.
    transport_script().on_destroy = [&] {
        probe_in_destructor = run_command({"flock", "-n", lock.string(), "true"}).status;
    };
    clear_call_log();
    app.reset();
    EXPECT_EQ(teardown_log(), order);
    EXPECT_EQ(probe_in_destructor, 1);
    EXPECT_EQ(run_command({"flock", "-n", lock.string(), "true"}).status, 0);
    EXPECT_EQ(live_services(), 0);
}

// Settings can arrive through set_cast_settings() before the start or through the options, and
// both ways must end in the same AirPlay start configuration. The width follows from the height at
// 16:9, so 720 gives 720 * 16 / 9 = 1280. Codec 1 turns HEVC off; 0 and 2 leave it on.
TEST_F(Lifecycle, AirPlayConfigurationFromCastSettings) {
    struct Row {
        std::uint32_t height, fps, codec;
        bool before_start;
        Json expected;
    };
    const Row rows[] = {
        {1080, 30, 0, false, {{"width", 1920}, {"height", 1080}, {"maxFps", 30}, {"hevc", true}}},
        {720, 60, 1, false, {{"width", 1280}, {"height", 720}, {"maxFps", 60}, {"hevc", false}}},
        {1080, 60, 2, true, {{"width", 1920}, {"height", 1080}, {"maxFps", 60}, {"hevc", true}}},
        {720, 30, 1, true, {{"width", 1280}, {"height", 720}, {"maxFps", 30}, {"hevc", false}}},
    };
    for (const auto& row : rows) {
        reset_fakes();
        desktop::CastSettings settings;
        settings.height = row.height;
        settings.fps = row.fps;
        settings.codec = row.codec;
        auto app = make_full();
        if (row.before_start) {
            app->set_cast_settings(settings);
            // No adapter exists before the start, so the settings are only stored and no apply
            // call may be recorded.
            EXPECT_TRUE(service_control("AirPlayAdapter").calls_of("apply_settings").empty());
        } else {
            // The first application is destroyed before another is built on the same data
            // directory.
            app.reset();
            auto options = receiver_options();
            options.player = player;
            options.mirror = mirror;
            options.airplay = std::make_shared<AirPlayReceiverDouble>();
            options.cast = settings;
            app = std::make_unique<Application>(1, std::move(options));
        }
        app->start();
        Json config = service_control("AirPlayAdapter").calls_of("start").at(0);
        EXPECT_EQ(config.at("name"), "Desk");
        EXPECT_EQ(config.at("deviceId"), app->identity().at("deviceId"));
        EXPECT_EQ(config.at("directory"), (temp.path() / "data").string());
        for (const auto& [key, value] : row.expected.items()) {
            EXPECT_EQ(config.at(key), value) << key << " " << row.height << "/" << row.codec;
        }
        app->stop();
    }
}

// A rename after the start reaches the DLNA renderer and the AirPlay
// services (each announces itself again); an unchanged name, or a rename
// before the start, does not touch them.
TEST_F(Lifecycle, RenameReachesTheDlnaAndAirPlayAdapters) {
    auto app = make_full();
    app->rename("Before start");
    EXPECT_TRUE(service_control("DlnaAdapter").calls_of("rename").empty());
    app->start();
    const std::string id = app->identity().at("deviceId").get<std::string>();
    app->rename("Kitchen");
    // Comparing the whole list also proves that the rename before the start was not replayed
    // later. DLNA gets the device id along with the name, AirPlay the name alone.
    EXPECT_EQ(service_control("DlnaAdapter").calls_of("rename"),
              (std::vector<Json>{Json{{"name", "Kitchen"}, {"id", id}}}));
    EXPECT_EQ(service_control("AirPlayAdapter").calls_of("rename"),
              (std::vector<Json>{Json{{"name", "Kitchen"}}}));
    app->rename("Kitchen");
    EXPECT_EQ(service_control("DlnaAdapter").calls_of("rename").size(), 1u);
    EXPECT_EQ(service_control("AirPlayAdapter").calls_of("rename").size(), 1u);
    app->stop();
}

TEST_F(Lifecycle, CastSettingsRules) {
    auto app = make_full();
    app->start();
    desktop::CastSettings settings;
    settings.height = 720;
    app->set_cast_settings(settings);
    EXPECT_EQ(service_control("AirPlayAdapter").calls_of("apply_settings").back().at("height"),
              720);
    desktop::CastSettings invalid;
    invalid.fps = 59;
    // The text has no "CODE: " prefix, so the exception is a plain standard one and not an Error.
    EXPECT_EQ(outcome_of([&] { app->set_cast_settings(invalid); }),
              "Invalid or unsupported screen cast settings");
    // Still one call, the valid one: the rejected settings were turned down before they reached
    // the adapter.
    EXPECT_EQ(service_control("AirPlayAdapter").calls_of("apply_settings").size(), 1u);
    // The stored settings are still the 720 ones: a new start uses them.
    app->stop();
    app->start();
    EXPECT_EQ(service_control("AirPlayAdapter").calls_of("start").back().at("height"), 720);

    auto options = receiver_options();
    // The receiver is still running on "data", so the sender gets a directory of its own.
    options.directory = temp.path() / "sender";
    Application sender(0, options);
    EXPECT_EQ(outcome_of([&] { sender.set_cast_settings(settings); }),
              "WRONG_ROLE: Receive settings require a receiver");
}

TEST_F(Lifecycle, ReceiveDirectory) {
    auto app = make_receiver();
    const auto file = temp.path() / "file";
    write_file(file, "x");
    const std::string invalid = "INVALID_ARGUMENT: Invalid receive directory";
    EXPECT_EQ(outcome_of([&] { app->set_receive_directory(file); }), invalid);
    EXPECT_EQ(outcome_of([&] { app->set_receive_directory(temp.path() / "missing"); }), invalid);
    fs::create_directories(temp.path() / "recv" / "one");
    fs::create_directories(temp.path() / "recv" / "two");
    const auto previous = fs::current_path();
    fs::current_path(temp.path() / "recv");
    app->set_receive_directory("one");
    // The working directory is restored before the start, so the expected absolute path can come
    // out only if "one" was resolved when it was set and not when it was used.
    fs::current_path(previous);
    app->start();
    EXPECT_EQ(service_control("FileExchange").calls_of("FileExchange").at(0).at("receiveDirectory"),
              (temp.path() / "recv" / "one").string());
    app->set_receive_directory(temp.path() / "recv" / "two");
    // Index 0 is this call: the earlier choice, made before the start, reached the file exchange
    // through its constructor.
    EXPECT_EQ(service_control("FileExchange").calls_of("set_receive_directory").at(0),
              (temp.path() / "recv" / "two").string());
    service_control("FileExchange")
        .errors.emplace("set_receive_directory", Error("BUSY", "A file is being received"));
    EXPECT_EQ(outcome_of([&] { app->set_receive_directory(temp.path() / "recv" / "one"); }),
              "BUSY: A file is being received");
    // The stored folder is still "two": the next file exchange gets it.
    app->stop();
    app->start();
    EXPECT_EQ(
        service_control("FileExchange").calls_of("FileExchange").back().at("receiveDirectory"),
        (temp.path() / "recv" / "two").string());
}

// The width serves as a tag that tells which double a frame came from; a width of 0 stands for no
// frame.
CastFrame frame_of_width(std::uint32_t width) {
    CastFrame frame;
    frame.width = width;
    frame.height = 1;
    return frame;
}

// The cast receiver is the default source, with or without a start, and the mirror takes its place
// only while the AirPlay adapter reports the kind "mirror".
TEST_F(Lifecycle, TakeCastFrameSource) {
    {
        auto bare = std::make_unique<Application>(1, receiver_options());
        EXPECT_EQ(bare->take_cast_frame().width, 0u);
        bare->start();
        EXPECT_EQ(bare->take_cast_frame().width, 0u);
    }
    reset_fakes();
    auto app = make_full();
    cast->frame = frame_of_width(11);
    EXPECT_EQ(app->take_cast_frame().width, 11u);  // before start
    EXPECT_EQ(app->take_cast_frame().width, 0u);   // moved out
    app->start();
    cast->frame = frame_of_width(12);
    mirror->frame = frame_of_width(21);
    EXPECT_EQ(app->take_cast_frame().width, 12u);
    service_control("AirPlayAdapter").results["kind"] = "mirror";
    cast->frame = frame_of_width(13);
    EXPECT_EQ(app->take_cast_frame().width, 21u);
    service_control("AirPlayAdapter").results["kind"] = "media";
    // Frame 13 was set before the mirror frame was taken and is still there, so reading from the
    // mirror did not consume the cast receiver's frame.
    EXPECT_EQ(app->take_cast_frame().width, 13u);
}

// When one adapter takes over during a poll, the other is released, the cast is stopped, and the
// executor is reset and then attached again. The taker itself must not be released, which the
// exact list of steps checks for both directions.
TEST_F(Lifecycle, TakeOverCallbacks) {
    for (const std::string taker : {"DlnaAdapter", "AirPlayAdapter"}) {
        reset_fakes();
        auto app = make_full();
        app->start();
        transport_script().pushed.push_back(connected_record());
        app->poll();
        app->poll();  // the cast status is reported once
        service_control(taker).results["take_over_on_poll"] = true;
        clear_call_log();
        const Json events = app->poll();
        std::vector<std::string> steps;
        for (const auto& entry : call_log()) {
            if (entry == "AirPlayAdapter::release" || entry == "DlnaAdapter::release" ||
                entry == "CastReceiver::stop" || entry == "PlaybackController::reset" ||
                entry == "PlaybackController::attach") {
                steps.push_back(entry);
            }
        }
        const std::string other =
            taker == "DlnaAdapter" ? "AirPlayAdapter::release" : "DlnaAdapter::release";
        EXPECT_EQ(steps, (std::vector<std::string>{other, "CastReceiver::stop",
                                                   "PlaybackController::reset",
                                                   "PlaybackController::attach"}))
            << taker;
        // The attach carries the data of the link made earlier, so the control session stays tied
        // to the executor after its reset.
        EXPECT_EQ(service_control("PlaybackController").calls_of("attach").back(),
                  connected_record().at("data"));
        // The last cast status was cleared, so the same status is reported again.
        EXPECT_EQ(of_type(events, "cast.changed").size(), 1u) << taker;
    }
}

TEST_F(Lifecycle, RefreshDiscovery) {
    auto app = make_receiver();
    EXPECT_EQ(outcome_of([&] { app->refresh_discovery(); }),
              "NOT_STARTED: Start the application first");
    app->start();
    app->refresh_discovery();
    EXPECT_EQ(service_control("Discovery").calls_of("make_discovery").at(0),
              Json({{"device", app->identity()}, {"port", 47001}, {"files", false}}));
    service_control("Discovery").errors.emplace("make_discovery", Error("FAKE", "No"));
    clear_call_log();
    EXPECT_EQ(outcome_of([&] { app->refresh_discovery(); }), "FAKE: No");
    // The replacement is made before the old discovery is dropped, so when making it fails the old
    // one stays alive.
    EXPECT_EQ(call_log("Discovery::~"), std::vector<std::string>{});
    EXPECT_EQ(service_control("Discovery").instances, 1);
    service_control("Discovery").errors.clear();
    app->refresh_discovery();
    // The first entry is the failed attempt, as the log was cleared just before it. The second
    // attempt constructs instance 2 and only then destroys instance 1.
    EXPECT_EQ(call_log("Discovery::"),
              (std::vector<std::string>{"Discovery::make_discovery", "Discovery::make_discovery",
                                        "Discovery::Discovery:2", "Discovery::~Discovery:1"}));
}

}  // namespace
}  // namespace velvane::testing
