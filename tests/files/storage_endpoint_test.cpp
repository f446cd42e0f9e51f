/*
 * Runs tables of inputs through parse_storage_endpoint and normalize_remote_path and compares the
 * exact results. outcome_of turns a call into text, so accepted and refused inputs share one table
 * and are checked by one string comparison. The endpoint helper supplies the three members
 * protocol, host and port, and a case adds or overwrites others before the call. Error codes and
 * message wording are compared whole, so rewording a message in the parser breaks rows here.
 */
#include "files/storage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"

namespace velvane {
namespace {

// The outcome of one call as text: the canonical result, or code and message.
std::string outcome_of(const Json& input, Json* canonical = nullptr) {
    try {
        Json result = parse_storage_endpoint(input);
        // Written only after a successful parse; on a refusal the caller's object keeps whatever
        // it held before.
        if (canonical) *canonical = result;
        return "ok";
    } catch (const Error& e) {
        return e.code() + ": " + e.what();
    } catch (const std::exception& e) {
        // Reached by exceptions that are not Error, such as the JSON library's type_error. The
        // Error handler stands first so that an Error keeps its code in the text.
        return std::string("other: ") + e.what();
    }
}

// The port is a Json rather than an integer so that a row can pass 443.0, which the library stores
// as a floating-point number.
Json endpoint(const std::string& protocol, const std::string& host, Json port) {
    return Json{{"protocol", protocol}, {"host", host}, {"port", std::move(port)}};
}

TEST(StorageEndpoint, MinimalEndpointGetsAllElevenKeys) {
    Json canonical;
    ASSERT_EQ(outcome_of(endpoint("smb", "nas", 445), &canonical), "ok");
    // Comparing whole objects makes a missing key or a surplus key fail just as a wrong default
    // does.
    EXPECT_EQ(canonical, (Json{{"protocol", "smb"},
                               {"host", "nas"},
                               {"port", 445},
                               {"root", "/"},
                               {"username", ""},
                               {"password", ""},
                               {"share", ""},
                               {"domain", ""},
                               {"hostKeySha256", ""},
                               {"secure", true},
                               {"implicitTls", false}}));
    Json extra = endpoint("ftp", "192.0.2.1", 21);
    extra["unknown"] = "dropped";
    // Runs of slashes shrink to one and the trailing slash goes, so "//a//b/" comes back as
    // "/a/b".
    extra["root"] = "//a//b/";
    ASSERT_EQ(outcome_of(extra, &canonical), "ok");
    EXPECT_FALSE(canonical.contains("unknown"));
    EXPECT_EQ(canonical.at("root"), "/a/b");
    // Parsing the parser's own output must change nothing, so a canonical endpoint can be fed back
    // in any number of times.
    EXPECT_EQ(parse_storage_endpoint(canonical), canonical) << "canonical is a fixed point";
}

TEST(StorageEndpoint, RefusalsInTheirOrder) {
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits a character, base64 needs 43
    // characters and one "=" of padding. The rows below try 42, which is refused, and 43 with and
    // without the padding, which both pass.
    const std::string key43(43, 'A');
    struct Case {
        std::string name;
        Json input;
        std::string outcome;
    };
    // Takes the base by value, so the shared ftp object stays unchanged and each row differs from
    // it in one member.
    auto with = [](Json base, const char* key, Json value) {
        base[key] = std::move(value);
        return base;
    };
    const Json ftp = endpoint("ftp", "nas", 21);
    // Which message appears shows which check spoke first. Port 65536 is stopped by the integer
    // limit as INVALID_ARGUMENT, while 0 passes that and is refused by the port rule as
    // STORAGE_FAILED. A 17-byte protocol fails on length before the list of protocols matters. The
    // share rule holds on ftp too. In the last two rows the JSON library's own type_error reaches
    // the caller, so they depend on that library's wording.
    const std::vector<Case> cases{
        {"not an object", Json::array(), "INVALID_ARGUMENT: Expected string: protocol"},
        {"capitals", endpoint("WebDAV", "nas", 443),
         "STORAGE_FAILED: Unsupported storage protocol"},
        {"17-byte protocol", endpoint(std::string(17, 'w'), "nas", 1),
         "INVALID_ARGUMENT: Invalid string: protocol"},
        {"port 0", endpoint("ftp", "nas", 0), "STORAGE_FAILED: Invalid storage port"},
        {"port 65536", endpoint("ftp", "nas", 65536),
         "INVALID_ARGUMENT: Integer exceeds limit: port"},
        {"port with fraction", endpoint("ftp", "nas", 443.0),
         "INVALID_ARGUMENT: Expected integer: port"},
        {"254-byte host", endpoint("ftp", std::string(254, 'h'), 21),
         "INVALID_ARGUMENT: Invalid string: host"},
        {"host with zone", endpoint("ftp", "fe80::1%eth0", 21),
         "STORAGE_FAILED: Invalid storage host"},
        {"host with slash", endpoint("smb", "nas/share", 445),
         "STORAGE_FAILED: Invalid storage host"},
        {"host with at sign", endpoint("smb", "u@nas", 445),
         "STORAGE_FAILED: Invalid storage host"},
        {"relative root", with(ftp, "root", "a/b"), "STORAGE_FAILED: Invalid remote path"},
        {"dot-dot root", with(ftp, "root", "/a/../b"), "STORAGE_FAILED: Invalid remote path"},
        {"1025-byte password", with(ftp, "password", std::string(1025, 'p')),
         "STORAGE_FAILED: Invalid storage credentials"},
        {"user with line feed", with(ftp, "username", "a\nb"),
         "STORAGE_FAILED: Invalid storage credentials"},
        {"share with slash on ftp", with(ftp, "share", "a/b"), "STORAGE_FAILED: Invalid SMB share"},
        {"share with backslash", with(endpoint("smb", "nas", 445), "share", "a\\b"),
         "STORAGE_FAILED: Invalid SMB share"},
        {"sftp without key", endpoint("sftp", "nas", 22),
         "STORAGE_FAILED: Invalid SFTP SHA256 host key fingerprint"},
        {"sftp with 42 characters",
         with(endpoint("sftp", "nas", 22), "hostKeySha256", "SHA256:" + std::string(42, 'A')),
         "STORAGE_FAILED: Invalid SFTP SHA256 host key fingerprint"},
        {"sftp with 43 and =",
         with(endpoint("sftp", "nas", 22), "hostKeySha256", "SHA256:" + key43 + "="), "ok"},
        {"sftp with 43", with(endpoint("sftp", "nas", 22), "hostKeySha256", "SHA256:" + key43),
         "ok"},
        {"bare IPv6 host", endpoint("ftp", "2001:db8::1", 21), "ok"},
        {"root not a string", with(ftp, "root", 5),
         "other: [json.exception.type_error.302] type must be string, but is number"},
        {"secure not a boolean", with(ftp, "secure", "yes"),
         "other: [json.exception.type_error.302] type must be boolean, but is string"},
    };
    // EXPECT lets the loop go on after a mismatch, and the row's name tells which input failed.
    for (const auto& c : cases) EXPECT_EQ(outcome_of(c.input), c.outcome) << c.name;
}

TEST(StorageEndpoint, WebDavAddresses) {
    struct Case {
        std::string host;
        std::uint64_t port;
        std::string root;
        std::string outcome;  // "ok host port root" or the error
    };
    // A webdav host may be a whole address, whose port and path then replace the members: the
    // first row gives 443 and "/x" but yields 8443 and "/Media Files". Without a path the root
    // member stays, while the lone slash in "nas/" already counts as a path and gives "/". Path
    // rules run on decoded text, so %2E%2E is refused as ".." and %00 as a control character; %2F
    // and %5C have a refusal of their own.
    const std::vector<Case> cases{
        {" https://nas:8443/Media%20Files/ ", 443, "/x", "ok nas 8443 /Media Files"},
        {"nas", 8080, "/x", "ok nas 8080 /x"},
        {"nas/", 8080, "/x", "ok nas 8080 /"},
        {"2001:db8::5", 443, "/x", "ok 2001:db8::5 443 /x"},
        {"https://[2001:db8::5]:8443", 443, "/x", "ok 2001:db8::5 8443 /x"},
        {"http://nas/", 443, "/", "STORAGE_FAILED: WebDAV requires HTTPS"},
        {"https://user@nas/", 443, "/", "STORAGE_FAILED: Invalid WebDAV authority"},
        {"https://nas/a%2Fb", 443, "/",
         "STORAGE_FAILED: Encoded WebDAV path separator is not allowed"},
        {"https://nas/a%5Cb", 443, "/",
         "STORAGE_FAILED: Encoded WebDAV path separator is not allowed"},
        {"https://nas/a%4", 443, "/", "STORAGE_FAILED: Invalid WebDAV path encoding"},
        {"https://nas/a%zz", 443, "/", "STORAGE_FAILED: Invalid WebDAV path encoding"},
        {"https://nas/a?b=1", 443, "/", "STORAGE_FAILED: Invalid WebDAV address"},
        {"https://nas/%2E%2E/etc", 443, "/", "STORAGE_FAILED: Invalid remote path"},
        {"https://nas/a%00b", 443, "/", "STORAGE_FAILED: Invalid remote path"},
        {"   ", 443, "/", "STORAGE_FAILED: Invalid WebDAV address"},
        {"https://nas:0/", 443, "/", "STORAGE_FAILED: Invalid WebDAV port"},
        {"https://" + std::string(254, 'h') + "/", 443, "/",
         "STORAGE_FAILED: Invalid storage host"},
    };
    for (const auto& c : cases) {
        Json input = endpoint("webdav", c.host, c.port);
        input["root"] = c.root;
        Json canonical;
        std::string outcome = outcome_of(input, &canonical);
        // The members are read only on success, because after a refusal canonical is still null
        // and at() would throw.
        if (outcome == "ok") {
            outcome += " " + canonical.at("host").get<std::string>() + " " +
                       std::to_string(canonical.at("port").get<std::uint64_t>()) + " " +
                       canonical.at("root").get<std::string>();
        }
        EXPECT_EQ(outcome, c.outcome) << c.host;
    }
}

TEST(StorageEndpoint, RemotePaths) {
    struct Case {
        std::string path;
        std::string outcome;
    };
    // The limit is 4096 bytes, measured before slashes are merged: a slash and 4095 letters pass,
    // but 4097 slashes are refused although they would shrink to "/". Only the exact segments "."
    // and ".." are forbidden, so "/..." stays. Bytes above 0x7f pass, while tab, 0x7f and
    // backslash do not.
    const std::vector<Case> cases{
        {"/", "/"},
        {"/a//b///c/", "/a/b/c"},
        {"///", "/"},
        {"/Ünï/文件", "/Ünï/文件"},
        {"a/b", "Invalid remote path"},
        {"", "Invalid remote path"},
        {"/a/./b", "Invalid remote path"},
        {"/a/..", "Invalid remote path"},
        {"/a\\b", "Invalid remote path"},
        {"/a\tb", "Invalid remote path"},
        {"/a\x7f", "Invalid remote path"},
        {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
        {std::string(4097, '/'), "Invalid remote path"},
        {"/...", "/..."},
    };
    for (const auto& c : cases) {
        std::string outcome;
        try {
            outcome = normalize_remote_path(c.path);
        } catch (const Error& e) {
            // The table holds only the message, so the code, the same for each refusal, is checked
            // here.
            EXPECT_EQ(e.code(), "STORAGE_FAILED");
            outcome = e.what();
        }
        // Cuts the path to 40 bytes to keep a failure report readable for the rows of about 4096.
        EXPECT_EQ(outcome, c.outcome) << c.path.substr(0, 40);
    }
}

}  // namespace
}  // namespace velvane
