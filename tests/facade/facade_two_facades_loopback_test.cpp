// Two facades of our own over the real control transport and media service
// on 127.0.0.1, each with its own identity.
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/facade/two_facades_body.hpp"

namespace velvane::testing {
namespace {

TEST_F(TwoFacades, Loopback) {
    TransportKind kind;
    kind.install = [] {};
    kind.fingerprint = [](const std::filesystem::path& directory, const std::string&) {
        return identity_fingerprint(directory);
    };
    // The receiving transport takes a new connection only 2 s after the
    // last one it took; the sender connected well within that.
    kind.before_next_connect = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2200)); };
    kind.keeps_trust = true;
    run(kind);
}

}  // namespace
}  // namespace velvane::testing
