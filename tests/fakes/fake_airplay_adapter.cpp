// Recording stand-in for the AirPlay adapter, with the real constructor
// check. status answers {"state": "idle", "kind": results["kind"] (default
// "none"), "port": results["port"] (default 0)}; mirror_status is the mirror
// playback's status renamed as the real adapter does ("airplay-1",
// "airplay"); poll runs on_poll, then the take-over callback when
// results["take_over_on_poll"] is true. start records its configuration.
#include <stdexcept>

#include "receivers/airplay_adapter.hpp"
#include "receivers/airplay_receiver.hpp"
#include "receivers/mirror_playback.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

// The control block is shared by name and not owned, so settings made by the test before or after
// construction reach the adapter.
struct AirPlayAdapter::Impl {
    testing::ServiceControl& control = testing::service_control("AirPlayAdapter");
    std::shared_ptr<AirPlayReceiver> receiver;
    std::shared_ptr<Player> player;
    std::shared_ptr<MirrorPlayback> mirror;
    std::function<void()> take_over;
};

AirPlayAdapter::AirPlayAdapter(std::shared_ptr<AirPlayReceiver> receiver,
                               std::shared_ptr<Player> player,
                               std::shared_ptr<MirrorPlayback> mirror,
                               std::function<void()> take_over) {
    // impl_ does not exist yet, so the block is looked up directly here.
    auto& control = testing::service_control("AirPlayAdapter");
    // Runs before the argument check: an error configured for "AirPlayAdapter" is thrown even when
    // a backend is null, and a rejected construction is still logged.
    control.enter("AirPlayAdapter", "AirPlayAdapter");
    // take_over is not checked here. It must be callable if a test sets take_over_on_poll.
    if (!receiver || !player || !mirror) {
        throw std::invalid_argument("AirPlay requires player and mirror backends");
    }
    impl_ = std::make_unique<Impl>();
    impl_->receiver = std::move(receiver);
    impl_->player = std::move(player);
    impl_->mirror = std::move(mirror);
    impl_->take_over = std::move(take_over);
    // Counted only after the last step that can throw. A failed constructor gets no destructor
    // call, so counting earlier would leave instances too high. constructed is never lowered here,
    // while instances follows the live adapters.
    ++control.constructed;
    ++control.instances;
}

AirPlayAdapter::~AirPlayAdapter() {
    if (!impl_) return;
    testing::log_call("AirPlayAdapter::~AirPlayAdapter");
    --impl_->control.instances;
}

void AirPlayAdapter::start(AirPlayConfig config) {
    // The configuration is flattened to JSON so that tests can compare plain values; the directory
    // is stored as a string.
    impl_->control.enter("AirPlayAdapter", "start",
                         Json{{"name", config.name},
                              {"deviceId", config.deviceId},
                              {"directory", config.directory.string()},
                              {"width", config.width},
                              {"height", config.height},
                              {"maxFps", config.maxFps},
                              {"hevc", config.hevc}});
}

void AirPlayAdapter::apply_settings(const desktop::CastSettings& settings) {
    impl_->control.enter(
        "AirPlayAdapter", "apply_settings",
        Json{{"height", settings.height}, {"fps", settings.fps}, {"codec", settings.codec}});
}

void AirPlayAdapter::rename(const std::string& name) {
    impl_->control.enter("AirPlayAdapter", "rename", Json{{"name", name}});
}

void AirPlayAdapter::release() { impl_->control.enter("AirPlayAdapter", "release"); }

Json AirPlayAdapter::poll() {
    // An error configured for "poll" is thrown here, before either callback runs and before a
    // queued record is removed.
    impl_->control.enter("AirPlayAdapter", "poll");
    // Both callbacks run before the queue is read, so a record that on_poll adds to queued["poll"]
    // is returned by this same poll.
    if (impl_->control.on_poll) impl_->control.on_poll();
    if (impl_->control.result("take_over_on_poll", false).get<bool>()) impl_->take_over();
    return impl_->control.take("poll");
}

Json AirPlayAdapter::status() {
    impl_->control.enter("AirPlayAdapter", "status");
    // The state is fixed: start and release do not change it. With results["port"] set to 7000 and
    // no kind, the answer is "idle", "none" and 7000.
    return Json{{"state", "idle"},
                {"kind", impl_->control.result("kind", "none")},
                {"port", impl_->control.result("port", 0)}};
}

CastStatus AirPlayAdapter::mirror_status() {
    impl_->control.enter("AirPlayAdapter", "mirror_status");
    // Only the two identifying fields are overwritten, so the state and the remaining fields come
    // from the mirror playback as they are. The constructor's null check makes this call possible.
    CastStatus status = impl_->mirror->status();
    status.streamId = "airplay-1";
    status.mode = "airplay";
    return status;
}

}  // namespace velvane
