// Message bodies from the peer, dispatched by the file exchange: the input is
// one JSON body handed to a controller that receives one offered file and
// sends one item, over a core that accepts every packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/json.hpp"
#include "core/options.hpp"
#include "files/file_exchange.hpp"

namespace {

namespace fs = std::filesystem;

// One private folder per run, removed when the run ends.
struct WorkFolder {
    fs::path path;
    WorkFolder() {
        char pattern[] = "/tmp/vl-fuzz-exchange-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        path = made;
        // The ten bytes written here match the "size" of 10 that answer() reports for
        // media.registerFile.
        std::ofstream(path / "item.bin") << "0123456789";
    }
    ~WorkFolder() {
        // The error_code overload reports a failed removal through its argument, so the destructor
        // does not throw for it.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& work_folder() {
    // Built on the first call and shared by later inputs, so whatever one input leaves in the
    // folder is still there for the next.
    static const WorkFolder folder;
    return folder.path;
}

// Plays the core for the exchange: the result depends on the op name, and an op without a case
// gets an empty object.
velvane::Json answer(const std::string& op, const velvane::Json& args) {
    using velvane::Json;
    if (op == "session.receive") return Json{{"accepted", true}};
    if (op == "session.request") {
        // Echoes the caller's type and payload under the session id given to set_session; at()
        // throws when either key is absent.
        return Json{{"version", 1},
                    {"sessionId", "s1"},
                    {"requestId", "q1"},
                    {"type", args.at("type")},
                    {"payload", args.at("payload")}};
    }
    if (op == "media.registerFile") {
        return Json{{"mediaId", "m1"},
                    {"size", 10},
                    {"mimeType", "application/octet-stream"},
                    {"name", "item.bin"}};
    }
    if (op == "server.start") return Json{{"port", 4443}};
    if (op == "media.grant") return Json{{"path", "/media/m1?token=t"}};
    if (op == "file.download.status") {
        return Json{{"state", "receiving"}, {"received", 1}, {"speed", 1}};
    }
    return Json::object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velvane::Json;
    Json body;
    try {
        body = Json::parse(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    velvane::desktop::Options options;
    options.directory = work_folder();
    options.receive_directory = work_folder() / "received";
    // The length picks this option, so the whole input stays JSON: "null" (4 bytes) turns it on,
    // "false" (5 bytes) turns it off.
    options.files = size % 2 == 0;
    velvane::FileExchange exchange(
        answer, options, [](const Json&) { return true; }, nullptr);
    exchange.set_session(Json{{"connectionId", "c1"},
                              {"sessionId", "s1"},
                              {"fingerprint", std::string(64, 'a')},
                              {"remoteHost", "127.0.0.1"},
                              {"localHost", "127.0.0.1"}});
    // Sending comes first, so the body meets an exchange that has already been asked to send. Its
    // own try block lets on_message run even if send throws.
    try {
        exchange.send({velvane::TransferSource{work_folder() / "item.bin",
                                               "application/octet-stream", false}});
    } catch (const std::exception&) {
    }
    try {
        exchange.on_message(body);
        exchange.poll();
    } catch (const std::exception&) {
    }
    const Json events = exchange.take_events();
    // The path granted by answer() carries "token", and no event may repeat it; searching the dump
    // covers keys and values at any depth.
    for (const auto& event : events) {
        if (event.dump().find("token") != std::string::npos) __builtin_trap();
    }
    return 0;
}
