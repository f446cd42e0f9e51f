// The facade's storage operations on a sending-role facade against a real
// WebDAV server (apache2): browsing, profiles, batches, and their refusals.
#include "facade/application.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/error.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/files/canned_https_server.hpp"
#include "tests/files/storage_servers.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {
namespace {

// Flattens the outcome of an action into one string so that a test can compare code and message
// together: an Error gives "CODE message", another standard exception gives "other " plus its
// text, and a normal return gives "none". An expected refusal that never happens therefore shows
// up as "none" in the failed comparison.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.code() + " " + e.what();
    } catch (const std::exception& e) {
        return std::string("other ") + e.what();
    }
    return "none";
}

// One WebDAV server is shared by the whole suite through a static pointer, while each test gets
// its own temporary directory and facade pair. Profiles saved by one test are thus not seen by the
// next, but files put on the server are.
class FacadeStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without root the pointer stays null, and config() dereferences it unchecked, so the root
        // requirement in SetUp has to come before any use of the server.
        if (::geteuid() != 0) return;
        StorageServersOptions options;
        options.servers = {StorageServer::apache_webdav};
        servers_ = new StorageServers(options);
        // The 5000 bytes are what storageStat must report later, and song() declares the same
        // size.
        servers_->put_file("song.mp3", std::string(5000, 's'));
        servers_->put_file("dir/inner.txt", "inner");
        ::setenv("SSL_CERT_FILE", servers_->ca_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when no server was created.
        delete servers_;
        servers_ = nullptr;
        ::unsetenv("SSL_CERT_FILE");
    }
    void SetUp() override {
        VL_REQUIRE_ROOT();
        ::setenv("XDG_DATA_HOME", (temp.path() / "xdg").c_str(), 1);
        // 10 ms times 1500 rounds keeps the default patience of 20 ms times 750, at least 15 s of
        // sleeping per wait, but polls twice as often.
        pair.interval = std::chrono::milliseconds(10);
        pair.rounds = 1500;
    }
    void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

    static Json config() { return servers_->endpoint(StorageAccess::apache_webdav); }
    // Goes to the sending side, whose app is null until build() or start_both() has run.
    Json storage(const std::string& op, const Json& args) { return pair.src.app->storage(op, args); }

    static StorageServers* servers_;
    // Must be declared before pair, whose initializer reads its path. Members are destroyed in
    // reverse, so the facades are gone before the directory object is.
    TempDir temp;
    FacadePair pair{temp.path()};
};

StorageServers* FacadeStorage::servers_ = nullptr;

Json song() {
    return Json::array({Json{{"path", "/song.mp3"}, {"name", "song.mp3"}, {"size", 5000},
                             {"mimeType", "audio/mpeg"}}});
}

