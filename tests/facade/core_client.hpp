#pragma once
// Small helpers for tests that talk to a Core through request texts.

#include <stdexcept>
#include <string>

#include "facade/core.hpp"
#include "core/json.hpp"

namespace velvane::testing {

inline Json config(const std::string& role, const std::string& channel = "cast",
                   const std::string& device_id = "self-device") {
    return Json{{"role", role}, {"channel", channel}, {"deviceId", device_id}, {"name", "Desk"}};
}

inline std::string request_text(const std::string& op, const Json& args,
                                const std::string& request_id = "1") {
    return Json{{"requestId", request_id}, {"op", op}, {"args", args}}.dump();
}

// The parsed response of one operation.
inline Json call(Core& core, const std::string& op, const Json& args = Json::object()) {
    return Json::parse(core.handle(request_text(op, args)));
}

// The data of an operation that must succeed.
inline Json ok(Core& core, const std::string& op, const Json& args = Json::object()) {
    const Json response = call(core, op, args);
    if (!response.at("ok").get<bool>()) {
        throw std::runtime_error(op + " failed: " + response.dump());
    }
    return response.at("data");
}

// "code: message" of a failed response, or "ok".
inline std::string outcome(const Json& response) {
    if (response.at("ok").get<bool>()) return "ok";
    return response.at("error").at("code").get<std::string>() + ": " +
           response.at("error").at("message").get<std::string>();
}

inline std::string outcome(Core& core, const std::string& op, const Json& args = Json::object()) {
    return outcome(call(core, op, args));
}

}  // namespace velvane::testing
