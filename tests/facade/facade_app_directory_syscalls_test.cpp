// The data directory's system calls as strace records them: the lock file
// opened close-on-exec with mode 0600 and locked without waiting, the device
// record flushed before its rename and the folder after it, and the private
// folders made with mode 0700.
#include "facade/application.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.hpp"

namespace velvane::testing {
namespace {

// Runs a helper program under strace, turns each line of the trace into a record, and checks which
// calls were made and in what order. A search returns an index, and the next search in a chain
// starts from it, so a step counts only if it comes after the one before. Descriptor numbers are
// read from the results of opening calls and looked for in later calls, which ties a lock or flush
// to its own file.
struct Call {
    std::string text;
    std::string result;  // what follows " = "
};

// A line `812 flock(5, LOCK_EX|LOCK_NB) = 0` becomes text starting at `flock`, so callers can
// match a call's name at position 0, and result `0`. The text keeps the result part too. Lines
// without " = ", such as exit notices, stay in the list with an empty result.
std::vector<Call> read_trace(const std::string& text) {
    std::vector<Call> calls;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // "-f" puts the pid first.
        const auto first = line.find_first_not_of("0123456789 ");
        if (first != std::string::npos) line = line.substr(first);
        // Splits at the last " = ", since a quoted argument may hold the same characters.
        const auto equals = line.rfind(" = ");
        calls.push_back({line, equals == std::string::npos ? "" : line.substr(equals + 3)});
    }
    return calls;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string fd_of(const Call& call) { return call.result.substr(0, call.result.find(' ')); }

// Index of the first call at or after `from` satisfying `match`, or -1.
template <class F>
long find(const std::vector<Call>& calls, long from, F match) {
    for (long i = std::max(from, 0L); i < static_cast<long>(calls.size()); ++i) {
        if (match(calls[i].text)) return i;
    }
    return -1;
}

// The `%file` class covers calls that take a path; flock and fsync take only a descriptor, so the
// filter has to name them.
TEST(AppDirectorySyscalls, LockRecordAndFolders) {
    TempDir temp;
    const auto data = (temp.path() / "data").string();
    const auto trace = (temp.path() / "trace.txt").string();
    const auto tool =
        std::string(std::getenv("VL_BUILD_DIR")) + "/tests/facade/facade_directory_tool";
    // The leak checker cannot run under ptrace; the tool's leaks are checked
    // elsewhere.
    const auto run = run_command({"strace", "-f", "-o", trace, "-e", "trace=%file,flock,fsync",
                                  "env", "ASAN_OPTIONS=detect_leaks=0", tool, data});
    // Both texts are needed for a skip: any other failure, including one of the tool itself, goes
    // on to the assertion below.
    if (run.status != 0 && has(run.output, "strace: ") &&
        has(run.output, "Operation not permitted")) {
        GTEST_SKIP() << "strace cannot trace here: " << run.output;
    }
    ASSERT_EQ(run.status, 0) << run.output;
    const auto calls = read_trace(read_file(trace));

    const long lock = find(calls, 0, [](const std::string& t) {
        return has(t, "application.lock\"") && has(t, "O_CREAT");
    });
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(has(calls[lock].text, "O_RDWR")) << calls[lock].text;
    EXPECT_TRUE(has(calls[lock].text, "O_CLOEXEC")) << calls[lock].text;
    EXPECT_TRUE(has(calls[lock].text, ", 0600)")) << calls[lock].text;
    const std::string lock_fd = fd_of(calls[lock]);
    EXPECT_GE(find(calls, lock,
                   [&](const std::string& t) {
                       return t.rfind("flock(" + lock_fd + ", LOCK_EX|LOCK_NB)", 0) == 0;
                   }),
              0);

    const long tmp = find(calls, 0, [](const std::string& t) {
        return has(t, "device.json.tmp\"") && has(t, "O_CREAT");
    });
    ASSERT_GE(tmp, 0);
    const long flushed = find(calls, tmp, [&](const std::string& t) {
        return t.rfind("fsync(" + fd_of(calls[tmp]) + ")", 0) == 0;
    });
    ASSERT_GE(flushed, 0);
    // Matching the prefix accepts renameat and renameat2 as well. The closing quote in
    // `/device.json"` keeps the temporary name from passing as the target.
    const long renamed = find(calls, flushed, [](const std::string& t) {
        return (t.rfind("rename", 0) == 0) && has(t, "device.json.tmp\"") &&
               has(t, "/device.json\"");
    });
    ASSERT_GE(renamed, 0);
    const long folder = find(calls, renamed, [&](const std::string& t) {
        return has(t, "\"" + data + "\"") && has(t, "O_DIRECTORY");
    });
    ASSERT_GE(folder, 0);
    EXPECT_GE(find(calls, folder,
                   [&](const std::string& t) {
                       return t.rfind("fsync(" + fd_of(calls[folder]) + ")", 0) == 0;
                   }),
              0);

    // The quotes around the path make the match exact, so the call for `data/identity` cannot
    // stand in for `data`. The trace shows the mode asked for, before any umask.
    for (const std::string& folder_path : {data, data + "/identity"}) {
        const long made = find(calls, 0, [&](const std::string& t) {
            return t.rfind("mkdir", 0) == 0 && has(t, "\"" + folder_path + "\"");
        });
        ASSERT_GE(made, 0) << folder_path;
        EXPECT_TRUE(has(calls[made].text, ", 0700)")) << calls[made].text;
    }
}

}  // namespace
}  // namespace velvane::testing