TEST_F(FacadeStorage, EveryOperationWithConfigAndWithAProfile) {
    // Built but never started: browsing and profiles need neither a running control link nor a
    // receiver.
    pair.src.build();
    EXPECT_EQ(storage("storageProfiles", Json::object()), Json::array());

    const Json saved = storage("storageSave", Json{{"config", config()}, {"name", "Music"}});
    const auto id = saved.at("id").get<std::string>();
    EXPECT_EQ(id.size(), 32u);
    const Json profiles = storage("storageProfiles", Json::object());
    ASSERT_EQ(profiles.size(), 1u);
    // Compares the whole object, so an extra field such as the password would fail here too.
    EXPECT_EQ(profiles[0], (Json{{"id", id}, {"name", "Music"}, {"protocol", "webdav"},
                                 {"host", "127.0.0.1"}}));
    // The profile's own file must not contain the password as plain text, although
    // storage_credentials gives it back further down.
    const auto stored = read_file(temp.path() / "src" / "storage" / (id + ".json"));
    EXPECT_EQ(stored.find(servers_->password()), std::string::npos);

    // Runs the same checks for both ways of naming an endpoint, the full config inline and the id
    // of a saved profile.
    for (const Json& endpoint : {Json{{"config", config()}}, Json{{"id", id}}}) {
        const Json root = storage("storageList", endpoint);
        std::vector<std::string> names;
        for (const auto& entry : root) names.push_back(entry.at("name"));
        // Sorted so that the check does not depend on the order in which entries are listed.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"dir", "song.mp3"})) << endpoint;
        Json in_dir = endpoint;
        in_dir["path"] = "/dir";
        EXPECT_EQ(storage("storageList", in_dir).at(0).at("path"), "/dir/inner.txt");
        Json stat = endpoint;
        stat["path"] = "/song.mp3";
        const Json entry = storage("storageStat", stat);
        EXPECT_EQ(entry.at("size"), 5000);
        EXPECT_EQ(entry.at("directory"), false);
    }

    // Saving under the same id renames; credentials come back unsealed.
    EXPECT_EQ(storage("storageSave", Json{{"id", id}, {"name", "Renamed"}}).at("id"), id);
    EXPECT_EQ(storage("storageProfiles", Json::object())[0].at("name"), "Renamed");
    const Json endpoint = pair.src.app->storage_credentials(id);
    EXPECT_EQ(endpoint.at("password"), servers_->password());
    EXPECT_EQ(endpoint.at("protocol"), "webdav");
    Json other = config();
    other["root"] = "/dir";
    // Replaces name and endpoint under the existing id, whereas the save above passed only a name
    // and left the stored password in place.
    pair.src.app->save_storage_profile(id, "Dir", other);
    EXPECT_EQ(pair.src.app->storage_credentials(id).at("root"), "/dir");

    EXPECT_EQ(storage("storageRemove", Json{{"id", id}}), Json::object());
    EXPECT_EQ(storage("storageProfiles", Json::object()), Json::array());
    // Cancelling with no batch under way is not an error.
    EXPECT_EQ(storage("cancelRemote", Json::object()), Json::object());
    EXPECT_EQ(pair.src.app->displays(), Json::array());
}

TEST_F(FacadeStorage, RefusalsInTheirOrder) {
    pair.src.build();
    // A working profile lets the cases below fail for their own reason and not for want of an
    // endpoint.
    const std::string id = storage("storageSave", Json{{"config", config()}, {"name", "n"}}).at("id");
    Json wrong = config();
    wrong["password"] = "wrong";
    const std::string failed = "STORAGE_FAILED Storage configuration or operation failed";
    struct Case {
        const char* name;
        std::string op;
        Json args;
        std::string outcome;
    };
    // The pairs show which check wins. An unknown operation with an id is reported as unknown, but
    // without any endpoint it gets the general storage failure, so the endpoint is looked at
    // first.
    const std::vector<Case> cases = {
        {"unlistable save", "storageSave", Json{{"config", wrong}, {"name", "bad"}},
         "STORAGE_AUTH Storage authentication or permission denied"},
        {"stat without path", "storageStat", Json{{"id", id}}, failed},
        {"no endpoint", "storageList", Json::object(), failed},
        {"id of a number", "storageList", Json{{"id", 5}}, failed},
        {"unknown with id", "storageFrobnicate", Json{{"id", id}},
         "INVALID_ARGUMENT Unknown storage operation"},
        {"unknown without endpoint", "storageFrobnicate", Json::object(), failed},
        {"save without name", "storageSave", Json{{"id", id}}, "INVALID_ARGUMENT Expected string: name"},
        {"invalid id", "storageList", Json{{"id", "ABC"}},
         "INVALID_ARGUMENT Invalid storage profile ID"},
        {"unknown profile", "storageList", Json{{"id", std::string(32, 'e')}},
         "CREDENTIAL_UNAVAILABLE Cannot read storage profile credentials"},
        {"bad config", "storageList", Json{{"config", Json{{"protocol", "gopher"}}}}, "STORAGE_FAILED"},
        {"cast without receiver", "castRemote", Json{{"config", config()}, {"files", song()}},
         "NOT_CONNECTED Connect a receiver first"},
        {"send before start", "sendRemoteFiles", Json{{"id", id}, {"files", song()}},
         "NOT_CONNECTED Connect a receiver first"},
    };
    for (const auto& c : cases) {
        const auto outcome = failure_of([&] { storage(c.op, c.args); });
        // rfind from position 0 tests for a prefix. "bad config" lists only the code and so
        // accepts any message after it.
        EXPECT_EQ(outcome.rfind(c.outcome, 0), 0u) << c.name << ": " << outcome;
    }
    EXPECT_EQ(storage("storageProfiles", Json::object()).size(), 1u) << "nothing more was saved";
}

