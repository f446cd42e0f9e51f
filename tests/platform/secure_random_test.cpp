#include "platform/secure_random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <vector>

namespace velvane::platform {
namespace {

TEST(SecureRandom, FillsLargeBuffersWhileSignalsArrive) {
    // A handler without SA_RESTART makes getrandom return early or fail with
    // EINTR; the layer must still fill every byte.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    const pthread_t target = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            ::pthread_kill(target, SIGUSR1);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 50; ++round) {
        std::vector<unsigned char> buffer(1 << 16, 0);
        ASSERT_TRUE(fill_secure_random(buffer.data(), buffer.size()));
        // The last 256 bytes are all zero with probability 2^-2048.
        bool any = false;
        for (std::size_t i = buffer.size() - 256; i < buffer.size(); ++i) any |= buffer[i] != 0;
        EXPECT_TRUE(any);
    }
    done = true;
    pester.join();
    ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace velvane::platform
