/*
 * Holds the callbacks of unfinished operations in one map per kind, keyed by handles from a single
 * counter, so a handle belongs to one operation across the maps. A start files its callback if its
 * configured answer is pending; a fire method or cancel later looks it up under the mutex and
 * calls it after unlocking. The mutex covers the call list, the maps and the counter. The answers
 * and switches are plain members, so set them before the call they are meant to steer.
 */
#pragma once
// FakeDnsSdPlatform: a DnsSdPlatform for tests. It records every start and
// cancel with its arguments, answers starts with the status the test chose,
// and completes operations only when the test fires them, from any thread
// (immediately, later, or from inside cancel through on_cancel).
//
// platform() hands out a forwarding object that the code under test may own
// and destroy; the fake itself stays with the test. Thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dns_sd_platform.h"

namespace velvane::testing {

class FakeDnsSdPlatform : public std::enable_shared_from_this<FakeDnsSdPlatform> {
public:
    using Handle = platform::DnsSdHandle;

    // The fields filled depend on the operation: deregister and cancel set only the handle, and
    // registration is filled for register alone. A refused start is recorded with handle 0.
    struct Call {
        std::string operation;  // "register", "deregister", "browse", "resolve", "cancel"
        Handle handle = 0;      // the new handle, or the one cancelled / withdrawn
        std::string name;       // query or instance name
        std::uint32_t interface_index = 0;
        platform::DnsSdRegistration registration;
    };

    // Answers of the next starts.
    std::uint32_t register_answer = platform::kDnsSdPending;
    std::uint32_t deregister_answer = platform::kDnsSdPending;
    std::uint32_t browse_answer = platform::kDnsSdPending;
    std::uint32_t resolve_answer = platform::kDnsSdPending;
    // When set, cancel() completes an open operation with 1223 itself.
    bool cancel_completes = true;
    // When set, a deregistration completes with 0 inside start_deregister's
    // caller thread right after it returns (from a helper thread).
    bool deregister_completes = true;
    // Runs inside cancel(), before the cancellation completes.
    std::function<void(Handle)> on_cancel;

    // Defined below the proxy class, whose complete type it needs.
    std::unique_ptr<platform::DnsSdPlatform> platform();

    // Returns a copy, so a test can walk the list while other threads add to it.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_of(const std::string& operation) const {
        std::vector<Call> out;
        // calls() takes the lock itself. The mutex is not recursive, so it must not be held here.
        for (auto& c : calls()) {
            if (c.operation == operation) out.push_back(c);
        }
        return out;
    }

    // Completions, from the calling thread. False when the operation is not
    // open (never started, finished or cancelled).
    bool fire_browse(Handle h, std::uint32_t status, std::vector<platform::DnsSdBrowseRecord> r) {
        platform::BrowseCallback cb;
        {
            std::lock_guard lock(mutex_);
            auto it = browses_.find(h);
            if (it == browses_.end()) return false;
            // Copied, not moved: a browse can report many times and stays open until it is
            // cancelled.
            cb = it->second;
        }
        // Called without the lock, so the callback may start or cancel operations on this same
        // fake without a deadlock.
        cb(status, std::move(r));
        return true;
    }
    bool fire_resolve(Handle h, std::uint32_t status, std::optional<platform::DnsSdResolved> r) {
        platform::ResolveCallback cb;
        {
            std::lock_guard lock(mutex_);
            auto it = resolves_.find(h);
            if (it == resolves_.end()) return false;
            cb = std::move(it->second);
            // A resolve completes once. The entry goes before the callback runs, so a second fire
            // for the handle returns false.
            resolves_.erase(it);
        }
        cb(status, std::move(r));
        return true;
    }
    // The registered argument is the handle that the callback receives, chosen by the test. Also
    // completes withdrawals kept open by start_deregister, since they wait in the same map.
    bool fire_register(Handle h, std::uint32_t status, std::optional<Handle> registered) {
        platform::RegisterCallback cb;
        {
            std::lock_guard lock(mutex_);
            auto it = registers_.find(h);
            if (it == registers_.end()) return false;
            cb = std::move(it->second);
            registers_.erase(it);
        }
        cb(status, registered);
        return true;
    }
    std::vector<Handle> open_resolves() const {
        std::lock_guard lock(mutex_);
        std::vector<Handle> out;
        // Handles only grow and the map is sorted, so the result is in the order of starting.
        for (auto& [h, cb] : resolves_) out.push_back(h);
        return out;
    }

