/*
 * Several threads feed SEEK packets to one Core as request texts and empty its event queue
 * themselves whenever it is full. The main thread joins them, drains the rest and checks that no
 * record was lost, doubled, damaged or moved out of its sender's order. The shared maps are
 * guarded by seen_mutex while threads run, and the counters are atomic. The final checks read the
 * maps without a lock, so they have to stay after the joins.
 */
#include "facade/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
    // Takes the attach event out of the queue, so that take() meets only packet records, whose
    // requestId it reads.
    testing::ok(core, "events.poll");

    // 8 * 120 = 960 packets are far more than the 256 records the queue holds, so sending cannot
    // finish without polls in between.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 120;
    std::mutex seen_mutex;
    std::map<std::string, int> drained;  // request id -> times drained
    std::atomic<int> accepted{0};
    std::atomic<bool> oversized{false};

    // Per sending thread, the packet numbers in the order they were drained.
    std::map<std::string, std::vector<int>> order;
    std::atomic<int> mangled{0};
    // A poll and the bookkeeping of its batch go together under poll_mutex,
    // so the order recorded is the order the queue handed records out.
    std::mutex poll_mutex;
    auto take = [&](const Json& events) {
        if (events.size() > 64) oversized = true;
        std::lock_guard lock(seen_mutex);
        for (const auto& event : events) {
            const std::string id = event.at("data").at("requestId").get<std::string>();
            ++drained[id];
            // "3-17" splits into sender "3" and number 17. The number is also the packet's
            // positionMs, so fields mixed from two records show up as mangled.
            const auto dash = id.find('-');
            const int number = std::stoi(id.substr(dash + 1));
            order[id.substr(0, dash)].push_back(number);
            if (event.at("type") != "control.request" ||
                event.at("data").at("payload").at("positionMs") != number) {
                ++mangled;
            }
        }
    };

    auto poll_once = [&] {
        // Lock order is poll_mutex, then seen_mutex inside take().
        std::lock_guard lock(poll_mutex);
        take(testing::ok(core, "events.poll", {{"limit", 64}}));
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
                // The same text is sent again after a refusal. A refused packet is not remembered
                // as seen, so the retry still counts as new.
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
                    // The sender makes room itself. If all senders merely waited on a full queue,
                    // none would ever get on.
                    poll_once();
                }
                // At i = 49 and 99 a poll also runs when the queue is not full, so polls and
                // receives overlap more often.
                if (i % 50 == 49) poll_once();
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
    // Every record arrives whole, and one sender's records in its order.
    EXPECT_EQ(mangled, 0);
    EXPECT_EQ(order.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [thread, numbers] : order) {
        // is_sorted lets equal neighbours pass; the count check above catches duplicates.
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "thread " << thread;
    }
}

}  // namespace
}  // namespace velvane
