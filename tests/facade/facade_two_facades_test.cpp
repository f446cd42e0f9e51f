// Two facades of our own over the paired scripted transport.
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include "tests/facade/two_facades_body.hpp"
#include "tests/fakes/paired_transport.hpp"

namespace velvane::testing {
namespace {

TEST_F(TwoFacades, Scripted) {
    run({[] { transport_script().paired = true; },
         [](const std::filesystem::path&, const std::string& device_id) {
             return paired_fingerprint(device_id);
         }});
}

}  // namespace
}  // namespace velvane::testing
