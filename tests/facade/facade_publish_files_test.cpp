// Application::publish_files: the role and start checks, then the batch goes
// to the file exchange unchanged.
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include "files/file_exchange.hpp"
#include "tests/facade/facade_fixture.hpp"

namespace velvane::testing {
namespace {

using desktop::Application;

class PublishFiles : public FacadeTest {};

TEST_F(PublishFiles, SendingRoleHandsTheBatchToTheFileExchange) {
    // Role 0 is the sending side. Even so, publishing works only between start and stop: the call
    // before start and the one after stop give the same NOT_STARTED error.
    Application app(0, receiver_options());
    const std::vector<TransferSource> items{{temp.path() / "a.txt", "text/plain", true}};
    EXPECT_EQ(outcome_of([&] { app.publish_files(items); }),
              "NOT_STARTED: Start the application first");
    app.start();
    std::string batch;
    EXPECT_EQ(outcome_of([&] { batch = app.publish_files(items); }), "ok");
    EXPECT_EQ(batch, "batch");  // the stand-in's id
    const auto sends = service_control("FileExchange").calls_of("send");
    // A single entry shows that the refused call before start did not reach the file exchange.
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0], (Json{{"items", 1}}));
    app.stop();
    EXPECT_EQ(outcome_of([&] { app.publish_files(items); }),
              "NOT_STARTED: Start the application first");
}

TEST_F(PublishFiles, ReceivingRoleRefuses) {
    auto app = make_receiver();
    // Stopped or started, the receiver reports WRONG_ROLE. The role check therefore comes before
    // the start check; otherwise the first pass would report NOT_STARTED.
    for (const bool started : {false, true}) {
        if (started) app->start();
        EXPECT_EQ(outcome_of([&] { app->publish_files({}); }),
                  "WRONG_ROLE: Only senders publish files");
    }
    EXPECT_TRUE(service_control("FileExchange").calls_of("send").empty());
}

}  // namespace
}  // namespace velvane::testing
