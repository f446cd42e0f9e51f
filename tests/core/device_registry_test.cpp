/*
 * Checks how device records are stored, expire, are ordered and are refused. Some tests go through
 * Core commands, one of them with a test clock moved by hand; the others call DeviceRegistry
 * directly and pass the time in, so no test has to wait. The helper error_of turns the result of
 * an upsert into one string to compare.
 */
#include "core/device_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/fakes/test_clock.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using testing::ok;
using testing::outcome;

Json device(const std::string& id, int ttl = 10) {
    return Json{{"deviceId", id}, {"name", "Device " + id}, {"host", "192.0.2.7"},
                {"role", "src"},  {"port", 4000},           {"ttlSeconds", ttl}};
}

// Gives "ok" or "CODE: message", so code and text are checked in one comparison. Exceptions other
// than Error pass through and fail the test.
std::string error_of(DeviceRegistry& registry, const Json& args, SteadyTime now) {
    try {
        registry.upsert(args, now);
        return "ok";
    } catch (const Error& error) {
        return error.code() + ": " + error.what();
    }
}

TEST(DeviceRegistry, RecordLivesExactlyItsLifetime) {
    testing::reset_fakes();
    testing::ScopedTestClock clock;
    Core core(testing::config("dst"));
    Json record = device("a", 10);
    // An unknown, nested member must come back unchanged in the listing.
    record["extra"] = {{"nested", true}};
    ok(core, "device.upsert", record);
    clock.advance(10s - 1ns);
    EXPECT_EQ(ok(core, "device.list"), Json::array({record}));
    // At exactly 10 s the record is gone: the lifetime includes its start but not its end.
    clock.advance(1ns);
    EXPECT_EQ(ok(core, "device.list"), Json::array());

    ok(core, "device.upsert", device("b", 10));
    // The second upsert at 6 s restarts the lifetime, moving its end from 10 s to 16 s. So the
    // record is still listed at 12 s, with its new name, and gone at 16 s.
    clock.advance(6s);
    Json replaced = device("b", 10);
    replaced["name"] = "Renamed";
    ok(core, "device.upsert", replaced);
    clock.advance(6s);
    EXPECT_EQ(ok(core, "device.list"), Json::array({replaced}));
    clock.advance(4s);
    EXPECT_EQ(ok(core, "device.list"), Json::array());
}

TEST(DeviceRegistry, CapacityAndOrder) {
    DeviceRegistry registry;
    const SteadyTime start{std::chrono::hours(1)};
    // Ids added in descending order come back ascending by bytes.
    for (int i = 255; i >= 0; --i) {
        char id[8];
        std::snprintf(id, sizeof id, "d%03d", i);
        // Only d000 gets a 1 s lifetime, so exactly one place comes free later.
        registry.upsert(device(id, i == 0 ? 1 : 100), start);
    }
    const Json listed = registry.list(start);
    ASSERT_EQ(listed.size(), 256u);
    for (std::size_t i = 1; i < listed.size(); ++i) {
        EXPECT_LT(listed[i - 1].at("deviceId").get<std::string>(),
                  listed[i].at("deviceId").get<std::string>());
    }
    EXPECT_EQ(error_of(registry, device("new"), start), "LIMIT_EXCEEDED: Device registry is full");
    // Replacing a known id needs no new place, so it succeeds even when the registry is full.
    EXPECT_EQ(error_of(registry, device("d100", 50), start), "ok");
    // Once d000 has expired, the new id fits.
    EXPECT_EQ(error_of(registry, device("new"), start + 1s), "ok");
    EXPECT_EQ(registry.list(start + 1s).size(), 256u);

    // Byte order puts upper case first: "B" is 0x42, "a" 0x61 and "b" 0x62.
    DeviceRegistry bytes;
    bytes.upsert(device("b"), start);
    bytes.upsert(device("B"), start);
    bytes.upsert(device("a"), start);
    const Json order = bytes.list(start);
    EXPECT_EQ(order[0].at("deviceId"), "B");
    EXPECT_EQ(order[1].at("deviceId"), "a");
    EXPECT_EQ(order[2].at("deviceId"), "b");
}

TEST(DeviceRegistry, Messages) {
    DeviceRegistry registry;
    const SteadyTime now{std::chrono::hours(1)};
    // A null in the changes removes the member, so the "host" row tests a missing host.
    auto with = [](Json changes) {
        Json args = device("x");
        args.merge_patch(changes);
        return args;
    };
    const struct {
        Json args;
        const char* expected;
    } rows[] = {
        {with({{"role", "SRC"}}), "INVALID_ARGUMENT: Device role must be src or dst"},
        {with({{"port", 0}}), "INVALID_ARGUMENT: Device port must be nonzero"},
        {with({{"port", 65536}}), "INVALID_ARGUMENT: Integer exceeds limit: port"},
        {with({{"ttlSeconds", 0}}), "INVALID_ARGUMENT: Device TTL must be nonzero"},
        {with({{"ttlSeconds", 3601}}), "INVALID_ARGUMENT: Integer exceeds limit: ttlSeconds"},
        {with({{"host", nullptr}}), "INVALID_ARGUMENT: Expected string: host"},
        {with({{"deviceId", std::string(129, 'd')}}), "INVALID_ARGUMENT: Invalid string: deviceId"},
        {with({{"ttlSeconds", 3600}, {"role", "dst"}}), "ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(error_of(registry, row.args, now), row.expected) << row.args.dump();
    }
    // Removing an unknown id does nothing. "x" was stored by the last row, the only valid one, so
    // the registry ends up empty.
    registry.remove("never-added");
    registry.remove("x");
    EXPECT_TRUE(registry.list(now).empty());
}

TEST(DeviceRegistry, CoreRemoveOfUnknownIdSucceeds) {
    testing::reset_fakes();
    Core core(testing::config("dst"));
    EXPECT_EQ(outcome(core, "device.remove", {{"deviceId", "nobody"}}), "ok");
    EXPECT_EQ(outcome(core, "device.remove"), "INVALID_ARGUMENT: Expected string: deviceId");
}

}  // namespace
}  // namespace velvane
