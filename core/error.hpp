#pragma once
// velvane::Error: the one exception type of the core and the network
// components. A std::runtime_error whose what() is the message, plus a
// machine-readable code in upper case with underscores ("INVALID_ARGUMENT").
//
// Thrown by value, caught by constant reference; copyable. Every thrower
// passes a fixed, non-empty code. The class adds no virtual operation.

#include <stdexcept>
#include <string>
#include <utility>

namespace velvane {

class Error : public std::runtime_error {
public:
    Error(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}

    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

}  // namespace velvane
