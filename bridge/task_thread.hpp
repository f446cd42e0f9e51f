#pragma once
// TaskThread: the peer's signalling thread. Tasks run in order on one
// thread; run() waits for the task's result (running it inline when called
// on the thread itself). After stop() every posted task is dropped unrun,
// so completions that arrive late are harmless. Shared (std::shared_ptr) by
// the peer and by pending GStreamer completions.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velvane::bridge {

class TaskThread {
public:
    TaskThread() = default;
    ~TaskThread();
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    bool start();
    // False (task dropped) when the thread is not running.
    bool post(std::function<void()> task);
    void stop();  // joins; pending tasks are dropped
    bool on_thread() const { return std::this_thread::get_id() == id_; }

    template <typename F>
    auto run(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if (on_thread()) return f();
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto result = task->get_future();
        if (!post([task] { (*task)(); })) {
            throw std::runtime_error("signalling thread is not running");
        }
        return result.get();
    }

private:
    void loop();

    std::mutex mutex_;  // guards tasks_, running_
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace velvane::bridge
