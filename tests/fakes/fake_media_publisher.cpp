// Recording stand-in for the media publisher: publish answers a scripted item
// (results["publish"], else one with a fresh "mediaId") and nothing reaches
// the core.
#include "files/file_exchange.hpp"
#include "core/options.hpp"
#include "media/media_publisher.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane::desktop {

// Records media publisher calls in the ServiceControl block registered as "MediaPublisher".
// Instances share that block, so call records and media ids run on from one instance to the next
// until the block is reset. The public calls go through enter first, which logs, records and may
// throw a scripted error.
struct MediaPublisher::Impl {
    testing::ServiceControl& control = testing::service_control("MediaPublisher");
};

MediaPublisher::MediaPublisher(Call, Options) : impl_(std::make_unique<Impl>()) {
    // A scripted error must leave before the counts go up: no destructor runs for an object whose
    // constructor threw, so instances would stay one too high.
    impl_->control.enter("MediaPublisher", "MediaPublisher");
    ++impl_->control.constructed;
    ++impl_->control.instances;
}

MediaPublisher::~MediaPublisher() {
    testing::log_call("MediaPublisher::~MediaPublisher");
    --impl_->control.instances;
}

Json MediaPublisher::publish(const TransferSource& item) {
    impl_->control.enter("MediaPublisher", "publish",
                         Json{{"path", item.path.string()}, {"mimeType", item.mimeType}});
    // The id is drawn after enter, so a publish that throws uses none. A scripted result still
    // uses one: if the first publish is scripted, the next default item is "media-2".
    const int id = impl_->control.next_id++;
    return impl_->control.result(
        "publish", Json{{"mediaId", "media-" + std::to_string(id)},
                        {"size", 1},
                        {"mimeType", item.mimeType},
                        {"name", item.path.filename().string()},
                        {"url", "https://127.0.0.1:1/media/" + std::to_string(id)}});
}

void MediaPublisher::unpublish(const std::string& media_id) {
    impl_->control.enter("MediaPublisher", "unpublish", media_id);
}

void MediaPublisher::unpublish_all() { impl_->control.enter("MediaPublisher", "unpublish_all"); }

void MediaPublisher::set_session(Json session) {
    impl_->control.enter("MediaPublisher", "set_session", session);
}

}  // namespace velvane::desktop
