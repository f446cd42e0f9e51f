// The receiver's answers to remote-storage batches: the first byte picks
// the batch's kind and phase (probe, item command sent, item active), the
// rest is one JSON body handed to the tasks, with every "@@" replaced by
// the current item's id (random, so a fuzzer could not guess it). No event
// may carry the endpoint or its password.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "files/remote_storage_tasks.hpp"

namespace {

struct Script {
    int requests = 0;
    std::string item_id;
    velvane::Json operator()(const std::string& op, const velvane::Json& args) {
        using velvane::Json;
        if (op == "session.request") {
            const Json& payload = args.at("payload");
            if (payload.contains("mediaId")) item_id = payload.at("mediaId").get<std::string>();
            return Json{{"version", 1},
                        {"sessionId", "s1"},
                        {"requestId", "r" + std::to_string(++requests)},
                        {"type", args.at("type")},
                        {"payload", args.at("payload")}};
        }
        return Json::object();
    }
};

velvane::Json ack(const std::string& request) {
    return velvane::Json{{"kind", "ack"}, {"sessionId", "s1"}, {"requestId", request}, {"ok", true}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velvane::Json;
    if (size < 1) return 0;
    const bool download = (data[0] & 1) != 0;
    const int phase = (data[0] >> 1) % 3;  // 0 probe, 1 item sent, 2 item active
    auto script = std::make_shared<Script>();
    velvane::RemoteStorageTasks tasks(
        [script](const std::string& op, const Json& args) { return (*script)(op, args); });
    tasks.set_session(Json{{"connectionId", "c1"}, {"sessionId", "s1"}});
    try {
        const Json endpoint{{"protocol", "smb"}, {"host", "nas"},         {"port", 445},
                            {"root", "/"},       {"password", "s3cret-pw"}};
        const Json items = Json::array(
            {Json{{"path", "/films/a.mp4"}, {"name", "a.mp4"}, {"size", 100}, {"mimeType", "video/mp4"}},
             Json{{"path", "/films/b.mp4"}, {"name", "b.mp4"}, {"size", 0}, {"mimeType", "video/mp4"}}});
        tasks.start(endpoint, items, download);
        if (phase >= 1) tasks.on_message(ack("r1"));
        if (phase >= 2) tasks.on_message(ack("r2"));
    } catch (const std::exception&) {
        __builtin_trap();  // the scripted batch itself never fails
    }
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (auto at = text.find("@@"); at != std::string::npos; at = text.find("@@", at)) {
        text.replace(at, 2, script->item_id);
        at += script->item_id.size();
    }
    Json body;
    try {
        body = Json::parse(text);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        tasks.on_message(body);
        tasks.check_timeout();
        tasks.on_message(body);
    } catch (const std::exception&) {
    }
    for (const auto& event : tasks.take_events()) {
        const std::string text = event.dump();
        if (text.find("s3cret-pw") != std::string::npos || text.find("\"storage\"") != std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
