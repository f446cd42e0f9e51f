/*
 * Runs DNS-SD registration, browsing and resolving over an asynchronous platform layer and hands
 * the results to a polling owner. Completions write only into a State that they share with the
 * Service, so one that arrives after the Service is gone still has valid memory. Browsing fills a
 * set of known names; instances() starts a resolve for them at intervals, and the resolved records
 * wait in a queue until a later instances() call collects them. The destructor cancels what is
 * running, waits for a limited time and then withdraws the registration.
 */
#include "transport/dns_sd.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>

#include <arpa/inet.h>

#include "platform/mdns/mdns_platform.hpp"
#include "platform/utf8.hpp"
#include "platform/dns/dns_message.hpp"

// Lock order: State::mutex only. Platform calls are made without it.

namespace velvane {

namespace {

using Clock = std::chrono::steady_clock;
using platform::DnsSdHandle;

// These three limits bound the memory that answers from the network can take up.
constexpr std::size_t kMaxKnownNames = 128;
constexpr std::size_t kMaxWaiting = 256;
constexpr std::size_t kMaxTxtItems = 32;
// Each known name is resolved again at this interval, which is how changed ports or TXT values are
// noticed.
constexpr auto kResolveScan = std::chrono::seconds(5);
// Covers the whole teardown: both waits in the destructor share one deadline.
constexpr auto kTeardownLimit = std::chrono::seconds(2);

// Text handed to the platform must be valid UTF-8 (up to a NUL, as C text).
std::string checked_utf8(const std::string& text) {
    // With no NUL, find returns npos and substr keeps the whole text.
    std::string cut = text.substr(0, text.find('\0'));
    if (!platform::is_valid_utf8(cut)) throw std::runtime_error("Invalid UTF-8 DNS-SD value");
    return cut;
}

// Text from the network: valid UTF-8, else empty.
std::string network_utf8(const std::string& text) {
    return platform::is_valid_utf8(text) ? text : std::string();
}

// Shared by the Service and the resolve's completion, so either may let go of it first.
struct ResolveRequest {
    std::string name;
    DnsSdHandle handle = 0;  // owner's thread only
    bool done = false;       // guarded by State::mutex
};

// Everything a completion touches; shared with every pending completion.
struct State {
    // Guards the flags, status, names and queue against completions from other threads. It is not
    // recursive, so a platform call made under it would deadlock if its completion ran at once.
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    bool browse_finished = true;
    bool registration_finished = true;
    bool deregistering = false;
    bool stopping = false;
    // Holds the last error; a later success does not clear it.
    std::uint32_t status = 0;
    std::set<std::string> known;
    std::vector<DnsSdInstance> waiting;
    // Set once a registration has succeeded; the destructor needs this handle to withdraw it.
    std::optional<DnsSdHandle> registered;
    // Immutable after creation.
    std::uint32_t interface_index = 0;

    void on_browse(std::uint32_t result, std::vector<platform::DnsSdBrowseRecord> records) {
        std::lock_guard lock(mutex);
        // Only a cancelled result ends the browse. Any other error is just recorded and
        // browse_finished stays false, so the destructor still cancels the browse and waits for
        // it.
        if (stopping || result != 0) {
            if (result == platform::kDnsSdCancelled) {
                browse_finished = true;
            } else if (result != 0) {
                status = result;
            }
            changed.notify_all();
            return;
        }
        try {
            for (auto& record : records) {
                std::string name = network_utf8(record.instance_name);
                if (name.empty()) continue;
                // A TTL of 0 is the mDNS goodbye: the name is forgotten and a removal is queued.
                // Any other TTL adds the name, and a repeated one changes nothing in the set.
                if (record.ttl != 0) {
                    if (known.size() < kMaxKnownNames) known.insert(std::move(name));
                } else {
                    known.erase(name);
                    if (waiting.size() < kMaxWaiting) {
                        DnsSdInstance removed;
                        removed.name = std::move(name);
                        removed.removed = true;
                        waiting.push_back(std::move(removed));
                    }
                }
            }
        } catch (const std::bad_alloc&) {
            status = platform::kDnsSdInvalidData;
        }
        changed.notify_all();
    }

