#include "facade/core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane {
namespace {

TEST(CoreConcurrency, ParallelReceiveAndPoll) {
    testing::reset_fakes();
    Core core(testing::config("dst"));
    testing::ok(core, "session.attach", {{"peerId", "peer"}, {"sessionId", "S"}});
    testing::ok(core, "events.poll");

    constexpr int kThreads = 8;
    constexpr int kPerThread = 120;
    std::mutex seen_mutex;
    std::map<std::string, int> drained;  // request id -> times drained
    std::atomic<int> accepted{0};
    std::atomic<bool> oversized{false};

    auto take = [&](const Json& events) {
        if (events.size() > 64) oversized = true;
        std::lock_guard lock(seen_mutex);
        for (const auto& event : events) {
            ++drained[event.at("data").at("requestId").get<std::string>()];
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const Json packet{{"version", 1},
                                  {"sessionId", "S"},
                                  {"requestId", std::to_string(t) + "-" + std::to_string(i)},
                                  {"type", "SEEK"},
                                  {"payload", {{"positionMs", i}}}};
                const std::string text =
                    testing::request_text("session.receive", {{"packet", packet}});
                for (;;) {
                    const Json response = Json::parse(core.handle(text));
                    if (response.at("ok").get<bool>()) {
                        if (response.at("data").at("accepted").get<bool>()) ++accepted;
                        break;
                    }
                    // A full queue is the only refusal expected here.
                    if (response.at("error").at("code") != "EVENT_QUEUE_FULL") {
                        ADD_FAILURE() << response.dump();
                        return;
                    }
                    take(testing::ok(core, "events.poll", {{"limit", 64}}));
                }
                if (i % 50 == 49) take(testing::ok(core, "events.poll", {{"limit", 64}}));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (Json batch; !(batch = testing::ok(core, "events.poll", {{"limit", 64}})).empty();) {
        take(batch);
    }
    EXPECT_FALSE(oversized);
    EXPECT_EQ(accepted, kThreads * kPerThread);
    EXPECT_EQ(drained.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& [id, count] : drained) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace velvane
