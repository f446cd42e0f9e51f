#include "transport/identity.hpp"

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "platform/files.hpp"
#include "tests/support/harness.hpp"

namespace velvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

std::string fingerprint_char(char c) { return std::string(64, c); }

Json peers_with(std::size_t count) {
    Json peers = Json::object();
    for (std::size_t i = 0; i < count; ++i) {
        peers["peer-" + std::to_string(1000 + i)] = fingerprint_char('a');
    }
    return peers;
}

mode_t file_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void expect_error(const std::function<void()>& step, const std::string& code,
                  const std::string& message) {
    try {
        step();
        ADD_FAILURE() << "expected " << code << " " << message;
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Loader and saver cases: each prepares the folder, runs one loader and either
// checks the result or the error it must raise.
struct StorageCase {
    const char* name;
    std::function<void(const fs::path& dir)> prepare;
    std::function<void(const fs::path& dir)> run;
    const char* code;  // empty: must succeed
    const char* message;
};

TEST(TransportIdentity, LoaderAndSaverCases) {
    const auto identity_of = [](const fs::path& dir) { load_or_create_identity(dir.string()); };
    const auto peers_of = [](const fs::path& dir) { load_trusted_peers(dir.string()); };
    const auto peers_file = [](const std::string& text) {
        return [text](const fs::path& dir) { write_file(dir / "peers.json", text); };
    };
    const auto nothing = [](const fs::path&) {};
    const StorageCase cases[] = {
        {"missing folder", [](const fs::path& dir) { fs::remove(dir); }, identity_of, "IDENTITY_IO",
         "Identity directory must exist"},
        {"first start", nothing,
         [](const fs::path& dir) {
             const DeviceIdentity identity = load_or_create_identity(dir.string());
             EXPECT_EQ(identity.certificate_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
             EXPECT_EQ(identity.private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
             EXPECT_EQ(read_file(dir / "identity.pem"),
                       identity.certificate_pem + identity.private_key_pem);
             std::vector<std::string> names;
             for (const auto& entry : fs::directory_iterator(dir)) {
                 names.push_back(entry.path().filename().string());
             }
             EXPECT_EQ(names, std::vector<std::string>{"identity.pem"});
         },
         "", ""},
        {"identity of 16384 bytes",
         [](const fs::path& dir) { write_file(dir / "identity.pem", std::string(16384, 'x')); },
         [](const fs::path& dir) {
             const DeviceIdentity identity = load_or_create_identity(dir.string());
             EXPECT_EQ(identity.certificate_pem.size(), 16384u);
             EXPECT_EQ(identity.certificate_pem, identity.private_key_pem);
         },
         "", ""},
        {"identity of 16385 bytes",
         [](const fs::path& dir) { write_file(dir / "identity.pem", std::string(16385, 'x')); },
         identity_of, "IDENTITY_IO", "Invalid identity storage"},
        {"identity is a folder",
         [](const fs::path& dir) { fs::create_directory(dir / "identity.pem"); }, identity_of,
         "IDENTITY_IO", "Invalid identity storage"},
        {"peers absent", nothing,
         [](const fs::path& dir) {
             EXPECT_EQ(load_trusted_peers(dir.string()), Json::object());
             EXPECT_FALSE(fs::exists(dir / "peers.json"));
         },
         "", ""},
        {"peers {}", peers_file("{}"),
         [](const fs::path& dir) { EXPECT_EQ(load_trusted_peers(dir.string()), Json::object()); },
         "", ""},
        {"peers with 128 members", peers_file(peers_with(128).dump()),
         [](const fs::path& dir) { EXPECT_EQ(load_trusted_peers(dir.string()).size(), 128u); }, "",
         ""},
        {"peers empty", peers_file(""), peers_of, "INVALID_REQUEST", "Request size is invalid"},
        {"peers array", peers_file("[]"), peers_of, "INVALID_REQUEST",
         "Request must be a JSON object"},
        {"peers duplicate",
         peers_file("{\"a\":\"" + fingerprint_char('1') + "\",\"a\":\"" + fingerprint_char('2') +
                    "\"}"),
         peers_of, "INVALID_REQUEST", "Duplicate JSON object key"},
        {"peers 129 members", peers_file(peers_with(129).dump()), peers_of, "IDENTITY_IO",
         "Too many trusted peers"},
        {"peers 63 characters", peers_file("{\"a\":\"" + std::string(63, 'f') + "\"}"), peers_of,
         "IDENTITY_IO", "Invalid trusted peer storage"},
        {"peers 65 characters", peers_file("{\"a\":\"" + std::string(65, 'f') + "\"}"), peers_of,
         "IDENTITY_IO", "Invalid trusted peer storage"},
        {"peers number", peers_file("{\"a\":5}"), peers_of, "IDENTITY_IO",
         "Invalid trusted peer storage"},
        {"peers 129-character key",
         peers_file("{\"" + std::string(129, 'k') + "\":\"" + fingerprint_char('a') + "\"}"),
         peers_of, "IDENTITY_IO", "Invalid trusted peer storage"},
        {"peers 128-character key, any 64 characters",
         peers_file("{\"" + std::string(128, 'k') + "\":\"" + std::string(64, '?') + "\"}"),
         [](const fs::path& dir) { EXPECT_EQ(load_trusted_peers(dir.string()).size(), 1u); }, "",
         ""},
        {"peers over 65536 bytes", peers_file("{\"a\":\"" + std::string(65536, 'f') + "\"}"),
         peers_of, "IDENTITY_IO", "Invalid identity storage"},
        {"save 129 members", nothing,
         [](const fs::path& dir) { save_trusted_peers(dir.string(), peers_with(129)); },
         "LIMIT_EXCEEDED", "Too many trusted peers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path dir = temp / "identity";
        fs::create_directory(dir);
        c.prepare(dir);
        if (std::string(c.code).empty()) {
            c.run(dir);
        } else {
            expect_error([&] { c.run(dir); }, c.code, c.message);
            if (std::string(c.name) == "save 129 members") {
                EXPECT_FALSE(fs::exists(dir / "peers.json"));
            }
        }
    }
}

TEST(TransportIdentity, SecondLoadReturnsTheStoredFileUnchanged) {
    TempDir temp;
    const DeviceIdentity created = load_or_create_identity(temp.path().string());
    const std::string stored = read_file(temp / "identity.pem");
    const DeviceIdentity loaded = load_or_create_identity(temp.path().string());
    EXPECT_EQ(loaded.certificate_pem, stored);
    EXPECT_EQ(loaded.private_key_pem, stored);
    EXPECT_EQ(read_file(temp / "identity.pem"), stored);
    EXPECT_EQ(file_mode(temp / "identity.pem"), 0600u);
}

TEST(TransportIdentity, CertificateMatchesTheOpensslTools) {
    TempDir temp;
    const DeviceIdentity identity = load_or_create_identity(temp.path().string());
    const std::string pem = (temp / "identity.pem").string();

    const auto text = run_command({"openssl", "x509", "-in", pem, "-noout", "-text"});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("Subject: CN = Velvane"), std::string::npos);
    EXPECT_NE(text.output.find("Issuer: CN = Velvane"), std::string::npos);
    EXPECT_NE(text.output.find("prime256v1"), std::string::npos);
    EXPECT_NE(text.output.find("ecdsa-with-SHA256"), std::string::npos);
    EXPECT_EQ(text.output.find("X509v3 extensions"), std::string::npos);

    // Valid for 3650 more days, not for 3651.
    EXPECT_EQ(run_command({"openssl", "x509", "-in", pem, "-noout", "-checkend",
                           std::to_string(3649L * 86400)})
                  .status,
              0);
    EXPECT_NE(run_command({"openssl", "x509", "-in", pem, "-noout", "-checkend",
                           std::to_string(3651L * 86400)})
                  .status,
              0);

    const auto key = run_command({"openssl", "pkey", "-in", pem, "-noout", "-check"});
    EXPECT_EQ(key.status, 0) << key.output;

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(identity.certificate_pem.data(),
                        static_cast<int>(identity.certificate_pem.size())),
        &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    ASSERT_TRUE(cert);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()),
                             X509_get0_notAfter(cert.get())),
              1);
    EXPECT_EQ(days, 3651);
    EXPECT_EQ(seconds, 0);

    const std::string fingerprint = certificate_fingerprint(cert.get());
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    const auto digest = run_command(
        {"sh", "-c", "openssl x509 -in '" + pem + "' -outform DER | sha256sum | cut -d' ' -f1"});
    ASSERT_EQ(digest.status, 0);
    EXPECT_EQ(digest.output.substr(0, 64), fingerprint);
    EXPECT_EQ(certificate_fingerprint(nullptr), "");

    // Two identities never share a serial or a key.
    TempDir other;
    EXPECT_NE(load_or_create_identity(other.path().string()).private_key_pem,
              identity.private_key_pem);
}

TEST(TransportIdentity, FailedFolderSyncAfterTheRenameKeepsMemoryAndFileTogether) {
    TempDir temp;
    const std::string dir = temp.path().string();
    Json peers = Json::object();
    platform::files_testing::fail_folder_sync = true;
    bool trusted = false;
    EXPECT_NO_THROW(trusted = trust_peer_in(dir, peers, "a-device", fingerprint_char('a')));
    platform::files_testing::fail_folder_sync = false;
    EXPECT_TRUE(trusted);
    EXPECT_EQ(peers, Json({{"a-device", fingerprint_char('a')}})) << "memory follows the file";
    EXPECT_EQ(load_trusted_peers(dir), peers);
}

TEST(TransportIdentity, TrustWritesOnlyOnChangeAndForgetAlwaysRewrites) {
    TempDir temp;
    const std::string dir = temp.path().string();
    Json peers = Json::object();
    EXPECT_TRUE(trust_peer_in(dir, peers, "b-device", fingerprint_char('b')));
    EXPECT_TRUE(trust_peer_in(dir, peers, "a-device", fingerprint_char('a')));
    const std::string expected = "{\"a-device\":\"" + fingerprint_char('a') + "\",\"b-device\":\"" +
                                 fingerprint_char('b') + "\"}";
    EXPECT_EQ(read_file(temp / "peers.json"), expected);
    EXPECT_EQ(file_mode(temp / "peers.json"), 0600u);
    EXPECT_EQ(load_trusted_peers(dir), peers);

    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(temp / "peers.json", old_time);
    EXPECT_FALSE(trust_peer_in(dir, peers, "a-device", fingerprint_char('a')));
    EXPECT_EQ(fs::last_write_time(temp / "peers.json"), old_time);

    forget_peer_in(dir, peers, "not-there");
    EXPECT_NE(fs::last_write_time(temp / "peers.json"), old_time);
    EXPECT_EQ(read_file(temp / "peers.json"), expected);

    // A changed certificate overwrites the stored one.
    EXPECT_TRUE(trust_peer_in(dir, peers, "a-device", fingerprint_char('c')));
    EXPECT_EQ(peers["a-device"], fingerprint_char('c'));
    forget_peer_in(dir, peers, "a-device");
    forget_peer_in(dir, peers, "b-device");
    EXPECT_EQ(read_file(temp / "peers.json"), "{}");
    EXPECT_EQ(peers, Json::object());
    EXPECT_FALSE(fs::exists(temp / "peers.json.tmp"));
}

TEST(TransportIdentity, NonAsciiIdsAreStoredAsUtf8AndInvalidUtf8IsRefused) {
    TempDir temp;
    const std::string dir = temp.path().string();
    Json peers = Json::object();
    EXPECT_TRUE(trust_peer_in(dir, peers, "Gerät-ü", fingerprint_char('d')));
    EXPECT_EQ(read_file(temp / "peers.json"), "{\"Gerät-ü\":\"" + fingerprint_char('d') + "\"}");
    const std::string before = read_file(temp / "peers.json");
    EXPECT_THROW(trust_peer_in(dir, peers, std::string("bad\xff", 4), fingerprint_char('e')),
                 nlohmann::json::type_error);
    EXPECT_EQ(read_file(temp / "peers.json"), before);
    EXPECT_EQ(peers.size(), 1u);
}

TEST(TransportIdentity, FailedSavesKeepFileAndMemory) {
    TempDir temp;
    const std::string dir = temp.path().string();
    Json peers = peers_with(128);
    save_trusted_peers(dir, peers);
    const std::string before = read_file(temp / "peers.json");

    // A 129th device is refused, nothing changes.
    expect_error([&] { trust_peer_in(dir, peers, "new-device", fingerprint_char('f')); },
                 "LIMIT_EXCEEDED", "Too many trusted peers");
    EXPECT_EQ(peers.size(), 128u);
    EXPECT_EQ(read_file(temp / "peers.json"), before);

    // A folder where the temporary file goes: the write fails.
    Json small = Json::object();
    small["x"] = fingerprint_char('1');
    save_trusted_peers(dir, small);
    const std::string small_text = read_file(temp / "peers.json");
    fs::create_directory(temp / "peers.json.tmp");
    expect_error([&] { trust_peer_in(dir, small, "y", fingerprint_char('2')); }, "IDENTITY_IO",
                 "Cannot save identity storage");
    EXPECT_EQ(read_file(temp / "peers.json"), small_text);
    EXPECT_EQ(small.size(), 1u);
    fs::remove(temp / "peers.json.tmp");

    // A folder in place of the target: the rename fails and the ".tmp" goes.
    TempDir second;
    fs::create_directory(second / "peers.json");
    Json other = Json::object();
    expect_error([&] { trust_peer_in(second.path().string(), other, "y", fingerprint_char('2')); },
                 "IDENTITY_IO", "Cannot replace identity storage");
    EXPECT_FALSE(fs::exists(second / "peers.json.tmp"));
    EXPECT_TRUE(fs::is_directory(second / "peers.json"));
    EXPECT_EQ(other, Json::object());
}

TEST(TransportIdentity, StaleTemporaryFileDoesNotLeakItsMode) {
    TempDir temp;
    write_file(temp / "peers.json.tmp", std::string(100, 'z'));
    fs::permissions(temp / "peers.json.tmp", fs::perms(0666), fs::perm_options::replace);
    save_trusted_peers(temp.path().string(), Json::object());
    EXPECT_EQ(read_file(temp / "peers.json"), "{}");
    EXPECT_EQ(file_mode(temp / "peers.json"), 0600u);
    EXPECT_FALSE(fs::exists(temp / "peers.json.tmp"));
}

TEST(TransportIdentity, StorageFileHelpers) {
    TempDir temp;
    expect_error([&] { read_storage_file((temp / "absent").string(), 10); }, "IDENTITY_IO",
                 "Cannot read identity storage");
    write_file(temp / "ten", "0123456789");
    EXPECT_EQ(read_storage_file((temp / "ten").string(), 10), "0123456789");
    expect_error([&] { read_storage_file((temp / "ten").string(), 9); }, "IDENTITY_IO",
                 "Invalid identity storage");
    write_storage_file((temp / "name.pem").string(), "abc");
    EXPECT_EQ(read_file(temp / "name.pem"), "abc");
    // The sibling keeps the full name: a stray "name.tmp" is not touched.
    write_file(temp / "name.tmp", "keep");
    write_storage_file((temp / "name.pem").string(), "def");
    EXPECT_EQ(read_file(temp / "name.tmp"), "keep");
    EXPECT_EQ(read_file(temp / "name.pem"), "def");
}

}  // namespace
}  // namespace velvane
