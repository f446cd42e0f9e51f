/*
 * Publishes local files through the core's call function: publish registers a file, starts the
 * media server if no port is recorded, obtains a grant and joins the session's host, the port and
 * the grant path into a URL. The set of published ids and the server port tie the calls together,
 * since withdrawing the last id also stops the server. A session must be set before publish, and
 * replacing it first withdraws what was published under the old one.
 */
#include "media/media_publisher.hpp"

#include <fstream>
#include <iterator>
#include <set>

#include <openssl/crypto.h>

#include "core/error.hpp"
#include "core/options.hpp"
#include "core/utf8_path.hpp"

namespace velvane::desktop {
namespace {

constexpr std::uint64_t kGrantSeconds = 86400;

// Null, {} and [] count as no session; a string or number does not, because only containers are
// tested for emptiness.
bool is_empty_session(const Json& session) {
    return session.is_null() || ((session.is_object() || session.is_array()) && session.empty());
}

void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

// A file that cannot be opened gives empty text, which the core refuses.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

struct MediaPublisher::Impl {
    Call call;
    std::filesystem::path directory;
    std::uint16_t media_port = 0;
    Json session = Json::object();
    std::set<std::string> published;
    // Zero means no server is recorded as running: publish then starts one, and unpublish resets
    // it once server.stop has returned.
    std::uint32_t server_port = 0;

    void start_server() {
        std::string pem = read_whole(directory / "identity" / "identity.pem");
        Json args = {{"bind", session.at("localHost")},
                     {"port", media_port},
                     {"certificatePem", pem},
                     {"privateKeyPem", pem}};
        // args holds its own two copies by now, so the local text can go before the call;
        // wipe_args clears those two at scope end, also when server.start throws.
        wipe(pem);
        struct WipeArgs {
            Json& args;
            ~WipeArgs() {
                wipe(args["certificatePem"].get_ref<std::string&>());
                wipe(args["privateKeyPem"].get_ref<std::string&>());
            }
        } wipe_args{args};
        const Json result = call("server.start", args);
        server_port = result.at("port").get<std::uint32_t>();
    }
};

MediaPublisher::MediaPublisher(Call call, Options options)
    : MediaPublisher(std::move(call), std::move(options.directory), options.media_port) {}

MediaPublisher::MediaPublisher(Call call, std::filesystem::path directory,
                               std::uint16_t media_port)
    : impl_(std::make_unique<Impl>()) {
    impl_->call = std::move(call);
    impl_->directory = std::move(directory);
    impl_->media_port = media_port;
}

MediaPublisher::~MediaPublisher() = default;

Json MediaPublisher::publish(const TransferSource& item) {
    Impl& s = *impl_;
    if (is_empty_session(s.session)) {
        throw Error("NOT_CONNECTED", "Media publication requires an authenticated session");
    }
    const std::string path = utf8_path(std::filesystem::absolute(item.path));
    const std::string name = utf8_path(item.path.filename());

    Json registered =
        s.call("media.registerFile", {{"path", path}, {"name", name}, {"mimeType", item.mimeType}});
    const std::string media_id = registered.at("mediaId").get<std::string>();
    // Recorded before the steps that may fail, because unpublish ignores ids missing from the set
    // and the catch block relies on it.
    s.published.insert(media_id);

    try {
        if (s.server_port == 0) s.start_server();
        const Json grant =
            s.call("media.grant", {{"mediaId", media_id}, {"ttlSeconds", kGrantSeconds}});
        std::string host = s.session.at("localHost").get<std::string>();
        // A colon marks an IPv6 literal, which a URL must bracket to keep its colons apart from
        // the port separator.
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        const std::string grant_path = grant.at("path").get<std::string>();
        registered["url"] = "https://" + host + ":" + std::to_string(s.server_port) + grant_path;
    } catch (...) {
        // A failing withdrawal replaces the original failure.
        unpublish(media_id);
        throw;
    }
    return registered;
}

void MediaPublisher::unpublish(const std::string& media_id) {
    Impl& s = *impl_;
    if (s.published.find(media_id) == s.published.end()) return;
    s.call("media.remove", {{"mediaId", media_id}});
    // Erased only after media.remove has returned, so a failed removal keeps the id and can be
    // tried again.
    s.published.erase(media_id);
    if (s.published.empty() && s.server_port != 0) {
        s.call("server.stop", Json::object());
        s.server_port = 0;
    }
}

void MediaPublisher::unpublish_all() {
    while (!impl_->published.empty()) unpublish(*impl_->published.begin());
    impl_->session = Json::object();
}

void MediaPublisher::set_session(Json session) {
    // Runs before the assignment: if a withdrawal throws, the old session stays in place.
    unpublish_all();
    impl_->session = std::move(session);
}

}  // namespace velvane::desktop