    void on_resolve(ResolveRequest& request, std::uint32_t result,
                    std::optional<platform::DnsSdResolved> instance) {
        std::lock_guard lock(mutex);
        // Set before the early returns, so a failed resolve also counts as finished. Otherwise its
        // name would never be resolved again and the destructor would wait until its deadline.
        request.done = true;
        changed.notify_all();
        if (stopping || result != 0 || !instance) return;
        // A name that said goodbye during the resolve is dropped, so its record cannot follow its
        // own removal. When the queue is full the result is lost, but the name stays known and a
        // later scan resolves it again.
        if (!known.contains(request.name) || waiting.size() >= kMaxWaiting) return;
        try {
            DnsSdInstance record;
            record.name = network_utf8(request.name);
            char text[INET6_ADDRSTRLEN] = {};
            // IPv4 is preferred, and IPv6 is used only when there is no IPv4 address.
            if (instance->ipv4) {
                ::inet_ntop(AF_INET, instance->ipv4->data(), text, sizeof text);
                record.host = text;
            } else if (instance->ipv6) {
                ::inet_ntop(AF_INET6, instance->ipv6->data(), text, sizeof text);
                record.host = text;
                // A link-local address means nothing without its interface: fe80::1 on interface 3
                // becomes "fe80::1%3".
                if (record.host.starts_with("fe80:")) {
                    record.host += "%" + std::to_string(instance->interface_index);
                }
            }
            record.port = instance->port;
            const std::size_t count = std::min(instance->txt.size(), kMaxTxtItems);
            for (std::size_t i = 0; i < count; ++i) {
                record.txt[network_utf8(instance->txt[i].first)] =
                    network_utf8(instance->txt[i].second);
            }
            // Without an address there is nothing to connect to, so the record is not queued.
            if (!record.host.empty()) waiting.push_back(std::move(record));
        } catch (const std::bad_alloc&) {
            status = platform::kDnsSdInvalidData;
        }
    }

    // Completes both the registration and, once deregistering is set, the withdrawal. A
    // registration that succeeds in spite of a cancel still stores its handle, so the destructor
    // can withdraw it. A cancelled result is expected and is not reported as an error.
    void on_registered(std::uint32_t result, std::optional<DnsSdHandle> handle) {
        std::lock_guard lock(mutex);
        if (deregistering || result != 0) {
            if (result != 0 && result != platform::kDnsSdCancelled) status = result;
        } else {
            registered = handle;
        }
        registration_finished = true;
        changed.notify_all();
    }
};

// The owner's side of the service. The request list and the handles are touched only by the
// owner's thread; whatever completions also use lies in State.
class Service final : public DnsSdService {
public:
    Service(std::shared_ptr<State> state, std::unique_ptr<platform::DnsSdPlatform> platform,
            std::function<Clock::time_point()> clock, std::string service_name)
        : state_(std::move(state)),
          platform_(std::move(platform)),
          clock_(std::move(clock)),
          service_name_(std::move(service_name)) {}

    void start(std::optional<platform::DnsSdRegistration> registration, bool browse) {
        // There is no platform when the configuration neither announces nor browses; the service
        // then stays idle.
        if (!platform_) return;
        const auto index = state_->interface_index;
        if (registration) {
            {
                std::lock_guard lock(state_->mutex);
                // Cleared before the platform call, because the completion may run before that
                // call returns. Clearing it afterwards would overwrite the completion's true and
                // make the destructor wait for nothing.
                state_->registration_finished = false;
            }
            auto started = platform_->start_register(
                std::move(*registration), index,
                [state = state_](std::uint32_t result, std::optional<DnsSdHandle> handle) {
                    state->on_registered(result, handle);
                });
            registration_handle_ = started.handle;
            // Any status but pending means that the operation did not start, so no completion is
            // awaited.
            if (started.status != platform::kDnsSdPending) refused(started.status, true);
        }
        if (browse) {
            {
                std::lock_guard lock(state_->mutex);
                state_->browse_finished = false;
            }
            auto started = platform_->start_browse(
                service_name_, index,
                [state = state_](std::uint32_t result,
                                 std::vector<platform::DnsSdBrowseRecord> records) {
                    state->on_browse(result, std::move(records));
                });
            browse_handle_ = started.handle;
            if (started.status != platform::kDnsSdPending) refused(started.status, false);
        }
    }

