// The media publisher over a sending core with its real catalog and HTTPS
// media server: a published clip is read back through the pinned reader
// byte for byte, and withdrawing it takes the server down.
#include "media/media_publisher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "facade/core.hpp"
#include "core/error.hpp"
#include "core/options.hpp"
#include "files/file_exchange.hpp"
#include "media/remote_media_reader.hpp"
#include "tests/facade/core_client.hpp"
#include "tests/fakes/fakes.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/media_fixtures.hpp"

namespace velvane {
namespace {

using testing::config;
using testing::ok;

// The facade's way of calling its core: the data of a successful response,
// the response's error as an Error otherwise.
desktop::MediaPublisher::Call call_of(Core& core) {
    return [&core](const std::string& op, const Json& args) {
        const Json response = testing::call(core, op, args);
        if (!response.at("ok").get<bool>()) {
            throw Error(response.at("error").at("code").get<std::string>(),
                        response.at("error").at("message").get<std::string>());
        }
        return response.at("data");
    };
}

// The fingerprint a peer pins for the certificate in `pem_file`, as the
// command-line tools compute it.
std::string fingerprint_of(const std::filesystem::path& pem_file) {
    const auto result = testing::run_command(
        {"sh", "-c",
         "openssl x509 -in '" + pem_file.string() + "' -outform DER | sha256sum | cut -c1-64"});
    EXPECT_EQ(result.status, 0) << result.output;
    std::string text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

MediaRequest request_for(const std::string& url, const std::string& fingerprint) {
    MediaRequest request;
    request.mediaId = "clip";
    request.playId = "play-1";
    request.url = url;
    request.remoteHost = "127.0.0.1";
    request.fingerprint = fingerprint;
    return request;
}

std::string read_everything(RemoteMediaReader& reader) {
    std::vector<std::uint8_t> buffer(1 << 18);
    std::string all;
    for (;;) {
        const auto count = reader.read(buffer.data(), buffer.size());
        if (count <= 0) break;
        all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(count));
    }
    return all;
}

std::uint16_t port_of(const std::string& url) {
    const auto colon = url.find(':', std::string("https://").size());
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

TEST(MediaPublisherCore, PublishedClipReadsBackPinnedAndWithdrawalStopsServer) {
    testing::reset_fakes();
    testing::TempDir temp;
    const auto identity = temp.path() / "data" / "identity";
    std::filesystem::create_directories(identity);

    // The core makes the identity the publisher presents, as a start does.
    Core core(config("src", "cast", "src-device"));
    ok(core, "transport.start",
       {{"directory", identity.string()}, {"bind", "127.0.0.1"}, {"port", 0}});
    ok(core, "transport.stop");
    ok(core, "session.attach", {{"peerId", "dst-device"}, {"sessionId", "session-1"}});
    const std::string fingerprint = fingerprint_of(identity / "identity.pem");
    ASSERT_EQ(fingerprint.size(), 64u);

    desktop::Options options;
    options.directory = temp.path() / "data";
    options.media_port = 0;
    desktop::MediaPublisher publisher(call_of(core), options);
    publisher.set_session(Json{{"localHost", "127.0.0.1"}});

    const auto clip = testing::media_fixture(testing::MediaFixture::H264AacMp4);
    const Json item = publisher.publish(TransferSource{clip, "video/mp4", false});
    EXPECT_EQ(item.at("name"), clip.filename().string());
    EXPECT_EQ(item.at("mimeType"), "video/mp4");
    EXPECT_EQ(item.at("size"), std::filesystem::file_size(clip));
    const std::string url = item.at("url");
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
    const auto port = port_of(url);

    {
        RemoteMediaReader reader(request_for(url, fingerprint),
                                 std::make_shared<std::atomic<bool>>(false));
        EXPECT_EQ(reader.size, std::filesystem::file_size(clip));
        EXPECT_TRUE(read_everything(reader) == testing::read_file(clip))
            << "the clip read back differs";
    }
    // Pinned to another certificate, the same URL is refused.
    EXPECT_EQ(error_of([&] {
                  RemoteMediaReader(request_for(url, std::string(64, 'a')),
                                    std::make_shared<std::atomic<bool>>(false));
              }),
              "Pinned HTTPS read failed");

    publisher.unpublish(item.at("mediaId").get<std::string>());
    EXPECT_EQ(error_of([&] {
                  RemoteMediaReader(request_for(url, fingerprint),
                                    std::make_shared<std::atomic<bool>>(false));
              }),
              "Pinned HTTPS read failed");
    EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", port));

    // Publishing again brings the server back with a fresh grant.
    const Json again = publisher.publish(TransferSource{clip, "video/mp4", false});
    RemoteMediaReader reader(request_for(again.at("url"), fingerprint),
                             std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(reader.size, std::filesystem::file_size(clip));
    publisher.unpublish_all();
    EXPECT_FALSE(testing::tcp_port_accepts("127.0.0.1", port_of(again.at("url"))));
}

}  // namespace
}  // namespace velvane
