/*
 * Drives the connection side of Application against a scripted transport: connecting, pairing,
 * forgetting peers, looking up discovered devices and renaming. A test puts an answer into the
 * script, makes the call, and compares the returned value and the recorded arguments exactly.
 * Connecting and its relatives need a started application, whereas a rename also works before the
 * start and then changes only the local record.
 */
#include "facade/application.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/facade/facade_fixture.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

class Connections : public FacadeTest {
protected:
    // Searches from the newest call backwards, so an earlier call of the same operation cannot
    // hide a wrong later one.
    Json last_call(const std::string& operation) {
        for (auto it = transport_script().calls.rbegin(); it != transport_script().calls.rend();
             ++it) {
            if (it->first == operation) return it->second;
        }
        // A null value differs from an empty object, so a disconnect that did not reach the
        // transport fails the comparison with Json::object().
        return Json();
    }
};

TEST_F(Connections, ForwardersSendExactArguments) {
    auto options = receiver_options();
    Application app(0, options);
    EXPECT_EQ(outcome_of([&] { app.disconnect(); }), "NOT_STARTED: Start the application first");
    app.start();
    transport_script().results["connect"] = Json{{"connectionId", "conn-9"}};
    EXPECT_EQ(app.connect({"peer-2", "127.0.0.5", 4100}, 5000), "conn-9");
    // The comparison covers the whole object: a direct connect carries no autoPair key, unlike
    // connect_device below.
    EXPECT_EQ(
        last_call("connect"),
        Json({{"peerId", "peer-2"}, {"host", "127.0.0.5"}, {"port", 4100}, {"timeoutMs", 5000}}));
    app.confirm_pairing("conn-9", true);
    EXPECT_EQ(last_call("confirm"), Json({{"connectionId", "conn-9"}, {"accept", true}}));
    app.disconnect();
    EXPECT_EQ(last_call("disconnect"), Json::object());
    transport_script().results["peers"] = Json::array({"peer-2", "peer-3"});
    EXPECT_EQ(app.peers(), Json::array({"peer-2", "peer-3"}));
    app.forget_peer("peer-3");
    EXPECT_EQ(last_call("forget"), Json({{"peerId", "peer-3"}}));
    transport_script().errors.emplace("forget",
                                      Error("INVALID_STATE", "Disconnect before removing trust"));
    EXPECT_EQ(outcome_of([&] { app.forget_peer("peer-3"); }),
              "INVALID_STATE: Disconnect before removing trust");
    // A numeric id cannot be read as a string, and the JSON type error reaches the caller as it
    // is.
    transport_script().results["connect"] = Json{{"connectionId", 5}};
    EXPECT_THROW(app.connect({"peer-2", "127.0.0.5", 4100}, 5000), Json::type_error);
}

TEST_F(Connections, ConnectDevice) {
    auto options = receiver_options();
    Application app(0, options);
    app.start();
    EXPECT_EQ(outcome_of([&] { app.connect_device("dev-1", 5000, true); }),
              "DEVICE_OFFLINE: Device is not currently reachable");
    // Before discovery runs the list is an empty array, not null.
    EXPECT_EQ(app.devices(), Json::array());
    app.refresh_discovery();
    const Json listed = Json::array({{{"deviceId", "dev-0"},
                                      {"name", "A"},
                                      {"host", "127.0.0.3"},
                                      {"port", 4000},
                                      {"role", "dst"}},
                                     {{"deviceId", "dev-1"},
                                      {"name", "B"},
                                      {"host", "127.0.0.4"},
                                      {"port", 4001},
                                      {"role", "dst"}}});
    service_control("Discovery").results["devices"] = listed;
    EXPECT_EQ(app.devices(), listed);
    EXPECT_EQ(outcome_of([&] { app.connect_device("dev-7", 5000, true); }),
              "DEVICE_OFFLINE: Device is not currently reachable");
    // Neither refused lookup may have reached the transport.
    EXPECT_EQ(transport_calls("connect"), 0);
    transport_script().results["connect"] = Json{{"connectionId", "conn-1"}};
    EXPECT_EQ(app.connect_device("dev-1", 4000, false), "conn-1");
    // Host and port 4001 come from the listed device, while the timeout of 4000 and the pairing
    // choice come from the caller.
    EXPECT_EQ(last_call("connect"), Json({{"peerId", "dev-1"},
                                          {"host", "127.0.0.4"},
                                          {"port", 4001},
                                          {"timeoutMs", 4000},
                                          {"autoPair", false}}));
}

