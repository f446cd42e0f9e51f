// Builds a receiving facade on the directory named by argv[1], starts and
// stops it once, and exits: the process the syscall check traces.
#include <cstdio>
#include <exception>

#include "facade/application.hpp"
#include "tests/fakes/fakes.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        velvane::desktop::Options options;
        options.directory = argv[1];
        velvane::desktop::Application app(1, options);
        app.start();
        app.stop();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
