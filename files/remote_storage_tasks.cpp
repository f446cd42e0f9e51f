// The remote-storage tasks without the storage back-ends: this program never
// starts a batch, so there is never a batch for a body, a deadline or a
// cancel to belong to. start() refuses with the same text the pinned reader
// gives for storage items, until the storage clients exist.
#include "files/remote_storage_tasks.hpp"

#include <utility>

#include "core/error.hpp"

namespace velvane {

struct RemoteStorageTasks::Impl {
    Call call;
    Json session;  // the current session record; null when none
};

RemoteStorageTasks::RemoteStorageTasks(Call call) : impl_(std::make_unique<Impl>()) {
    impl_->call = std::move(call);
}

RemoteStorageTasks::~RemoteStorageTasks() = default;

void RemoteStorageTasks::on_message(const Json&) {}

void RemoteStorageTasks::check_timeout() {}

Json RemoteStorageTasks::take_events() { return Json::array(); }

void RemoteStorageTasks::set_session(Json session) {
    cancel_all();
    impl_->session = std::move(session);
}

void RemoteStorageTasks::cancel_all() {}

void RemoteStorageTasks::cancel() {}

std::string RemoteStorageTasks::start(Json, Json, bool) {
    throw Error("STORAGE_FAILED", "Remote storage is not available");
}

}  // namespace velvane