TEST_F(Connections, RenameBeforeStartAndRefusals) {
    Application app(1, receiver_options());
    const auto record = temp.path() / "data" / "device.json";
    app.rename("Living room");
    EXPECT_EQ(Json::parse(read_file(record)).at("name"), "Living room");
    EXPECT_EQ(app.identity().at("name"), "Living room");
    EXPECT_EQ(transport_calls("rename"), 0);

    // Renaming to the current name must not write the record. Replacing the file would normally
    // change its inode and writing in place its modification time, so both are compared, down to
    // the nanosecond.
    struct stat before {};
    ASSERT_EQ(::stat(record.c_str(), &before), 0);
    app.rename("Living room");
    struct stat after {};
    ASSERT_EQ(::stat(record.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    EXPECT_EQ(outcome_of([&] { app.rename(""); }), "INVALID_ARGUMENT: Invalid string: name");
    // 251 characters are refused and 250 are accepted at the end of the test.
    EXPECT_EQ(outcome_of([&] { app.rename(std::string(251, 'n')); }),
              "INVALID_ARGUMENT: Invalid string: name");
    // The explicit length keeps the NUL in the name; without it the string would be just "a".
    EXPECT_EQ(outcome_of([&] { app.rename(std::string("a\0b", 3)); }),
              "INVALID_ARGUMENT: Invalid string: name");
    // The refused names must have changed neither the identity in memory nor the file.
    EXPECT_EQ(app.identity().at("name"), "Living room");
    EXPECT_EQ(Json::parse(read_file(record)).at("name"), "Living room");
    app.rename(std::string(250, 'n'));
    EXPECT_EQ(app.identity().at("name"), std::string(250, 'n'));
}

TEST_F(Connections, RenameAfterStart) {
    Application app(1, receiver_options());
    app.start();
    app.refresh_discovery();
    clear_call_log();
    app.rename("Kitchen");
    // The second discovery is constructed before the first is destroyed, so a replacement exists
    // before the old one goes.
    EXPECT_EQ(call_log("Discovery::"),
              (std::vector<std::string>{"Discovery::make_discovery", "Discovery::Discovery:2",
                                        "Discovery::~Discovery:1"}));
    EXPECT_EQ(
        service_control("Discovery").calls_of("make_discovery").back().at("device").at("name"),
        "Kitchen");
    EXPECT_EQ(last_call("rename"), Json({{"name", "Kitchen"}}));
    clear_call_log();
    // The same name again must neither rebuild discovery nor call the transport, whose count stays
    // at 1.
    app.rename("Kitchen");
    EXPECT_TRUE(call_log("Discovery::").empty());
    EXPECT_EQ(transport_calls("rename"), 1);

    // A sender on the cast channel only browses: its discovery stays.
    auto options = receiver_options();
    // A directory of its own keeps the sender from picking up the receiver's device record.
    options.directory = temp.path() / "sender";
    Application sender(0, options);
    sender.start();
    sender.refresh_discovery();
    clear_call_log();
    sender.rename("Laptop");
    EXPECT_TRUE(call_log("Discovery::").empty());
    EXPECT_EQ(last_call("rename"), Json({{"name", "Laptop"}}));
}

}  // namespace
}  // namespace velvane::testing
