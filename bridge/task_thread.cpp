/*
 * Runs queued closures on one worker: post() appends under the mutex and wakes loop(), which pops
 * from the front until stop() clears running_.
 */
#include "bridge/task_thread.hpp"

namespace velvane::bridge {

TaskThread::~TaskThread() { stop(); }

bool TaskThread::start() {
    std::unique_lock lock(mutex_);
    if (running_) return true;
    running_ = true;
    try {
        // mutex_ stays held until start() returns, so no task runs before id_ is set for
        // on_thread().
        thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    id_ = thread_.get_id();
    return true;
}

bool TaskThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return false;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void TaskThread::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        dropped.swap(tasks_);
    }
    wake_.notify_one();
    // Called from a task, stop() must not join its own thread; loop() ends once that task returns.
    if (thread_.joinable() && !on_thread()) thread_.join();
    // Tasks posted meanwhile were refused; whatever was still queued is
    // destroyed here, outside the lock.
    dropped.clear();
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

void TaskThread::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return !running_ || !tasks_.empty(); });
            if (!running_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Called without the lock, so a task can itself post() or stop().
        task();
    }
}

}  // namespace velvane::bridge
