// Recording stand-in for the remote-storage tasks.
#include "files/remote_storage_tasks.hpp"
#include "tests/fakes/facade_fakes.hpp"

namespace velvane {

// Records the remote-storage calls in the "RemoteStorageTasks" block and transfers nothing.
// Starting a batch produces no events by itself: a test queues them in the block, and take_events
// hands them out.
struct RemoteStorageTasks::Impl {
    testing::ServiceControl& control = testing::service_control("RemoteStorageTasks");
};

RemoteStorageTasks::RemoteStorageTasks(Call) : impl_(std::make_unique<Impl>()) {
    impl_->control.enter("RemoteStorageTasks", "RemoteStorageTasks");
    ++impl_->control.constructed;
    ++impl_->control.instances;
}

RemoteStorageTasks::~RemoteStorageTasks() {
    // Logged directly and not through enter, because enter can throw a scripted error and an
    // exception leaving a destructor ends the process.
    testing::log_call("RemoteStorageTasks::~RemoteStorageTasks");
    --impl_->control.instances;
}

void RemoteStorageTasks::on_message(const Json& body) {
    impl_->control.enter("RemoteStorageTasks", "on_message", body);
}
void RemoteStorageTasks::check_timeout() {
    impl_->control.enter("RemoteStorageTasks", "check_timeout");
}
Json RemoteStorageTasks::take_events() {
    impl_->control.enter("RemoteStorageTasks", "take_events");
    // Hands out one queued entry per call. With two entries queued, the third call gets an empty
    // array.
    return impl_->control.take("take_events");
}
void RemoteStorageTasks::set_session(Json session) {
    impl_->control.enter("RemoteStorageTasks", "set_session", session);
}
void RemoteStorageTasks::cancel_all() { impl_->control.enter("RemoteStorageTasks", "cancel_all"); }
void RemoteStorageTasks::cancel() { impl_->control.enter("RemoteStorageTasks", "cancel"); }
std::string RemoteStorageTasks::start(Json endpoint, Json items, bool download) {
    impl_->control.enter("RemoteStorageTasks", "start",
                         Json{{"endpoint", endpoint}, {"items", items}, {"download", download}});
    // The id is the same for each batch, so tests tell batches apart by the recorded arguments.
    return "batch";
}

}  // namespace velvane
