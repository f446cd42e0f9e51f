// Recording stand-in for the pinned HTTPS download.
#include "files/https_download.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane {

namespace testing {
HttpsDownloadControl& https_download_control() {
    static HttpsDownloadControl control;
    return control;
}

namespace {
// instances is not reset, because a download still alive will lower it when destroyed.
const bool https_download_reset_registered = register_fake_reset([] {
    auto& download = https_download_control();
    download.construct_error.reset();
    download.state = "receiving";
    download.constructed_with.clear();
});
}  // namespace
}  // namespace testing

struct HttpsDownload::Impl {
    std::string transfer_id;
};

HttpsDownload::HttpsDownload(const Json& args) {
    auto& control = testing::https_download_control();
    testing::log_call("HttpsDownload::HttpsDownload");
    // Stored before the configured error is thrown, so constructed_with also lists failed
    // attempts, while instances counts only those that succeeded.
    control.constructed_with.push_back(args);
    if (control.construct_error) throw *control.construct_error;
    impl_ = std::make_unique<Impl>();
    // A missing or non-string transferId is accepted and leaves the id empty instead of throwing.
    if (const auto id = args.find("transferId"); id != args.end() && id->is_string()) {
        impl_->transfer_id = id->get<std::string>();
    }
    ++control.instances;
}

HttpsDownload::~HttpsDownload() {
    if (!impl_) return;
    testing::log_call("HttpsDownload::~HttpsDownload");
    --testing::https_download_control().instances;
}

// The state is read from the shared control at each call, so changing it moves existing downloads
// too. The id is the download's own, and the progress figures stay zero whatever the state.
Json HttpsDownload::status() const {
    return Json{{"transferId", impl_->transfer_id},
                {"state", testing::https_download_control().state},
                {"received", 0},
                {"size", 0},
                {"speed", 0.0},
                {"path", ""}};
}

}  // namespace velvane
