/*
 * Answers a sender's offer with a PeerDriver while the bridge's log is switched on and standard
 * error points at a file, then searches that file for the ICE passwords of both descriptions. The
 * log is read only after the driver is gone and standard error is restored.
 */
#include "bridge/vl_webrtc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/bridge/rtc_harness.hpp"
#include "tests/support/harness.hpp"

namespace {

using namespace velvane::testing;

std::string ice_password(const std::string& sdp) {
    const auto at = sdp.find("a=ice-pwd:");
    if (at == std::string::npos) return {};
    const auto end = sdp.find_first_of("\r\n", at);
    // The prefix is 10 characters long: a line at 0 that ends at 34 gives 24 characters from
    // position 10.
    return sdp.substr(at + 10, end - at - 10);
}

TEST(BridgeLog, NegotiationLogCarriesNoIcePasswords) {
    VL_REQUIRE_ROOT();
    RtcNetns net;
    TempDir dir;
    const auto log_path = dir / "stderr.log";
    std::string offer_text;
    run_in_b(net, [&] {
        auto sender = start_sender(net, {"--codec", "h264"});
        auto offer = sender->wait_for("offer");
        ASSERT_TRUE(offer);
        // The bridge's log goes to standard error: into a file from here on.
        const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
        const int saved = ::dup(2);
        ::dup2(log_fd, 2);
        ::setenv("VL_RTC_LOG", "1", 1);
        std::string answer;
        {
            // The driver lives in this block so that what it logs while being destroyed lands in
            // the file too.
            PeerDriver driver;
            answer = driver.answer_offer(offer->data);
            sender->send("answer", answer);
            driver.wait_event(
                [](const RtcEvent& e) { return e.type == VL_RTC_EVENT_CONNECTION && e.value == 2; });
        }
        ::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        ::close(log_fd);
        const std::string log = read_file(log_path);
        const std::string offer_pwd = ice_password(offer->data);
        const std::string answer_pwd = ice_password(answer);
        // An empty password would be found in any log, so both must be present before the searches
        // mean anything.
        ASSERT_FALSE(offer_pwd.empty());
        ASSERT_FALSE(answer_pwd.empty());
        EXPECT_NE(log.find("[vl_webrtc]"), std::string::npos) << "no log lines were written";
        EXPECT_EQ(log.find(offer_pwd), std::string::npos) << "the offer's ice-pwd was logged";
        EXPECT_EQ(log.find(answer_pwd), std::string::npos) << "the answer's ice-pwd was logged";
    });
}

}  // namespace
