/*
 * Drives MediaPublisher against a fake core that logs operations, and checks the exact order in
 * which files are registered, served, granted and withdrawn. A publish registers the file, starts
 * the server if none is running, then asks for a grant and builds an https URL from the session's
 * local host, the server's port and the granted path. Withdrawing the last item stops the server.
 * A session has to be set before publishing, and setting another one first withdraws what was
 * published under the old one.
 */
#include "media/media_publisher.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/options.hpp"
#include "files/file_exchange.hpp"
#include "tests/support/harness.hpp"

namespace velvane::desktop {
namespace {

using velvane::testing::TempDir;

// Records every call and answers like the core would; an operation named in
// `failing` throws instead.
struct RecordingCore {
    // calls and args grow together, so args[i] holds the arguments of calls[i]; a test that
    // indexes args after clearing must clear both.
    std::vector<std::string> calls;
    std::vector<Json> args;
    std::set<std::string> failing;
    int next_id = 0;
    int next_port = 50123;

    // The returned callable captures this, so the RecordingCore must stay in place and outlive
    // each publisher that calls it.
    MediaPublisher::Call function() {
        return [this](const std::string& op, const Json& a) -> Json {
            calls.push_back(op);
            args.push_back(a);
            // The throw comes after both lists were appended to, so a failing operation still
            // appears in the expected sequences.
            if (failing.count(op)) throw Error("TEST_FAILURE", "failed " + op);
            if (op == "media.registerFile") {
                // 31 zeros and a one-digit counter make a 32-character id. From the eleventh
                // registration on, the counter has two digits and the id would be 33 long.
                const std::string id = std::string(31, '0') + std::to_string(next_id++);
                return {{"mediaId", id}, {"size", 4}, {"mimeType", a.at("mimeType")},
                        {"name", a.at("name")}};
            }
            // Each start hands out the next port, 50123 and then 50124, so the port in a URL shows
            // whether the server was restarted.
            if (op == "server.start") return {{"port", next_port++}};
            if (op == "media.grant") {
                return {{"path", "/media/" + a.at("mediaId").get<std::string>() + "?token=" +
                                     std::string(64, 't')}};
            }
            return Json::object();
        };
    }
};

class MediaPublisherTest : public ::testing::Test {
protected:
    // The publisher passes the identity text on without parsing it and the fake core ignores it,
    // so a placeholder is enough in place of a real PEM.
    MediaPublisherTest() {
        std::filesystem::create_directories(dir / "identity");
        velvane::testing::write_file(dir / "identity" / "identity.pem", "PEM TEXT");
        velvane::testing::write_file(dir / "clip.mp4", "data");
    }

    TransferSource item(const std::string& name = "clip.mp4") {
        return TransferSource{dir / name, "video/mp4", false};
    }

    // Members are built in declaration order: publisher takes its callable from core and its path
    // from dir, so it must come last. It is also destroyed first, while both still exist.
    TempDir dir;
    RecordingCore core;
    MediaPublisher publisher{core.function(), dir.path(), 0};
    using Calls = std::vector<std::string>;
};

TEST_F(MediaPublisherTest, NoSessionCallsNothing) {
    try {
        publisher.publish(item());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "NOT_CONNECTED");
        EXPECT_STREQ(e.what(), "Media publication requires an authenticated session");
    }
    EXPECT_TRUE(core.calls.empty());
}

TEST_F(MediaPublisherTest, FirstAndSecondPublish) {
    publisher.set_session({{"localHost", "192.0.2.5"}});
    const Json first = publisher.publish(item());
    const Json second = publisher.publish(item());
    // The second publish has no server.start, because the server started by the first is still
    // running.
    EXPECT_EQ(core.calls, (Calls{"media.registerFile", "server.start", "media.grant",
                                 "media.registerFile", "media.grant"}));
    EXPECT_EQ(first.at("url"), "https://192.0.2.5:50123/media/" +
                                   first.at("mediaId").get<std::string>() + "?token=" +
                                   std::string(64, 't'));
    EXPECT_EQ(first.at("name"), "clip.mp4");
    const Json& reg = core.args[0];
    EXPECT_EQ(reg.at("path"), (dir / "clip.mp4").string());
    EXPECT_EQ(reg.at("name"), "clip.mp4");
    EXPECT_EQ(reg.at("mimeType"), "video/mp4");
    const Json& start = core.args[1];
    EXPECT_EQ(start.at("bind"), "192.0.2.5");
    // Port 0 is what the constructor was given; the URL above carries 50123, the port that
    // server.start answered with.
    EXPECT_EQ(start.at("port"), 0);
    EXPECT_EQ(start.at("certificatePem"), "PEM TEXT");
    EXPECT_EQ(start.at("privateKeyPem"), "PEM TEXT");
    EXPECT_EQ(core.args[2].at("ttlSeconds"), 86400);
    EXPECT_NE(second.at("mediaId"), first.at("mediaId"));
}

TEST_F(MediaPublisherTest, FailureSequences) {
    struct Case {
        std::string name;
        std::string failing;
        Calls expected;
        std::string error;
    };
    // Only steps that succeeded are undone. A failed start withdraws the registration, a failed
    // grant also stops the server, and a failed registration leaves nothing to undo.
    const std::vector<Case> cases = {
        {"server.start fails", "server.start",
         {"media.registerFile", "server.start", "media.remove"}, "failed server.start"},
        {"first grant fails", "media.grant",
         {"media.registerFile", "server.start", "media.grant", "media.remove", "server.stop"},
         "failed media.grant"},
        {"registration fails", "media.registerFile", {"media.registerFile"},
         "failed media.registerFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCore fake;
        fake.failing = {c.failing};
        MediaPublisher p(fake.function(), dir.path(), 0);
        p.set_session({{"localHost", "192.0.2.5"}});
        try {
            p.publish(item());
            // ADD_FAILURE does not return, so the call sequence below is still compared and the
            // remaining cases still run.
            ADD_FAILURE() << "published";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.error.c_str());
        }
        EXPECT_EQ(fake.calls, c.expected);
    }

    // When the withdrawal fails too, its failure is reported.
    RecordingCore fake;
    fake.failing = {"media.grant", "media.remove"};
    MediaPublisher p(fake.function(), dir.path(), 0);
    p.set_session({{"localHost", "192.0.2.5"}});
    // The inner catch checks the message and rethrows, because EXPECT_THROW fails if no exception
    // leaves its statement.
    EXPECT_THROW(
        try { p.publish(item()); } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "failed media.remove");
            throw;
        },
        Error);
}