    ~Service() override {
        if (!platform_) return;
        // Uses the real clock and not clock_, since the condition variable waits in real time.
        const auto deadline = Clock::now() + kTeardownLimit;
        bool browse_finished, registration_finished;
        {
            std::lock_guard lock(state_->mutex);
            // Set before the cancels, so browse and resolve results that still arrive queue
            // nothing more.
            state_->stopping = true;
            browse_finished = state_->browse_finished;
            registration_finished = state_->registration_finished;
        }
        if (!browse_finished) platform_->cancel(browse_handle_);
        if (!registration_finished) platform_->cancel(registration_handle_);
        for (const auto& request : requests_) platform_->cancel(request->handle);
        std::optional<DnsSdHandle> registered;
        {
            std::unique_lock lock(state_->mutex);
            // The wait comes before registered is read, because a registration still under way may
            // yet succeed and would then need withdrawing. After the deadline teardown goes on
            // regardless.
            state_->changed.wait_until(lock, deadline, [this] {
                return state_->browse_finished && state_->registration_finished &&
                       std::all_of(requests_.begin(), requests_.end(),
                                   [](const auto& r) { return r->done; });
            });
            registered = state_->registered;
            if (registered) {
                // The flag is used a second time, now for the withdrawal, and is again cleared
                // before the platform call.
                state_->registration_finished = false;
                state_->deregistering = true;
            }
        }
        if (registered) {
            const auto result = platform_->start_deregister(
                *registered, [state = state_](std::uint32_t r, std::optional<DnsSdHandle> h) {
                    state->on_registered(r, h);
                });
            std::unique_lock lock(state_->mutex);
            // If the withdrawal did not start, nothing will set the flag, so there is no wait.
            if (result == platform::kDnsSdPending) {
                state_->changed.wait_until(lock, deadline,
                                           [this] { return state_->registration_finished; });
            }
            state_->registered.reset();
        }
        // Whatever is still outstanding completes into the shared state.
        platform_.reset();
    }

    // Returns what completions have queued since the last call and, when a scan is due, starts new
    // resolves. It does not wait for them, so their records come with a later call.
    std::vector<DnsSdInstance> instances() override {
        std::vector<std::shared_ptr<ResolveRequest>> finished;
        {
            std::lock_guard lock(state_->mutex);
            // The done flags are read under the lock. Running requests move to the front in their
            // order, finished ones to the back, where they are cut off and released outside the
            // lock.
            auto split = std::stable_partition(requests_.begin(), requests_.end(),
                                               [](const auto& r) { return !r->done; });
            finished.assign(std::make_move_iterator(split),
                            std::make_move_iterator(requests_.end()));
            requests_.erase(split, requests_.end());
        }
        // Harmless for a finished resolve; it releases the platform's hold.
        for (const auto& request : finished) platform_->cancel(request->handle);
        finished.clear();

        std::vector<DnsSdInstance> out;
        std::vector<std::string> due;
        {
            std::lock_guard lock(state_->mutex);
            out = std::move(state_->waiting);
            state_->waiting.clear();
            if (!platform_) return out;
            const auto now = clock_();
            // Between scans only the queue is handed over. With a scan at 0 s, a name browsed at 1
            // s is first resolved by the first call at 5 s or later.
            if (now < next_scan_) return out;
            for (const auto& name : state_->known) {
                // A resolve that takes longer than the scan interval is not started twice.
                const bool running = std::any_of(requests_.begin(), requests_.end(),
                                                 [&](const auto& r) { return r->name == name; });
                if (!running) due.push_back(name);
            }
            next_scan_ = now + kResolveScan;
        }
        for (auto& name : due) {
            auto request = std::make_shared<ResolveRequest>();
            request->name = name;
            // Listed before it starts, so that a started resolve is always one the destructor can
            // cancel.
            requests_.push_back(request);
            auto started = platform_->start_resolve(
                std::move(name), state_->interface_index,
                [state = state_, request](std::uint32_t result,
                                          std::optional<platform::DnsSdResolved> instance) {
                    state->on_resolve(*request, result, std::move(instance));
                });
            request->handle = started.handle;
            // Takes off the request just added. The name is still known, so the next scan tries it
            // again.
            if (started.status != platform::kDnsSdPending) requests_.pop_back();
        }
        return out;
    }

