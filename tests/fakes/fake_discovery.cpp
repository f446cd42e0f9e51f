// Recording stand-in for discovery: each instance has a number, logged as
// "Discovery::Discovery:<n>" and "Discovery::~Discovery:<n>"; devices answers
// results["devices"] and poll the queued records. Nothing multicasts.
#include "tests/fakes/facade_fakes.hpp"
#include "transport/discovery.hpp"

namespace velvane {

struct Discovery::Impl {
    testing::ServiceControl& control = testing::service_control("Discovery");
    int id = 0;
};

Discovery::Discovery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Discovery::~Discovery() {
    testing::log_call("Discovery::~Discovery:" + std::to_string(impl_->id));
    --impl_->control.instances;
}

Json Discovery::devices() const {
    impl_->control.enter("Discovery", "devices");
    return impl_->control.result("devices", Json::array());
}

Json Discovery::poll() {
    impl_->control.enter("Discovery", "poll");
    return impl_->control.take("poll");
}

// The constructor is private; the factory it befriends is defined here for
// the stand-in, as the real discovery defines its own.
struct DiscoveryFactory {
    static std::unique_ptr<Discovery> make(std::unique_ptr<Discovery::Impl> impl) {
        return std::unique_ptr<Discovery>(new Discovery(std::move(impl)));
    }
};

std::unique_ptr<Discovery> make_discovery(const Json& device, std::uint16_t control_port,
                                          bool files_channel) {
    auto& control = testing::service_control("Discovery");
    control.enter("Discovery", "make_discovery",
                  Json{{"device", device}, {"port", control_port}, {"files", files_channel}});
    auto impl = std::make_unique<Discovery::Impl>();
    impl->id = control.next_id++;
    testing::log_call("Discovery::Discovery:" + std::to_string(impl->id));
    ++control.constructed;
    ++control.instances;
    return DiscoveryFactory::make(std::move(impl));
}

}  // namespace velvane
