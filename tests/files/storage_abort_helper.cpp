// A storage suite that dies without unwinding: it starts every storage
// server, lists samba's shares once (which starts samba's RPC helpers,
// outside smbd's process group), prints "ready <fixture folder>", waits
// for a file "go" in that folder and aborts. files_storage_servers_test
// checks that no server and no folder outlives it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/files/storage_servers.hpp"

int main() {
    using namespace velvane::testing;
    StorageServers servers;
    (void)run_command({"smbclient", "-p", std::to_string(servers.port(StorageServer::samba)), "-U",
                       servers.user() + "%" + servers.password(), "-L", "//127.0.0.1"});
    std::printf("ready %s\n", servers.folder().c_str());
    std::fflush(stdout);
    wait_until([&] { return std::filesystem::exists(servers.folder() / "go"); },
               std::chrono::seconds(60));
    std::abort();
}
