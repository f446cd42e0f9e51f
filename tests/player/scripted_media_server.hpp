#pragma once
// ScriptedMediaServer: tests/peers/faulty_media_server.py with a test
// identity, for the misbehaving cases of the "vlp" stream ("stall": answers
// HEAD, never the body of a range GET). Stopped by its pid when the object
// goes.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/player/pinned_media_server.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

class ScriptedMediaServer {
public:
    ScriptedMediaServer(const std::string& mode, std::uint64_t size, const TestIdentity& identity)
        : identity_file_(write_identity(dir_, identity)),
          process_(ProcessOptions{
              {debian_python3(),
               std::string(std::getenv("VL_SOURCE_DIR")) + "/tests/peers/faulty_media_server.py",
               mode, std::to_string(size), identity_file_},
              {},
              {},
              "scripted-" + mode}) {
        if (!process_.wait_for_line("PORT ")) throw std::runtime_error("scripted server silent");
        for (const auto& line : process_.lines()) {
            if (line.starts_with("PORT ")) {
                port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
            }
        }
    }
    std::string url() const {
        return "https://127.0.0.1:" + std::to_string(port_) +
               "/media/0123456789abcdef0123456789abcdef?token=" + std::string(64, 'a');
    }
    // Waits (bounded) for a request line starting with `text`, e.g. "REQUEST GET".
    bool wait_for(const std::string& text) { return process_.wait_for_line(text); }

private:
    static std::string write_identity(const TempDir& dir, const TestIdentity& identity) {
        const auto file = dir.path() / "identity.pem";
        write_file(file, identity.pem);
        return file.string();
    }

    TempDir dir_;
    std::string identity_file_;
    Process process_;
    std::uint16_t port_ = 0;
};

}  // namespace velvane::testing
