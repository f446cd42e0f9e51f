// vlcore: a test tool that runs request lines through one in-process core.
// JSON request texts on standard input, one per line; one response per line
// on standard output. Never installed and never on a socket.
#include <iostream>
#include <string>

#include "facade/core.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace {

void usage(std::ostream& out) {
    out << "usage: vlcore [--role dst|src] [--channel cast|files]\n"
           "Reads core request texts, one per line, from standard input and writes one\n"
           "response per line to standard output.\n"
           "This is a test tool: it links the test stand-ins of the control transport,\n"
           "media store, HTTPS media server, file receiver and file download, so those\n"
           "operations answer from scripted fakes, not from real services.\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string role = "dst";
    std::string channel = "cast";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
        if ((arg == "--role" || arg == "--channel") && i + 1 < argc) {
            (arg == "--role" ? role : channel) = argv[++i];
            continue;
        }
        usage(std::cerr);
        return 2;
    }
    try {
        velvane::Core core(velvane::Json{{"role", role},
                                         {"channel", channel},
                                         {"deviceId", "vlcore-device"},
                                         {"name", "vlcore"}});
        std::string line;
        while (std::getline(std::cin, line)) {
            std::cout << core.handle(line) << '\n' << std::flush;
        }
    } catch (const velvane::Error& error) {
        std::cerr << "vlcore: " << error.code() << ": " << error.what() << '\n';
        return 1;
    }
    return 0;
}
