// The leak suppressions name stacks inside GLib, GStreamer, x265 and talloc
// that leak by themselves, never whole libraries: what our code forgets
// through them is still reported. The helper uses each library cleanly (a
// GStreamer element made and unreffed, an x265 encoder opened and closed, an
// SMB context made and freed), which must stay silent, and then forgets one
// thing; it runs with the test tree's LSAN_OPTIONS as ctest sets them.
// (An x265 encoder left open keeps its worker threads, which keep it
// reachable, and GObjects come from GLib's slices: neither is a case here.)
#include <gtest/gtest.h>

#include <string>

#include "tests/support/harness.hpp"

namespace velvane::testing {
namespace {

TEST(LeakSuppressions, ReportWhatOurCodeForgetsThroughTheLibraries) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs LeakSanitizer (the sanitizer tree)";
#else
    const struct {
        const char* mode;
        const char* frame;  // a frame of the reported stack; empty: nothing reported
    } cases[] = {
        {"clean", ""},
        {"g_malloc", "g_malloc"},
        {"g_strdup", "g_strdup"},
        {"smbc_context", "smbc_new_context"},
    };
    for (const auto& c : cases) {
        const auto run = run_command({VL_SANITIZER_LEAK_HELPER, c.mode});
        const bool reported = run.output.find("ERROR: LeakSanitizer") != std::string::npos;
        EXPECT_NE(run.output.find(std::string("done ") + c.mode), std::string::npos)
            << c.mode << ":\n" << run.output;
        if (*c.frame == '\0') {
            EXPECT_EQ(run.status, 0) << c.mode << ":\n" << run.output;
            EXPECT_FALSE(reported) << c.mode << ":\n" << run.output;
            continue;
        }
        EXPECT_NE(run.status, 0) << c.mode << ":\n" << run.output;
        EXPECT_TRUE(reported) << c.mode << ":\n" << run.output;
        // The reported stack runs through the library call and the helper.
        EXPECT_NE(run.output.find(std::string(" in ") + c.frame), std::string::npos)
            << c.mode << ":\n" << run.output;
        EXPECT_NE(run.output.find("sanitizer_leak_helper.cpp"), std::string::npos)
            << c.mode << ":\n" << run.output;
    }
#endif
}

}  // namespace
}  // namespace velvane::testing
