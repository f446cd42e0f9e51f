// Recording stand-in for the playback command executor: execute answers
// results["execute"] (default true), poll hands out the queued records.
#include "playback/playback_controller.hpp"
#include "core/error.hpp"
#include "player/player.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

// Stands in for the executor of playback commands and never calls the player it is given. Calls
// are recorded in the "PlaybackController" block, which also scripts the answers of execute and
// the records of poll.
struct PlaybackController::Impl {
    testing::ServiceControl& control = testing::service_control("PlaybackController");
    Call call;
    std::shared_ptr<Player> player;
};

PlaybackController::PlaybackController(Call call, std::shared_ptr<Player> player) {
    auto& control = testing::service_control("PlaybackController");
    control.enter("PlaybackController", "PlaybackController");
    // The check follows enter, so an attempt without a player is still recorded, and a scripted
    // constructor error takes precedence over this one.
    if (!player) throw Error("INVALID_ARGUMENT", "A player backend is required");
    impl_ = std::make_unique<Impl>();
    impl_->call = std::move(call);
    impl_->player = std::move(player);
    ++control.constructed;
    ++control.instances;
}

PlaybackController::~PlaybackController() {
    // Without an impl_ there is no control block to reach and no count to take back.
    if (!impl_) return;
    testing::log_call("PlaybackController::~PlaybackController");
    --impl_->control.instances;
}

void PlaybackController::reset() { impl_->control.enter("PlaybackController", "reset"); }

void PlaybackController::attach(Json session) {
    impl_->control.enter("PlaybackController", "attach", session);
}

bool PlaybackController::execute(const Json& packet) {
    impl_->control.enter("PlaybackController", "execute", packet);
    const Json answer = impl_->control.result("execute", true);
    // A boolean answers for any packet. Otherwise the answer is looked up by packet type: with
    // {"LOAD": false}, a LOAD packet gives false and a PLAY packet gives true. A packet without a
    // type is looked up under the empty string.
    if (answer.is_boolean()) return answer.get<bool>();
    // A per-type table {"LOAD": false, ...}; types not listed are accepted.
    const auto type = packet.value("type", std::string());
    return answer.value(type, true);
}

Json PlaybackController::poll() {
    impl_->control.enter("PlaybackController", "poll");
    return impl_->control.take("poll");
}

}  // namespace velvane