TEST_F(FacadeStorage, ADeeplyNestedReplyFailsTheBrowseAndNothingElse) {
    pair.src.build();
    // 30,000 nested elements, about 210 KB, from a server the CA vouches for.
    std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
    // Each opened element is closed again, so the document is well formed and a syntax error
    // cannot explain the refusal.
    for (int i = 0; i < 30000; ++i) body += "<x>";
    for (int i = 0; i < 30000; ++i) body += "</x>";
    body += "</D:multistatus>";
    CannedHttpsServer deep(servers_->certificate_and_key(),
                           {"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\n"
                            "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n",
                            body});
    // Only the port differs from the working config.
    Json hostile = config();
    hostile["port"] = deep.port();
    EXPECT_EQ(failure_of([&] { storage("storageList", Json{{"config", hostile}}); }),
              "STORAGE_FAILED Invalid WebDAV response");
    EXPECT_EQ(failure_of([&] {
                  storage("storageStat", Json{{"config", hostile}, {"path", "/song.mp3"}});
              }),
              "STORAGE_FAILED Invalid WebDAV properties response");
    EXPECT_EQ(storage("storageList", Json{{"config", config()}}).size(), 2u)
        << "the facade keeps browsing the real server";
}

TEST_F(FacadeStorage, BatchesNeedTheCurrentSessionAndTheSendingRole) {
    pair.start_both();
    // Both sides run but are not paired yet, so even complete arguments are refused.
    EXPECT_EQ(failure_of([&] { storage("castRemote", Json{{"config", config()}, {"files", song()}}); }),
              "NOT_CONNECTED Connect a receiver first");
    const auto link = pair.pair();
    const std::string session = link.src.at("sessionId");
    EXPECT_EQ(failure_of([&] {
                  storage("castRemote",
                          Json{{"config", config()}, {"files", song()}, {"sessionId", "old"}});
              }),
              "NOT_CONNECTED Connect a receiver first");
    // With a link up, leaving out sessionId is no obstacle; the complaint is about the files. The
    // sendRemoteFiles call below omits it as well.
    EXPECT_EQ(failure_of([&] { storage("castRemote", Json{{"config", config()}}); }),
              "STORAGE_FAILED Storage configuration or operation failed")
        << "files are required";
    const Json batch = storage("castRemote",
                               Json{{"config", config()}, {"files", song()}, {"sessionId", session}});
    EXPECT_EQ(batch.at("batchId").get<std::string>().size(), 32u);
    // Skips events of other batches and the "probing" state, returning the first later state of
    // this batch.
    const Json probing = pair.wait_for(pair.src, "storage.batch", [&](const Json& data) {
        return data.at("batchId") == batch.at("batchId") && data.at("state") != "probing";
    });
    EXPECT_NE(probing.at("state"), "rejected") << "the receiver accepts WebDAV items";
    const Json sent = storage("sendRemoteFiles", Json{{"config", config()}, {"files", song()}});
    EXPECT_NE(sent.at("batchId"), batch.at("batchId"));
    EXPECT_EQ(storage("cancelRemote", Json::object()), Json::object());
    // cancelRemote names no batch, so the cancelled event is matched by the id of the latest one.
    pair.wait_for(pair.src, "storage.batch", [&](const Json& data) {
        return data.at("batchId") == sent.at("batchId") && data.at("state") == "cancelled";
    });

    // Even listing profiles, which changes nothing, is refused on the receiving side.
    EXPECT_EQ(failure_of([&] { pair.dst.app->storage("storageProfiles", Json::object()); }),
              "WRONG_ROLE Remote storage management requires a cast sender");
    EXPECT_EQ(pair.dst.app->displays(), Json::array());
}

}  // namespace
}  // namespace velvane::testing
