// Recording stand-in for the media catalog. Only the calls the core makes on
// the receiving paths are recorded; the rest refuse, since tests of those
// rows run against the real store.
#include "media/media_store.hpp"
#include "tests/fakes/fakes.hpp"

namespace velvane {

namespace testing {
// Keeps what the core asked of the media store, without holding any media. Revoked session ids and
// the arguments of the last grant go to one process-wide block, while remove and the constructor
// and destructor only write to the call log. The remaining calls end in not_scripted, which logs
// and throws.
MediaStoreControl& media_store_control() {
    static MediaStoreControl control;
    return control;
}

namespace {
const bool media_store_reset_registered = register_fake_reset([] {
    media_store_control().revoked.clear();
    media_store_control().last_grant = Json();
    media_store_control().last_grant_time = SteadyTime{};
});
}  // namespace
}  // namespace testing

namespace {
// Logs before it throws, so the attempt stays visible even if the caller swallows the error. Being
// noreturn, it lets functions that must return a value end with this call and no return statement.
[[noreturn]] void not_scripted(const std::string& name) {
    testing::log_call(name);
    throw Error("UNSUPPORTED", "Not available in the test stand-in: " + name);
}
}  // namespace

struct MediaStore::Impl {};

MediaStore::MediaStore() : impl_(std::make_unique<Impl>()) {
    testing::log_call("MediaStore::MediaStore");
}

MediaStore::~MediaStore() { testing::log_call("MediaStore::~MediaStore"); }

Json MediaStore::register_media(std::shared_ptr<MediaSource>, const std::string&,
                                const std::string&) {
    not_scripted("MediaStore::register_media");
}

void MediaStore::remove(const std::string& media_id) {
    testing::log_call("MediaStore::remove:" + media_id);
}

// The id goes to the log, where its order against other fakes can be checked, and to revoked,
// where ids stand alone. Session "s1" gives the entry "MediaStore::revoke_session:s1". A repeated
// id is kept each time.
void MediaStore::revoke_session(const std::string& session_id) {
    testing::log_call("MediaStore::revoke_session:" + session_id);
    testing::media_store_control().revoked.push_back(session_id);
}

Json MediaStore::grant(const std::string& media_id, const std::string& session_id,
                       std::uint64_t ttl_seconds, SteadyTime now) {
    auto& control = testing::media_store_control();
    // Stored before the refusal below, so a test can check the lifetime and time asked for
    // although the caller receives UNSUPPORTED. A second grant overwrites the first.
    control.last_grant =
        Json{{"mediaId", media_id}, {"sessionId", session_id}, {"ttlSeconds", ttl_seconds}};
    control.last_grant_time = now;
    not_scripted("MediaStore::grant");
}

MediaResponse MediaStore::open(const std::string&, const std::string&, const std::string&,
                               SteadyTime) {
    not_scripted("MediaStore::open");
}

std::vector<std::uint8_t> MediaStore::read(const std::string&, const std::string&, std::uint64_t,
                                           std::uint64_t) {
    not_scripted("MediaStore::read");
}

std::shared_ptr<MediaSource> make_file_source(const std::string&) {
    not_scripted("make_file_source");
}

std::string encode_base64(const std::vector<std::uint8_t>&) { not_scripted("encode_base64"); }

}  // namespace velvane
