#pragma once

// What an action threw, for tests that compare the program's error code and
// message: Error gives its code, any other exception "(other)", and an
// action that returned "(none)".

#include <exception>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace velvane::testing {

struct Outcome {
    std::string code;
    std::string message;
};

inline Outcome failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return {error.code(), error.what()};
    } catch (const std::exception& error) {
        return {"(other)", error.what()};
    }
    return {"(none)", ""};
}

}  // namespace velvane::testing