TEST_F(MediaPublisherTest, LastUnpublishStopsServerAndRepublishRestarts) {
    publisher.set_session({{"localHost", "192.0.2.5"}});
    const auto a = publisher.publish(item()).at("mediaId").get<std::string>();
    const auto b = publisher.publish(item()).at("mediaId").get<std::string>();
    core.calls.clear();
    publisher.unpublish(a);
    EXPECT_EQ(core.calls, (Calls{"media.remove"}));  // a cast item and a file share one server
    publisher.unpublish(b);
    EXPECT_EQ(core.calls, (Calls{"media.remove", "media.remove", "server.stop"}));
    core.calls.clear();
    // Withdrawing an id a second time, or one that was never published, neither throws nor reaches
    // the core.
    publisher.unpublish(b);
    publisher.unpublish("unknown");
    EXPECT_TRUE(core.calls.empty());
    const Json again = publisher.publish(item());
    EXPECT_EQ(core.calls, (Calls{"media.registerFile", "server.start", "media.grant"}));
    EXPECT_TRUE(again.at("url").get<std::string>().starts_with("https://192.0.2.5:50124/"));
}

TEST_F(MediaPublisherTest, SetSessionWithdrawsEverythingFirst) {
    publisher.set_session({{"localHost", "192.0.2.5"}});
    publisher.publish(item());
    publisher.publish(item());
    core.calls.clear();
    core.args.clear();
    publisher.set_session({{"localHost", "fe80::1%3"}});
    EXPECT_EQ(core.calls, (Calls{"media.remove", "media.remove", "server.stop"}));
    EXPECT_EQ(core.args[0].at("mediaId"), std::string(31, '0') + "0");  // smallest id first
    const Json v6 = publisher.publish(item());
    // An IPv6 host is put in brackets so that its colons stay apart from the port's, and the zone
    // suffix "%3" is kept as given. Port 50124 shows that the new session got a new server.
    EXPECT_TRUE(v6.at("url").get<std::string>().starts_with("https://[fe80::1%3]:50124/media/"));
    publisher.unpublish_all();
    core.calls.clear();
    // A completed unpublish_all also drops the session, so this publish is refused before any core
    // call.
    EXPECT_THROW(publisher.publish(item()), Error);
    EXPECT_TRUE(core.calls.empty());
}

TEST_F(MediaPublisherTest, UnpublishAllStopsAtFirstFailureAndKeepsSession) {
    publisher.set_session({{"localHost", "192.0.2.5"}});
    publisher.publish(item());
    core.failing = {"media.remove"};
    EXPECT_THROW(publisher.unpublish_all(), Error);
    core.failing.clear();
    core.calls.clear();
    publisher.publish(item());  // the session was kept
    // There is no server.start here: the failed media.remove ended unpublish_all before it could
    // stop the server, so the old one is still in use.
    EXPECT_EQ(core.calls, (Calls{"media.registerFile", "media.grant"}));
}

TEST_F(MediaPublisherTest, NonUtf8PathRefusedBeforeAnyCall) {
    publisher.set_session({{"localHost", "192.0.2.5"}});
    try {
        // The byte 0xff cannot occur in UTF-8. The hex escape ends at the dot, which is not a hex
        // digit.
        publisher.publish(TransferSource{dir / "bad\xff.mp4", "video/mp4", false});
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), "INVALID_ARGUMENT");
        EXPECT_STREQ(e.what(), "Path is not valid UTF-8");
    }
    EXPECT_TRUE(core.calls.empty());
}

TEST_F(MediaPublisherTest, MissingIdentityGivesEmptyText) {
    std::filesystem::remove(dir / "identity" / "identity.pem");
    publisher.set_session({{"localHost", "192.0.2.5"}});
    publisher.publish(item());
    // A missing identity file does not fail the publish; server.start, the second call, receives
    // an empty string instead.
    EXPECT_EQ(core.args[1].at("certificatePem"), "");
}

TEST_F(MediaPublisherTest, BuiltFromOptionsUsesTheirDirectoryAndMediaPort) {
    Options options;
    options.directory = dir.path();
    options.media_port = 47123;
    MediaPublisher from_options(core.function(), options);
    from_options.set_session({{"localHost", "192.0.2.5"}});
    from_options.publish(item());
    // Asserting through at(1) makes sure a second call exists and is the server start before
    // args[1] is read below.
    ASSERT_EQ(core.calls.at(1), "server.start");
    EXPECT_EQ(core.args[1].at("port"), 47123);
    EXPECT_EQ(core.args[1].at("certificatePem"), "PEM TEXT");
}

}  // namespace
}  // namespace velvane::desktop
