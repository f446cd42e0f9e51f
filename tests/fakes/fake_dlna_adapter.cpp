// Recording stand-in for the DLNA adapter, with the real constructor check.
// status answers results["status"] or {"state": "idle", "port":
// results["port"] (default 0)}; poll runs on_poll, then the take-over
// callback when results["take_over_on_poll"] is true.
#include <stdexcept>

#include "receivers/dlna_adapter.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

// Refers to the shared block for this class name, so two adapters alive at once read the same
// settings and record into the same calls list.
struct DlnaAdapter::Impl {
    testing::ServiceControl& control = testing::service_control("DlnaAdapter");
    std::shared_ptr<DlnaReceiver> receiver;
    std::shared_ptr<Player> player;
    std::function<void()> take_over;
};

DlnaAdapter::DlnaAdapter(std::shared_ptr<DlnaReceiver> receiver, std::shared_ptr<Player> player,
                         std::function<void()> take_over) {
    auto& control = testing::service_control("DlnaAdapter");
    // Comes before the null check, so a configured error takes precedence over the
    // invalid_argument, and both kinds of failure leave a log entry.
    control.enter("DlnaAdapter", "DlnaAdapter");
    if (!receiver || !player) throw std::invalid_argument("DLNA requires a receiver and player");
    impl_ = std::make_unique<Impl>();
    impl_->receiver = std::move(receiver);
    impl_->player = std::move(player);
    impl_->take_over = std::move(take_over);
    // Reached only when construction can no longer fail, which keeps the increment of instances
    // paired with the decrement in the destructor.
    ++control.constructed;
    ++control.instances;
}

DlnaAdapter::~DlnaAdapter() {
    if (!impl_) return;
    testing::log_call("DlnaAdapter::~DlnaAdapter");
    --impl_->control.instances;
}

void DlnaAdapter::start(const std::string& device_name, const std::string& device_id) {
    // start and rename record the same two keys; only the method name in calls tells them apart.
    impl_->control.enter("DlnaAdapter", "start", Json{{"name", device_name}, {"id", device_id}});
}

void DlnaAdapter::rename(const std::string& device_name, const std::string& device_id) {
    impl_->control.enter("DlnaAdapter", "rename", Json{{"name", device_name}, {"id", device_id}});
}

void DlnaAdapter::release() { impl_->control.enter("DlnaAdapter", "release"); }

Json DlnaAdapter::poll() {
    impl_->control.enter("DlnaAdapter", "poll");
    // A take-over happens after on_poll and before the queue is read, so records queued by either
    // callback are returned by this poll. on_poll may also set take_over_on_poll in time for the
    // check below.
    if (impl_->control.on_poll) impl_->control.on_poll();
    if (impl_->control.result("take_over_on_poll", false).get<bool>()) impl_->take_over();
    return impl_->control.take("poll");
}

Json DlnaAdapter::status() {
    impl_->control.enter("DlnaAdapter", "status");
    // A configured "status" replaces the whole object, so results["port"] then has no effect. With
    // only the port set, to 8000 for instance, the answer is "idle" with port 8000.
    return impl_->control.result(
        "status", Json{{"state", "idle"}, {"port", impl_->control.result("port", 0)}});
}

}  // namespace velvane
