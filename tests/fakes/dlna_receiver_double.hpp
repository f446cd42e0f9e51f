#pragma once
// A DLNA renderer double that does nothing; the adapter fake stands in for
// everything that drives it.
#include "receivers/dlna_receiver.hpp"

namespace velvane::testing {

class DlnaReceiverDouble : public DlnaReceiver {
public:
    std::uint16_t start(const std::string&, const std::string&) override { return 8000; }
    void stop() override {}
    void reset() override {}
    std::vector<DlnaCommand> take_commands() override { return {}; }
    void update(std::uint64_t, const std::string&, std::int64_t, std::int64_t, int) override {}
};

}  // namespace velvane::testing