    // DnsSdPlatform, reached through platform().
    platform::DnsSdStart start_register(platform::DnsSdRegistration reg, std::uint32_t index,
                                        platform::RegisterCallback done) {
        std::lock_guard lock(mutex_);
        // Counting starts at 1, which leaves 0 to mean that nothing was started.
        const Handle h = register_answer == platform::kDnsSdPending ? next_++ : 0;
        calls_.push_back({"register", h, reg.instance_name, index, reg});
        // The callback of a refused start is dropped without being called; the caller learns of
        // the refusal from the returned status.
        if (h) registers_[h] = std::move(done);
        return {register_answer, h};
    }
    std::uint32_t start_deregister(Handle registered, platform::RegisterCallback done) {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is looked at, so refused withdrawals show up in calls()
            // too.
            calls_.push_back({"deregister", registered, {}, 0, {}});
            if (deregister_answer != platform::kDnsSdPending) return deregister_answer;
            if (!deregister_completes) {
                // The open withdrawal gets a handle of its own, while the call list shows the
                // registered one. If a single registration took handle 1, its withdrawal is fired
                // with 2.
                registers_[next_++] = std::move(done);
                return deregister_answer;
            }
        }
        // Runs on the calling thread before this function returns, so the caller must cope with a
        // completion that arrives ahead of the pending status. The lock is already released here.
        done(platform::kDnsSdSuccess, std::nullopt);
        return platform::kDnsSdPending;
    }
    platform::DnsSdStart start_browse(std::string query, std::uint32_t index,
                                      platform::BrowseCallback done) {
        std::lock_guard lock(mutex_);
        const Handle h = browse_answer == platform::kDnsSdPending ? next_++ : 0;
        calls_.push_back({"browse", h, query, index, {}});
        if (h) browses_[h] = std::move(done);
        return {browse_answer, h};
    }
    platform::DnsSdStart start_resolve(std::string name, std::uint32_t index,
                                       platform::ResolveCallback done) {
        std::lock_guard lock(mutex_);
        const Handle h = resolve_answer == platform::kDnsSdPending ? next_++ : 0;
        calls_.push_back({"resolve", h, name, index, {}});
        if (h) resolves_[h] = std::move(done);
        return {resolve_answer, h};
    }
    // The hook runs unlocked and before the lookup, so it may complete the operation itself. A
    // resolve fired from the hook is then gone from its map and gets no second, cancelled
    // completion; a browse fired there stays open and still gets one.
    void cancel(Handle h) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({"cancel", h, {}, 0, {}});
        }
        if (on_cancel) on_cancel(h);
        // The entry stays in its map, so a test can still fire a late completion after the cancel.
        if (!cancel_completes) return;
        platform::BrowseCallback browse;
        platform::ResolveCallback resolve;
        platform::RegisterCallback reg;
        {
            std::lock_guard lock(mutex_);
            // At most one map can hold the handle. An unknown or finished handle matches none, and
            // the cancel is then merely recorded.
            if (auto it = browses_.find(h); it != browses_.end()) {
                browse = std::move(it->second);
                browses_.erase(it);
            } else if (auto r = resolves_.find(h); r != resolves_.end()) {
                resolve = std::move(r->second);
                resolves_.erase(r);
            } else if (auto g = registers_.find(h); g != registers_.end()) {
                reg = std::move(g->second);
                registers_.erase(g);
            }
        }
        // At most one of the three is set. They are called after unlocking for the same reason as
        // in the fire methods.
        if (browse) browse(platform::kDnsSdCancelled, {});
        if (resolve) resolve(platform::kDnsSdCancelled, std::nullopt);
        if (reg) reg(platform::kDnsSdCancelled, std::nullopt);
    }

private:
    // Mutable because the const readers lock it as well.
    mutable std::mutex mutex_;
    Handle next_ = 1;
    std::vector<Call> calls_;
    std::map<Handle, platform::BrowseCallback> browses_;
    std::map<Handle, platform::ResolveCallback> resolves_;
    std::map<Handle, platform::RegisterCallback> registers_;
};

namespace detail {
// Destroying the proxy cancels nothing: open operations stay with the fake and can still be fired.
class FakeDnsSdProxy final : public platform::DnsSdPlatform {
public:
    explicit FakeDnsSdProxy(std::shared_ptr<FakeDnsSdPlatform> fake) : fake_(std::move(fake)) {}
    platform::DnsSdStart start_register(platform::DnsSdRegistration r, std::uint32_t i,
                                        platform::RegisterCallback d) override {
        return fake_->start_register(std::move(r), i, std::move(d));
    }
    std::uint32_t start_deregister(platform::DnsSdHandle h, platform::RegisterCallback d) override {
        return fake_->start_deregister(h, std::move(d));
    }
    platform::DnsSdStart start_browse(std::string q, std::uint32_t i,
                                      platform::BrowseCallback d) override {
        return fake_->start_browse(std::move(q), i, std::move(d));
    }
    platform::DnsSdStart start_resolve(std::string n, std::uint32_t i,
                                       platform::ResolveCallback d) override {
        return fake_->start_resolve(std::move(n), i, std::move(d));
    }
    void cancel(platform::DnsSdHandle h) override { fake_->cancel(h); }

private:
    // Shared ownership keeps the fake alive as long as the code under test holds the proxy.
    std::shared_ptr<FakeDnsSdPlatform> fake_;
};
}  // namespace detail

// shared_from_this requires that the fake is already owned by a shared_ptr; otherwise it throws
// std::bad_weak_ptr.
inline std::unique_ptr<platform::DnsSdPlatform> FakeDnsSdPlatform::platform() {
    return std::make_unique<detail::FakeDnsSdProxy>(shared_from_this());
}

}  // namespace velvane::testing
