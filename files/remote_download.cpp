// The copy runs on its own thread and may outlive its owner (see the
// header): everything it touches lives in the shared State. Lock order: only
// State::mutex.
#include "files/remote_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/clock.hpp"
#include "core/random_hex.hpp"
#include "core/utf8_path.hpp"
#include "files/storage.hpp"

namespace velvane {
namespace {

constexpr std::uint64_t kReportBytes = 262144;
constexpr auto kTeardownWait = std::chrono::seconds(2);

// Closes the file when an exception leaves run; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// write may take fewer bytes than asked, so the loop advances by what was taken. An interrupted
// call is repeated, and a result of zero counts as failure, which keeps the loop from spinning.
void write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "staging write");
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

struct RemoteDownload::State {
    // Immutable once the worker runs.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::filesystem::path temp;
    std::thread thread;  // owner thread only

    std::mutex mutex;
    std::condition_variable ended_changed;
    Json status{{"state", "receiving"}, {"received", 0}, {"speed", 0}};  // guarded by mutex
    bool ended = false;     // guarded by mutex: the worker is past its last storage call
    bool orphaned = false;  // guarded by mutex: the owner is gone; the worker cleans up

    void publish(std::uint64_t received, SteadyTime start) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_now() - start);
        // At least 1 ms, so the division below is never by zero. The speed is the average since
        // the start, in bytes per second: 500000 bytes after 250 ms give 2000000.
        const auto ms = std::max<std::int64_t>(1, elapsed.count());
        std::lock_guard lock(mutex);
        status["received"] = received;
        status["speed"] = static_cast<double>(received) * 1000.0 / static_cast<double>(ms);
    }

    void run(RemoteMedia item);
    void finish(const char* state);
};

// Runs on the worker thread. Every failure, a cancel included, is thrown and ends in the one catch
// below, so each path reaches finish exactly where the owner waits for it.
void RemoteDownload::State::run(RemoteMedia item) {
    try {
        const SteadyTime start = steady_now();
        auto client = StorageClient::create(item.endpoint, cancel);
        const Json entry = client.stat(item.path);
        if (entry.at("directory").get<bool>() || entry.at("size").get<std::uint64_t>() != item.size) {
            throw std::runtime_error("remote file changed");
        }
        Fd file;
        // O_EXCL with O_NOFOLLOW refuses an entry that already has this name, a symbolic link
        // included; 0600 keeps the partial file to its owner.
        file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.fd < 0) throw std::system_error(errno, std::generic_category(), "staging file");

        std::uint64_t received = 0;
        std::uint64_t reported = 0;
        const auto sink = [&](const std::uint8_t* bytes, std::size_t size) {
            // received never exceeds item.size, so this subtraction cannot wrap, whereas received
            // + size could.
            if (size > item.size - received) throw std::runtime_error("more than the offered size");
            write_all(file.fd, bytes, size);
            received += size;
            if (received - reported >= kReportBytes) {
                publish(received, start);
                reported = received;
            }
        };
        // An offered size of 0 skips the loop and completes with an empty file.
        while (received < item.size) {
            if (cancel->load()) throw std::runtime_error("cancelled");
            const std::uint64_t before = received;
            // The sink advances received during the call, so it is also the next offset: if 600 of
            // 1000 bytes arrive, the next call asks for 400 from offset 600.
            client.read_sequential(item.path, received, item.size - received, sink);
            // A call that moved nothing means the file ended early; a short
            // one (FTP, SFTP) goes on from where it stopped.
            if (received == before) throw std::runtime_error("remote file truncated");
        }
        // Closed by hand because close can report a late write error, which the destructor would
        // drop. Setting fd to -1 keeps the destructor from closing the number again.
        const int closed = ::close(file.fd);
        file.fd = -1;
        if (closed != 0 || cancel->load()) throw std::runtime_error("close failed or cancelled");
        publish(received, start);
        {
            std::lock_guard lock(mutex);
            // Set before finish, so a caller that sees "complete" also finds the path.
            status["path"] = utf8_path(temp);
        }
        finish("complete");
    } catch (...) {
        finish("failed");
    }
}

// ended is set and orphaned is read under one lock. Either the destructor sees ended and deletes
// the file, or this sees orphaned and does.
void RemoteDownload::State::finish(const char* state) {
    std::lock_guard lock(mutex);
    status["state"] = state;
    ended = true;
    if (orphaned) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    ended_changed.notify_all();
}

RemoteDownload::RemoteDownload(RemoteMedia item, const std::filesystem::path& staging_directory)
    : state_(std::make_shared<State>()) {
    item.endpoint = parse_storage_endpoint(item.endpoint);
    item.path = normalize_remote_path(item.path);
    std::filesystem::create_directories(staging_directory);
    // temp must be set before the thread starts, as run reads it without the mutex.
    state_->temp = staging_directory / (random_hex(16) + ".part");
    // The worker's own reference keeps the state alive when it is orphaned.
    state_->thread = std::thread([state = state_, item = std::move(item)]() mutable {
        state->run(std::move(item));
    });
}

// The flag is raised before the wait so that the worker can stop early. Once ended is seen, the
// join has only the tail of run to wait for, and the file is deleted after that.
RemoteDownload::~RemoteDownload() {
    auto& s = *state_;
    s.cancel->store(true);
    std::unique_lock lock(s.mutex);
    if (s.ended_changed.wait_for(lock, kTeardownWait, [&] { return s.ended; })) {
        lock.unlock();
        s.thread.join();
        std::error_code ignored;
        std::filesystem::remove(s.temp, ignored);
        return;
    }
    // Set under the same lock that found ended false, so finish cannot miss it. The detach is
    // required: destroying a joinable std::thread terminates the process.
    s.orphaned = true;
    lock.unlock();
    s.thread.detach();
}

Json RemoteDownload::status() {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

std::unique_ptr<StagedDownload> start_remote_download(const Json& storage, const Json& path,
                                                      std::uint64_t size,
                                                      const std::filesystem::path& staging_directory) {
    return std::make_unique<RemoteDownload>(
        RemoteMedia{storage, path.get<std::string>(), size}, staging_directory);
}

}  // namespace velvane
