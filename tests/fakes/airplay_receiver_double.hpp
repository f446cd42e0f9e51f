#pragma once
// An AirPlay receiver double that does nothing; the adapter fake stands in
// for everything that drives it.
#include "receivers/airplay_receiver.hpp"

namespace velvane::testing {

class AirPlayReceiverDouble : public AirPlayReceiver {
public:
    std::uint16_t start(const AirPlayConfig&) override { return 7000; }
    void stop() override {}
    std::vector<AirPlayEvent> take_events() override { return {}; }
    void update_status(std::uint64_t, const AirPlayPlaybackStatus&) override {}
};

}  // namespace velvane::testing
