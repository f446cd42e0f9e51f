#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/facade/facade_fixture.hpp"

namespace velvane::testing {
namespace {

class Concurrency : public FacadeTest {};

// The interface thread polls while another thread asks for the status and
// for cast frames; the facade mutex keeps them apart.
TEST_F(Concurrency, StatusAndFramesWhilePolling) {
    auto app = make_receiver();
    app->start();
    connect(*app);
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::thread other([&] {
        while (!done) {
            const Json status = app->status();
            if (status.at("session").at("attached") == true) ++snapshots;
            app->take_cast_frame();
        }
    });
    for (int i = 0; i < 200; ++i) {
        transport_script().pushed.push_back(message_record(
            command_body(command_packet("PLAY", Json::object(), "r" + std::to_string(i)))));
        app->poll();
    }
    // Let the other thread finish at least one snapshot (bounded).
    for (int i = 0; i < 1000 && snapshots == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    other.join();
    EXPECT_GT(snapshots.load(), 0);
    EXPECT_EQ(sent_bodies().size(), 200u);
}

}  // namespace
}  // namespace velvane::testing
