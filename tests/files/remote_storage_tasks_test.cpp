#include "files/remote_storage_tasks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/storage.hpp"

namespace velvane {
namespace {

TEST(StorageProtocol, ExactlyTheFiveLowerCaseNames) {
    struct Case {
        std::string name;
        bool storage;
    };
    const std::vector<Case> cases = {
        {"webdav", true}, {"ftp", true},   {"ftps", true},    {"sftp", true},  {"smb", true},
        {"WebDAV", false}, {"FTP", false}, {"http", false},   {"https", false}, {"", false},
        {"smb ", false},  {std::string("ftp\0", 4), false}, {"sftp2", false}, {"file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_storage_protocol(c.name), c.storage) << c.name;
}

TEST(RemoteStorageTasks, NoBatchEverRunsWithoutStorageClients) {
    std::vector<std::string> calls;
    RemoteStorageTasks tasks([&](const std::string& op, const Json&) {
        calls.push_back(op);
        return Json{{"ok", true}};
    });
    tasks.set_session(Json{{"sessionId", "s1"}, {"remoteHost", "127.0.0.1"}});
    tasks.on_message(Json{{"kind", "ack"}, {"requestId", "r1"}, {"ok", true}});
    tasks.on_message(Json{{"kind", "fileStatus"}, {"transferId", "t"}});
    tasks.check_timeout();
    tasks.cancel();
    tasks.cancel_all();
    try {
        tasks.start(Json{{"protocol", "webdav"}}, Json::array({"/a"}), true);
        FAIL() << "start must refuse";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "STORAGE_FAILED");
        EXPECT_STREQ(e.what(), "Remote storage is not available");
    }
    EXPECT_EQ(tasks.take_events(), Json::array());
    EXPECT_TRUE(calls.empty()) << "nothing may be sent to the peer";
}

}  // namespace
}  // namespace velvane
