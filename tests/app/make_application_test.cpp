#include "app/program.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "core/options.hpp"
#include "facade/application.hpp"
#include "tests/fakes/player_double.hpp"
#include "tests/support/harness.hpp"

namespace vlui {
namespace {

// The program's factory over the facade's stand-ins: it builds every
// receiver (nothing is started), and the cast receiver and the mirror each
// keep a copy of the cast-frame notification of their own.
TEST(MakeApplication, BuildsTheReceiversWithTheirOwnNotificationCopies) {
    velvane::testing::TempDir dir;
    auto token = std::make_shared<int>(0);
    velvane::desktop::Options options;
    options.directory = dir.path() / "data";
    options.player = std::make_shared<velvane::testing::PlayerDouble>();
    options.cast_frame_ready = [token] { ++*token; };
    std::unique_ptr<velvane::desktop::Application> application =
        makeApplication(std::move(options));
    ASSERT_TRUE(application);
    // The test's own, the facade's options, the cast receiver's and the
    // mirror's.
    EXPECT_EQ(token.use_count(), 4);
    application.reset();
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace vlui
