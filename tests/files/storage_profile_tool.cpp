// A separate process for the profile store: saves or loads one profile and
// prints "ok <id or endpoint>" or "error <code> <message>". The tests run it
// under another user and with failing system calls.
//   storage_profile_tool save DIR ID NAME ENDPOINT_JSON
//   storage_profile_tool load DIR ID
#include <csignal>
#include <cstdio>
#include <string>

#include "core/error.hpp"
#include "files/storage.hpp"

int main(int argc, char** argv) {
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "save" && argc == 6) {
            velvane::StorageProfileStore store(argv[2]);
            const auto id = store.save(argv[3], argv[4], velvane::Json::parse(argv[5]));
            std::printf("ok %s\n", id.c_str());
            return 0;
        }
        if (command == "load" && argc == 4) {
            velvane::StorageProfileStore store(argv[2]);
            std::printf("ok %s\n", store.load(argv[3]).dump().c_str());
            return 0;
        }
        std::fprintf(stderr, "usage: storage_profile_tool save|load DIR ID ...\n");
        return 2;
    } catch (const velvane::Error& e) {
        std::printf("error %s %s\n", e.code().c_str(), e.what());
    } catch (const std::exception& e) {
        std::printf("error other %s\n", e.what());
    }
    return 1;
}