    std::uint32_t status() const override {
        std::lock_guard lock(state_->mutex);
        return state_->status;
    }

private:
    // Puts the flag back to finished, so the destructor neither cancels nor waits for an operation
    // that never began.
    void refused(std::uint32_t result, bool registration) {
        std::lock_guard lock(state_->mutex);
        (registration ? state_->registration_finished : state_->browse_finished) = true;
        state_->status = result;
    }

    std::shared_ptr<State> state_;
    std::unique_ptr<platform::DnsSdPlatform> platform_;
    std::function<Clock::time_point()> clock_;
    const std::string service_name_;
    // Owner's thread only.
    DnsSdHandle registration_handle_ = 0;
    DnsSdHandle browse_handle_ = 0;
    std::vector<std::shared_ptr<ResolveRequest>> requests_;  // done flags under the lock
    // The default is the clock's epoch, so the first instances() call already scans.
    Clock::time_point next_scan_{};
};

}  // namespace

// Supplies the real mDNS platform, adapter list, host name and steady clock; the overload below
// accepts replacements for them.
DnsSdDependencies system_dns_sd_dependencies() {
    DnsSdDependencies d;
    d.platform = [](const ChosenInterface& chosen) -> std::unique_ptr<platform::DnsSdPlatform> {
        return std::make_unique<platform::MdnsPlatform>(
            platform::MdnsInterface{chosen.index, chosen.address.address, chosen.address.netmask});
    };
    d.adapters = list_ipv4_adapters;
    d.host_name = [] { return dns_sd_host_name(); };
    d.clock = [] { return Clock::now(); };
    return d;
}

std::unique_ptr<DnsSdService> make_dns_sd_service(const DnsSdConfig& config) {
    return make_dns_sd_service(config, system_dns_sd_dependencies());
}

// Checks the texts and picks the interface before it creates the platform, so bad input throws
// with nothing started.
std::unique_ptr<DnsSdService> make_dns_sd_service(const DnsSdConfig& config,
                                                  DnsSdDependencies deps) {
    const std::string service_name = checked_utf8(config.service_type) + ".local";

    const auto adapters = deps.adapters();
    const auto chosen = choose_interface(adapters);
    // This applies even when the configuration neither announces nor browses.
    if (!chosen) throw std::runtime_error("No active IPv4 discovery interface");

    std::optional<platform::DnsSdRegistration> registration;
    if (config.announce) {
        platform::DnsSdRegistration r;
        r.host_name = deps.host_name();
        // The label stays one label even if it holds a dot.
        r.instance_name =
            dns::escape_label(checked_utf8(config.instance_name)) + "." + service_name;
        for (const auto& [key, value] : config.txt) {
            r.txt.emplace_back(checked_utf8(key), checked_utf8(value));
        }
        r.ipv4 = chosen->address.address;
        r.port = config.port;
        registration = std::move(r);
    }

    auto state = std::make_shared<State>();
    state->interface_index = chosen->index;
    std::unique_ptr<platform::DnsSdPlatform> platform;
    if (config.announce || config.browse) {
        platform = deps.platform(*chosen);
        if (!platform) throw std::runtime_error("Cannot create DNS-SD service");
    }
    auto clock = deps.clock ? deps.clock : [] { return Clock::now(); };
    auto service =
        std::make_unique<Service>(state, std::move(platform), std::move(clock), service_name);
    // Started only after the unique_ptr owns the service: if start() throws, the destructor
    // cancels what had already begun.
    service->start(std::move(registration), config.browse);
    return service;
}

}  // namespace velvane
