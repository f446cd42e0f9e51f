/*
 * Runs multicast DNS service discovery on one IPv4 interface: it announces and answers for
 * registered services, browses for instances and resolves them. The start calls store an operation
 * under mutex_ and wake the worker thread, which receives datagrams and lets tick send and
 * complete whatever is due. Received responses fill the cache, from which browses and resolves
 * take their results; received queries mark records of the registered services as due. Completions
 * are collected as closures under the lock and run after its release, counted per handle so that
 * cancel can wait for them. Destruction says goodbye, stops the worker and then completes what was
 * still pending.
 */
#include "platform/mdns/mdns_platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dns/dns_message.hpp"

// Lock order: mutex_ only; callbacks run with it released.

namespace velvane::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Also tells peers apart: a response from another source port is ignored, and a query from one
// gets a legacy unicast reply.
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kHostTtl = 120;  // SRV and A
// PTR and TXT.
constexpr std::uint32_t kOtherTtl = 4500;
// Largest message that the records of one service may fill. build_records refuses more, so the
// announcement of a single service stays well below kSendLimit.
constexpr std::size_t kRegistrationLimit = 1400;
// A datagram longer than this arrives truncated and is dropped by receive.
constexpr std::size_t kReceiveBuffer = 9000;
constexpr std::size_t kSendLimit = 9000;
// Counted in records, not in names. The low-water mark below comes to 2048 * 7 / 8 = 1792, so an
// eviction at the limit frees up to 256 records.
constexpr std::size_t kCacheLimit = 2048;
// Eviction frees this much room at once, so a flood pays for it rarely.
constexpr std::size_t kCacheLowWater = kCacheLimit * 7 / 8;
// Received TTLs are cut to 75 minutes before any arithmetic; the layer's own
// records (120 s and 4500 s) stay exact.
constexpr std::uint32_t kMaxTtl = 4500;
// Instances a successful resolve keeps out of eviction, and for how long.
constexpr std::size_t kResolvedLimit = 128;
constexpr auto kResolvedHold = std::chrono::minutes(2);
// Responder: a record is multicast at most once per second; answers wait
// 20 to 120 ms so that the answers of several queries go out together.
constexpr auto kMulticastInterval = 1s;
constexpr int kAnswerDelayMinMs = 20;
constexpr int kAnswerDelayMaxMs = 120;
// One receive pass handles at most this many datagrams and stops early when
// it has held the lock this long.
constexpr int kReceiveBatch = 64;
// Checked between datagrams, so the one being handled is finished first.
constexpr auto kReceiveBudget = 20ms;
// Seconds. A querier on another port does not follow the multicast traffic and so misses goodbyes;
// a short lifetime bounds how long it keeps a stale record.
constexpr std::uint32_t kLegacyTtlCap = 10;
// Browse intervals double from 1 s: 1, 2, 4 and so on to 2048 s, and then stay at 3600 s.
constexpr auto kMaxBrowseInterval = std::chrono::minutes(60);
constexpr auto kResolveRetry = 1s;
constexpr auto kResolveTimeout = 3s;
// Longest sleep of the worker when nothing asks for an earlier wake-up.
constexpr auto kIdleWake = 250ms;
const char* const kServiceEnumeration = "_services._dns-sd._udp.local";

// "Player._http._tcp.local" gives "_http._tcp.local". The result is empty when the name does not
// split or has fewer than two labels, which build_records takes as an invalid instance name.
std::string strip_first_label(const std::string& name) {
    auto labels = dns::split_name(name);
    if (!labels || labels->size() < 2) return {};
    labels->erase(labels->begin());
    return dns::join_labels(*labels);
}

// TTL and the cache-flush flag are left out on purpose of the comparison: a known answer with a
// partly elapsed TTL must still match the record it stands for.
bool same_record_key(const dns::Record& a, const dns::Record& b) {
    return a.type == b.type && a.rclass == b.rclass && dns::names_equal(a.name, b.name) &&
           a.data == b.data;
}

// Exact rdata as a hash key: two records of one name and type are the same
// record exactly when their keys are equal.
std::string data_key(const dns::RecordData& data) {
    // The leading variant index keeps different kinds of data apart even when their bytes agree,
    // such as raw bytes that spell a PTR target.
    std::string out(1, static_cast<char>(data.index()));
    auto put16 = [&out](std::uint16_t v) {
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v & 0xff));
    };
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, dns::RawData>) {
                out.append(d.bytes.begin(), d.bytes.end());
            } else if constexpr (std::is_same_v<T, dns::PtrData>) {
                out += d.target;
            } else if constexpr (std::is_same_v<T, dns::SrvData>) {
                put16(d.priority);
                put16(d.weight);
                put16(d.port);
                out += d.target;
            } else if constexpr (std::is_same_v<T, dns::TxtData>) {
                for (const auto& item : d.items) {
                    // The length prefix keeps item boundaries in the key; without it the items
                    // "ab", "c" and "a", "bc" would give the same key.
                    put16(static_cast<std::uint16_t>(item.size()));
                    out += item;
                }
            } else {
                out.append(d.address.begin(), d.address.end());
            }
        },
        data);
    return out;
}

// Name (case-folded) and type: the unit that a cache-flush record replaces.
std::string group_key(std::string_view name, std::uint16_t type) {
    // The type is a fixed two-byte suffix after a NUL, so a PTR group (type 12) ends in the bytes
    // 0, 0, 12.
    std::string out = dns::name_key(name);
    out.push_back('\0');
    out.push_back(static_cast<char>(type >> 8));
    out.push_back(static_cast<char>(type & 0xff));
    return out;
}

// Splits at the first '=', so "path=/a=b" gives "path" and "/a=b". An item without '=' gets an
// empty value and then looks the same as "key=". Order and duplicate keys are kept.
std::vector<std::pair<std::string, std::string>> txt_pairs(const dns::TxtData& txt) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : txt.items) {
        // An empty item is what build_records writes for a service without text; it carries no
        // pair.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            out.emplace_back(item, std::string());
        } else {
            out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
    }
    return out;
}

}  // namespace

// All state and logic behind MdnsPlatform. The worker holds a pointer to this object, so it must
// be joined before any member or descriptor goes away.
struct MdnsPlatform::Impl {
    // Lives from start_register until it is deregistered, or until it is cancelled or the socket
    // fails before its first announcement. The callback is copied for a success, because a later
    // socket failure reports through it again.
    struct Service {
        DnsSdHandle handle = 0;
        std::string instance, type_name, host;
        // goodbye_records and answer_query use the indexes 0 to 4 as literals, and the arrays
        // below have one slot per record, so the order and number set in build_records must not
        // change alone.
        std::vector<dns::Record> records;  // PTR, enumeration PTR, SRV, TXT, A
        RegisterCallback done;
        // Set with the first announcement. Before that cancel can withdraw the service; afterwards
        // start_deregister is the way to remove it.
        bool completed = false;
        bool failure_reported = false;
        int announcements = 0;
        // The default lies at the clock's epoch, so the first tick announces at once.
        Clock::time_point next_announce{};
        // Responder state per record of `records`: when it was last
        // multicast, and an answer waiting to go out (its due time, and
        // whether it goes as an answer or as an additional record).
        std::array<Clock::time_point, 5> last_multicast{};
        std::array<std::optional<Clock::time_point>, 5> due{};
        std::array<bool, 5> due_as_answer{};
    };
    // Holds its own goodbye records because the Service is already erased when this is stored. The
    // next tick sends them and completes it.
    struct Deregistration {
        DnsSdHandle handle = 0;
        std::vector<dns::Record> goodbye;
        RegisterCallback done;
    };
    // Stays until cancelled or until shutdown; its callback is copied for each delivery, since it
    // is called many times.
    struct Browse {
        DnsSdHandle handle = 0;
        std::string query;
        BrowseCallback done;
        // What the callback has been told so far. tick compares it with the cached PTR set and
        // delivers the differences.
        std::map<std::string, std::string> reported;  // name key -> name
        Clock::time_point next_query{};
        Clock::duration interval = 1s;
    };
    // Ends with the first of three events: the cache holds all that try_resolve needs, the timeout
    // passes, or it is cancelled.
    struct Resolve {
        DnsSdHandle handle = 0;
        std::string instance;
        ResolveCallback done;
        Clock::time_point started{};
        // Counts the first query and its retry, so it ends at 2; a query sent just for the address
        // is not counted.
        int queries = 0;
        bool asked_address = false;
    };
    // Replaced as a whole when the record is received again, which restarts both its lifetime and
    // its refresh steps.
    struct CacheEntry {
        dns::Record record;  // ttl already cut to kMaxTtl
        Clock::time_point created{};
        Clock::time_point expiry{};
        // Index of the next refresh, 0 to 3 for 80, 85, 90 and 95 %; at 4 no further refresh is
        // asked.
        int refresh_step = 0;
    };
    // The records of one name and type, by data key.
    using CacheGroup = std::unordered_map<std::string, CacheEntry>;
    using Delivery = std::pair<DnsSdHandle, std::function<void()>>;

    // Immutable after construction.
    MdnsInterface interface;
    // Stays -1 offline and after a failed setup; the send functions then do nothing.
    int fd = -1;
    int wake_fd = -1;
    // 0 or the reason why the start calls refuse. Being fixed after construction, it is read
    // without the lock.
    std::uint32_t setup = 0;

    // Guarded by mutex_.
    std::mutex mutex_;
    // Signalled when completions have finished running; cancel waits on it.
    std::condition_variable delivered_;
    bool stopping = false;
    // Makes the worker poll the wake descriptor alone, since a broken socket would otherwise end
    // each poll at once.
    bool socket_failed = false;
    DnsSdHandle next_handle = 1;
    std::map<DnsSdHandle, Service> services;
    std::map<DnsSdHandle, Deregistration> deregistrations;
    std::map<DnsSdHandle, Browse> browses;
    std::map<DnsSdHandle, Resolve> resolves;
    std::unordered_map<std::string, CacheGroup> cache;  // by group_key
    // Has to change together with each insertion and erasure, because make_room compares this
    // number, not the groups, with the limit.
    std::size_t cache_count = 0;                         // entries of all groups
    std::map<std::string, Clock::time_point> resolved;   // name key -> kept until
    // Completions per handle that are collected but have not finished running. A handle without
    // any has no entry.
    std::map<DnsSdHandle, int> in_delivery;
    std::mt19937 random{std::random_device{}()};

    std::thread worker;  // set in the constructor, before any other call

    // Offline: no socket and no worker; nothing is sent, and datagrams come
    // only through feed().
    Impl(const MdnsInterface& iface, bool offline) : interface(iface) {
        // setup stays 0 here, so operations can be started offline; they progress when feed is
        // called.
        if (offline) return;
        setup = open_socket();
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The socket's own error is kept if both calls fail.
        if (setup == 0 && wake_fd < 0) setup = kDnsSdSocketFailure;
        if (setup == 0) {
            worker = std::thread([this] { run(); });
        }
    }

    // Does one pass of the worker on the caller's thread: handle the datagram, run tick, deliver.
    // The arrival interface and truncation checks belong to receive and do not happen here.
    void feed(std::span<const std::uint8_t> bytes, const sockaddr_in& source) {
        std::vector<Delivery> deliveries;
        {
            std::lock_guard lock(mutex_);
            if (stopping) return;
            handle_datagram(bytes, source);
            tick(Clock::now(), deliveries);
            // Counted under the same lock that collected them, so cancel cannot slip in between
            // and miss a completion about to run.
            for (const auto& d : deliveries) ++in_delivery[d.first];
        }
        deliver(deliveries);
    }

    // Empties all maps under the lock while collecting the last completions, then stops the
    // worker, and only then runs them.
    ~Impl() {
        std::vector<Delivery> outstanding;
        {
            std::lock_guard lock(mutex_);
            stopping = true;
            for (auto& [handle, service] : services) {
                // A completed service has had its success reported and gets a goodbye without
                // another callback; one that was never announced is reported as cancelled.
                if (service.completed) send_multicast(goodbye_records(service));
                if (!service.completed) {
                    outstanding.emplace_back(handle, [cb = std::move(service.done)] {
                        cb(kDnsSdCancelled, std::nullopt);
                    });
                }
            }
            services.clear();
            for (auto& [handle, d] : deregistrations) {
                // The goodbye goes out right here, so the deregistration still ends in success.
                send_multicast(d.goodbye);
                outstanding.emplace_back(
                    handle, [cb = std::move(d.done)] { cb(kDnsSdSuccess, std::nullopt); });
            }
            deregistrations.clear();
            for (auto& [handle, b] : browses) {
                outstanding.emplace_back(handle,
                                         [cb = std::move(b.done)] { cb(kDnsSdCancelled, {}); });
            }
            browses.clear();
            for (auto& [handle, r] : resolves) {
                outstanding.emplace_back(
                    handle, [cb = std::move(r.done)] { cb(kDnsSdCancelled, std::nullopt); });
            }
            resolves.clear();
        }
        // Without this the worker would notice stopping only when its poll times out.
        wake();
        // Completions the worker had already collected finish before the join returns, so the
        // cancellations below come after them.
        if (worker.joinable()) worker.join();
        for (auto& d : outstanding) d.second();
        // Closed after the join, because the worker polls both descriptors.
        if (fd >= 0) ::close(fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    // Returns 0 with fd open and joined to the group, or an error status with fd back at -1.
    std::uint32_t open_socket() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return kDnsSdSocketFailure;
        // Besides address reuse this switches on IP_MULTICAST_LOOP, so programs on this host, and
        // this socket too, hear what is sent here, and IP_PKTINFO, from which receive learns the
        // arrival interface.
        const int one = 1;
        const int zero = 0;
        // Multicast DNS sends with an IP TTL of 255.
        const int ttl = 255;
        in_addr address{};
        std::memcpy(&address, interface.address.data(), 4);
        sockaddr_in bind_to{};
        bind_to.sin_family = AF_INET;
        bind_to.sin_port = htons(kMdnsPort);
        // A socket bound to the interface's own address would not receive datagrams sent to the
        // group address on Linux. The price is traffic from other interfaces, which receive
        // filters out.
        bind_to.sin_addr.s_addr = htonl(INADDR_ANY);
        ip_mreqn group{};
        group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        group.imr_address = address;
        group.imr_ifindex = static_cast<int>(interface.index);
        std::uint32_t status = 0;
        // Has to come before bind. On Linux it lets several programs share the port for multicast
        // as long as each of them sets it.
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
            status = kDnsSdSocketFailure;
        } else if (::bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
            // Another program that holds the port without sharing it gets a status of its own,
            // apart from other socket errors.
            status = errno == EADDRINUSE ? kDnsSdAddressInUse : kDnsSdSocketFailure;
        } else if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0 ||
                   ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group) != 0 ||
                   ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
                   ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0 ||
                   ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
                   ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
            status = kDnsSdSocketFailure;
        }
        // Only the groups this socket joined; the interface check below
        // still decides what is handled.
        if (status == 0) ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        if (status != 0) {
            ::close(fd);
            // Keeps the destructor from closing the same descriptor number a second time.
            fd = -1;
        }
        return status;
    }

    // Adds one to the eventfd counter; several wakes before the worker looks merge into one. The
    // result can be ignored: the write would block only with the counter near its maximum, and
    // then the descriptor is readable anyway.
    void wake() {
        if (wake_fd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
        }
    }

    // Call with mutex_ held. Handles start at 1, so the 0 returned by a refused start never names
    // an operation.
    DnsSdHandle new_handle() { return next_handle++; }

    // --- sending (under the lock; sends never block) ---

    void send_to(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
        // The result of sendto below is not used: a failed send counts as a datagram lost on the
        // network.
        if (fd < 0) return;
        ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    static sockaddr_in group_address() {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        to.sin_addr.s_addr = inet_addr("224.0.0.251");
        return to;
    }

    // Empty when the message cannot be written within kSendLimit; send_due_answers uses this to
    // find out how many answers fit.
    static std::optional<std::vector<std::uint8_t>> response(
        std::vector<dns::Record> answers, std::vector<dns::Record> additionals = {}) {
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers = std::move(answers);
        m.additionals = std::move(additionals);
        return dns::write_message(m, {kSendLimit, true});
    }

    // Takes the records by value because response consumes them. A set that cannot be written is
    // not sent.
    void send_multicast(std::vector<dns::Record> records) {
        if (fd < 0 || records.empty()) return;
        if (auto bytes = response(std::move(records))) send_to(*bytes, group_address());
    }

    // The known records travel in the answer section, where they tell responders what they need
    // not send again.
    void send_query(const std::vector<dns::Question>& questions,
                    std::vector<dns::Record> known = {}) {
        if (fd < 0 || questions.empty()) return;
        dns::Message m;
        m.questions = questions;
        m.answers = std::move(known);
        auto bytes = dns::write_message(m, {kSendLimit, true});
        if (!bytes) {
            // The question matters more than the list: without it responders merely repeat what is
            // already cached.
            m.answers.clear();
            bytes = dns::write_message(m, {kSendLimit, true});
        }
        if (bytes) send_to(*bytes, group_address());
    }

    // The enumeration PTR at index 1 is left out as well, since other services can have the same
    // type.
    static std::vector<dns::Record> goodbye_records(const Service& s) {
        // PTR, SRV and TXT; the A record stays (the host name may be shared).
        std::vector<dns::Record> out = {s.records[0], s.records[2], s.records[3]};
        // A TTL of 0 tells receivers to drop the record, as cache_response does here.
        for (auto& r : out) r.ttl = 0;
        return out;
    }

    // --- cache ---

    // The records of one name and type, the newest first.
    std::vector<const CacheEntry*> lookup(const std::string& name, std::uint16_t type) const {
        // The pointers lead into the cache and hold only until it next changes, so use them under
        // the same lock and before any insertion or eviction.
        std::vector<const CacheEntry*> out;
        auto it = cache.find(group_key(name, type));
        if (it == cache.end()) return out;
        for (const auto& [key, e] : it->second) out.push_back(&e);
        // Records from one datagram share a creation time; their order among themselves is
        // unspecified.
        std::sort(out.begin(), out.end(), [](const CacheEntry* a, const CacheEntry* b) {
            return a->created > b->created;
        });
        return out;
    }

    // One pass over the datagram: each record costs a hash lookup, and each
    // name and type a cache-flush record names is swept once.
    void cache_response(const dns::Message& m, Clock::time_point now) {
        struct Incoming {
            const dns::Record* record;
            std::string group, data;
        };
        std::vector<Incoming> records;
        records.reserve(m.answers.size() + m.additionals.size());
        for (const auto* list : {&m.answers, &m.additionals}) {
            for (const auto& r : *list) {
                if (r.rclass != dns::kClassIn) continue;
                records.push_back({&r, group_key(r.name, r.type), data_key(r.data)});
            }
        }
        // A cache-flush record replaces the records of its name and type
        // that this response does not carry.
        std::unordered_map<std::string, std::unordered_set<std::string>> flushed;
        // The full keep set is gathered before anything is erased, so several flush records of one
        // name protect each other: a response with two addresses keeps both and removes a cached
        // third.
        for (const auto& in : records) {
            if (in.record->cache_flush) flushed[in.group].insert(in.data);
        }
        for (const auto& item : flushed) {
            const auto& keep = item.second;
            auto it = cache.find(item.first);
            if (it == cache.end()) continue;
            cache_count -= std::erase_if(it->second, [&keep](const auto& entry) {
                return !keep.contains(entry.first);
            });
            if (it->second.empty()) cache.erase(it);
        }
        // Storing comes after the sweep, so a record that arrives now cannot be removed by a flush
        // in the same response.
        for (auto& in : records) {
            const dns::Record& r = *in.record;
            // A goodbye takes effect at once; for a record that is not cached it does nothing.
            if (r.ttl == 0) {
                if (auto it = cache.find(in.group); it != cache.end()) {
                    cache_count -= it->second.erase(in.data);
                    if (it->second.empty()) cache.erase(it);
                }
                continue;
            }
            CacheEntry entry{r, now, {}, 0};
            // A received TTL of 86400 s is stored as 4500 s, and expiry and refresh times follow
            // from the cut value.
            entry.record.ttl = std::min(r.ttl, kMaxTtl);
            entry.expiry = now + std::chrono::seconds(entry.record.ttl);
            auto group = cache.find(in.group);
            if (group != cache.end()) {
                // A renewal takes no extra room, so it works even when the cache is full of
                // protected records.
                if (auto e = group->second.find(in.data); e != group->second.end()) {
                    e->second = std::move(entry);
                    continue;
                }
            }
            // make_room may erase groups and so invalidate the iterator found above; the insertion
            // therefore looks the group up again. A record that finds no room is skipped and the
            // rest go on.
            if (!make_room(now)) continue;
            cache[in.group].emplace(std::move(in.data), std::move(entry));
            ++cache_count;
        }
    }

    // Names whose records eviction leaves alone: instances being resolved or
    // resolved a moment ago, their hosts, and the PTRs that point at them.
    std::unordered_set<std::string> protected_names(Clock::time_point now) {
        std::unordered_set<std::string> names;
        // Lapsed holds are removed here, so protection ends without a timer of its own.
        std::erase_if(resolved, [now](const auto& item) { return item.second <= now; });
        std::vector<std::string> instances;
        for (const auto& [handle, r] : resolves) instances.push_back(r.instance);
        for (const auto& [key, until] : resolved) instances.push_back(key);
        for (const auto& instance : instances) {
            names.insert(dns::name_key(instance));
            // The host is known only through a cached SRV record; until one arrives, the host's
            // address records have no protection.
            if (auto target = srv_target(instance)) names.insert(dns::name_key(*target));
        }
        return names;
    }

    // Room for one more record: expired records go first, then the records
    // closest to expiry that no browse or resolve depends on. False when
    // everything left is protected.
    bool make_room(Clock::time_point now) {
        // The usual case costs one comparison; the full scans below run only at the limit.
        if (cache_count < kCacheLimit) return true;
        drop_expired(now);
        if (cache_count < kCacheLimit) return true;
        const auto keep = protected_names(now);
        struct Candidate {
            Clock::time_point expiry;
            std::string group, data;
        };
        std::vector<Candidate> candidates;
        for (const auto& [group, entries] : cache) {
            for (const auto& [data, e] : entries) {
                // Covers the SRV and TXT records of a protected instance and the addresses of its
                // host; the next test covers the PTR records pointing at it.
                if (keep.contains(dns::name_key(e.record.name))) continue;
                if (const auto* ptr = std::get_if<dns::PtrData>(&e.record.data);
                    ptr && keep.contains(dns::name_key(ptr->target))) {
                    continue;
                }
                candidates.push_back({e.expiry, group, data});
            }
        }
        // Positive here, since the count is at least kCacheLimit: with 2048 records it is 256.
        const std::size_t surplus = cache_count - kCacheLowWater;
        const std::size_t count = std::min(surplus, candidates.size());
        // Puts the records closest to expiry in the first count places without sorting the rest.
        // When all candidates have to go the middle iterator equals the end, which nth_element
        // allows.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count),
                         candidates.end(),
                         [](const Candidate& a, const Candidate& b) { return a.expiry < b.expiry; });
        for (std::size_t i = 0; i < count; ++i) {
            // The find succeeds for each candidate: it names an entry still present, and a group
            // is erased only with its last entry.
            auto it = cache.find(candidates[i].group);
            cache_count -= it->second.erase(candidates[i].data);
            if (it->second.empty()) cache.erase(it);
        }
        return cache_count < kCacheLimit;
    }

    // A record whose expiry equals now is already gone. The erased entries are taken off
    // cache_count group by group.
    void drop_expired(Clock::time_point now) {
        for (auto it = cache.begin(); it != cache.end();) {
            cache_count -= std::erase_if(
                it->second, [now](const auto& item) { return item.second.expiry <= now; });
            if (it->second.empty()) {
                it = cache.erase(it);
            } else {
                ++it;
            }
        }
    }

    // --- responder ---

    // Queries from outside the interface's subnet get no answer at all, so
    // a stranger cannot turn the responder into an amplifier. Multicast
    // answers are not sent here: each matched record is marked due (once,
    // however many queries ask) and tick() sends what is due together, at
    // most once per record and second.
    void answer_query(const dns::Message& query, const sockaddr_in& source, Clock::time_point now) {
        if (!on_link(source.sin_addr)) return;
        struct Match {
            Service* service;
            int index;
            bool answer;
        };
        std::vector<Match> matches;
        // Notes a record once per service however many questions match it. Being asked for
        // directly outranks being an extra: once it is an answer it stays one.
        auto add = [&matches](Service& s, int index, bool answer) {
            for (auto& m : matches) {
                if (m.service == &s && m.index == index) {
                    m.answer = m.answer || answer;
                    return;
                }
            }
            matches.push_back({&s, index, answer});
        };
        bool unicast_wanted = false;
        for (const auto& q : query.questions) {
            const bool any = q.type == dns::kTypeAny;
            bool matched = false;
            for (auto& [handle, s] : services) {
                if ((any || q.type == dns::kTypePtr) && dns::names_equal(q.name, s.type_name)) {
                    add(s, 0, true);
                    // With SRV, TXT and A sent along, a browsing peer can resolve the instance
                    // without another query.
                    for (int i : {2, 3, 4}) add(s, i, false);
                    matched = true;
                }
                if ((any || q.type == dns::kTypePtr) &&
                    dns::names_equal(q.name, kServiceEnumeration)) {
                    add(s, 1, true);
                    for (int i : {2, 3, 4}) add(s, i, false);
                    matched = true;
                }
                if (dns::names_equal(q.name, s.instance)) {
                    if (any || q.type == dns::kTypeSrv) {
                        add(s, 2, true);
                        // The address goes along because whoever asks for the SRV record needs it
                        // next.
                        add(s, 4, false);
                        matched = true;
                    }
                    if (any || q.type == dns::kTypeTxt) {
                        add(s, 3, true);
                        matched = true;
                    }
                }
                if ((any || q.type == dns::kTypeA) && dns::names_equal(q.name, s.host)) {
                    add(s, 4, true);
                    matched = true;
                }
            }
            // The wish for a unicast reply counts only on a question that matched something here.
            if (matched && q.unicast_response) unicast_wanted = true;
        }
        // Known-answer suppression: the querier holds it with at least half
        // its lifetime left.
        std::erase_if(matches, [&](const Match& m) {
            // Additional records are not suppressed; they matter only while some answer remains,
            // which the test below checks.
            if (!m.answer) return false;
            const auto& r = m.service->records[static_cast<std::size_t>(m.index)];
            return std::any_of(query.answers.begin(), query.answers.end(),
                               [&](const dns::Record& k) {
                                   // For a record with a TTL of 4500 s, a known answer with 2250 s
                                   // left suppresses ours and one with 2249 s does not. The
                                   // product is taken in 64 bits because the TTL comes from the
                                   // network.
                                   return same_record_key(k, r) &&
                                          std::uint64_t{k.ttl} * 2 >= r.ttl;
                               });
        });
        // With the answers all suppressed, the extras alone are not worth sending.
        if (std::none_of(matches.begin(), matches.end(), [](const Match& m) { return m.answer; })) {
            return;
        }

        std::uniform_int_distribution<int> delay(kAnswerDelayMinMs, kAnswerDelayMaxMs);
        // One random delay serves all records of this query, so they tend to leave in one
        // datagram.
        const auto when = now + std::chrono::milliseconds(delay(random));
        for (const auto& m : matches) {
            const auto i = static_cast<std::size_t>(m.index);
            Service& s = *m.service;
            if (!s.due[i]) {
                // A record multicast at 10.0 s and asked for at 10.3 s with a 50 ms delay is due
                // at 11.0 s, not at 10.35 s.
                s.due[i] = std::max(when, s.last_multicast[i] + kMulticastInterval);
                s.due_as_answer[i] = m.answer;
            } else {
                // A record already waiting keeps its time, so a stream of queries cannot push it
                // back; it can only rise from extra to answer.
                s.due_as_answer[i] = s.due_as_answer[i] || m.answer;
            }
        }

        // A source port other than 5353 marks a plain DNS resolver that waits for an ordinary
        // reply. The multicast scheduled above goes out in either case; the unicast reply comes on
        // top.
        const bool legacy = ntohs(source.sin_port) != kMdnsPort;
        if (!(legacy || unicast_wanted)) return;
        std::vector<dns::Record> answers, additionals;
        for (const auto& m : matches) {
            auto& list = m.answer ? answers : additionals;
            const auto& r = m.service->records[static_cast<std::size_t>(m.index)];
            // Compared by content, not by service: two services on one host have equal A records,
            // and two of one type have equal PTR records to enumerate it.
            if (std::none_of(list.begin(), list.end(),
                             [&](const dns::Record& o) { return same_record_key(o, r); })) {
                list.push_back(r);
            }
        }
        std::erase_if(additionals, [&](const dns::Record& r) {
            return std::any_of(answers.begin(), answers.end(),
                               [&](const dns::Record& o) { return same_record_key(o, r); });
        });
        dns::Message reply;
        reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        if (legacy) {
            // An ordinary resolver matches a reply by its id and question, so both are repeated.
            reply.id = query.id;
            reply.questions = query.questions;
            for (auto& q : reply.questions) q.unicast_response = false;
            for (auto* list : {&answers, &additionals}) {
                for (auto& r : *list) {
                    r.ttl = std::min(r.ttl, kLegacyTtlCap);
                    // The flag is a bit of the class field, which a plain resolver would read as
                    // an unknown class.
                    r.cache_flush = false;
                }
            }
        }
        reply.answers = std::move(answers);
        reply.additionals = std::move(additionals);
        if (auto bytes = dns::write_message(reply, {kSendLimit, true})) send_to(*bytes, source);
    }

    // Sends every due answer, all in as few responses as fit.
    void send_due_answers(Clock::time_point now, const std::function<void(Clock::time_point)>& soon) {
        std::vector<dns::Record> answers, additionals;
        // Services can hold equal records; each goes into the message once.
        auto put = [](std::vector<dns::Record>& list, const dns::Record& r) {
            if (std::none_of(list.begin(), list.end(),
                             [&](const dns::Record& o) { return same_record_key(o, r); })) {
                list.push_back(r);
            }
        };
        for (auto& [handle, s] : services) {
            for (std::size_t i = 0; i < s.due.size(); ++i) {
                if (!s.due[i]) continue;
                if (*s.due[i] > now) {
                    // Not due yet: tick is told when, so that the worker wakes in time.
                    soon(*s.due[i]);
                    continue;
                }
                put(s.due_as_answer[i] ? answers : additionals, s.records[i]);
                s.last_multicast[i] = now;
                s.due[i].reset();
            }
        }
        // A record that one service gives as an answer and another as an extra stays in the
        // answers alone.
        std::erase_if(additionals, [&](const dns::Record& r) {
            return std::any_of(answers.begin(), answers.end(),
                               [&](const dns::Record& o) { return same_record_key(o, r); });
        });
        if (answers.empty()) return;
        // Passes copies, because the answers are needed again below when the whole does not fit.
        if (auto bytes = response(answers, additionals)) {
            send_to(*bytes, group_address());
            return;
        }
        // Too many services for one datagram: answers alone, a few at a time.
        std::vector<dns::Record> part;
        for (auto& r : answers) {
            part.push_back(std::move(r));
            if (!response(part)) {
                // The record that made the message too large is taken back, the rest is sent and
                // the next message starts with it. One record alone fits, since build_records held
                // a whole service to kRegistrationLimit.
                auto last = std::move(part.back());
                part.pop_back();
                send_multicast(std::move(part));
                part = {std::move(last)};
            }
        }
        send_multicast(std::move(part));
    }

    // Address, mask and source are all in network byte order, so they are masked without
    // conversion. With a 24-bit mask the first three bytes have to agree.
    bool on_link(in_addr source) const {
        std::uint32_t mask = 0, own = 0;
        std::memcpy(&mask, interface.netmask.data(), 4);
        std::memcpy(&own, interface.address.data(), 4);
        return (source.s_addr & mask) == (own & mask);
    }

    // --- worker ---

    void run() {
        std::vector<std::uint8_t> buffer(kReceiveBuffer);
        Clock::time_point next_wake = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_wake - now);
            // A deadline already past would give a negative timeout, which poll takes as waiting
            // without end.
            wait = std::clamp<std::chrono::milliseconds>(wait, 0ms, kIdleWake);
            // The wake descriptor comes first so that a failed socket can be left out by passing a
            // count of 1.
            pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
            bool failed;
            {
                std::lock_guard lock(mutex_);
                if (stopping) return;
                failed = socket_failed;
            }
            const int n = ::poll(fds, failed ? 1 : 2, static_cast<int>(wait.count()));
            // Keeps a lasting poll error from turning the loop into a busy one.
            if (n < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                // Reading resets the counter; otherwise poll would return at once from then on.
                [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
            }
            std::vector<Delivery> deliveries;
            {
                std::lock_guard lock(mutex_);
                if (stopping) return;
                // An error condition is read too: recvmsg fetches the pending error, and poll
                // would keep reporting it if it were left alone.
                if (!failed && (fds[1].revents & (POLLIN | POLLERR))) {
                    receive(buffer, deliveries);
                }
                // Runs after receiving, so records that have just arrived can complete a browse or
                // a resolve in this same round. It runs on a timeout as well.
                next_wake = tick(Clock::now(), deliveries);
                for (const auto& d : deliveries) ++in_delivery[d.first];
            }
            deliver(deliveries);
        }
    }

    // Runs the callbacks with the lock released, so they may start new operations, and lowers the
    // counts only when the whole batch is done.
    void deliver(std::vector<Delivery>& deliveries) {
        if (deliveries.empty()) return;
        for (auto& d : deliveries) d.second();
        std::lock_guard lock(mutex_);
        for (const auto& d : deliveries) {
            // The entry has to disappear at zero, because cancel waits until the handle is no
            // longer contained.
            if (--in_delivery[d.first] == 0) in_delivery.erase(d.first);
        }
        delivered_.notify_all();
    }

    // Reads until the queue is empty or a limit is reached. Datagrams left over are not lost: poll
    // reports the socket as readable again in the next round, after tick has had its turn.
    void receive(std::vector<std::uint8_t>& buffer, std::vector<Delivery>& deliveries) {
        const auto started = Clock::now();
        for (int i = 0; i < kReceiveBatch && Clock::now() - started < kReceiveBudget; ++i) {
            sockaddr_in source{};
            iovec iov{buffer.data(), buffer.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr msg{};
            msg.msg_name = &source;
            msg.msg_namelen = sizeof source;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (size < 0) {
                // Nothing left to read, or a signal: both end the pass normally. Other errors are
                // taken as the end of the socket.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
                fail_socket(deliveries);
                return;
            }
            // Matches no real interface, so a datagram without packet information is skipped.
            int arrived_on = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    arrived_on = info.ipi_ifindex;
                }
            }
            // The socket is bound to all addresses and so also gets what other interfaces receive.
            if (arrived_on != static_cast<int>(interface.index)) continue;
            // A truncated message has lost its tail and is not worth parsing.
            if (msg.msg_flags & MSG_TRUNC) continue;
            handle_datagram(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(size)),
                source);
        }
    }

    // One datagram that arrived on the interface (under the lock).
    void handle_datagram(std::span<const std::uint8_t> bytes, const sockaddr_in& source) {
        // Data that does not parse is dropped without a reply. Both paths below rely on the caller
        // holding mutex_.
        auto message = dns::parse_message(bytes);
        if (!message) return;
        const auto now = Clock::now();
        if (message->is_response()) {
            // Multicast DNS responses come from port 5353; any other source must not reach the
            // cache.
            if (ntohs(source.sin_port) == kMdnsPort) cache_response(*message, now);
        } else {
            answer_query(*message, source, now);
        }
    }

    // Tells browses and services that the network is gone. Resolves are not told: they end through
    // the cache or by their timeout. It can run from receive only once, as the worker stops
    // polling the socket afterwards.
    void fail_socket(std::vector<Delivery>& deliveries) {
        socket_failed = true;
        for (auto& [handle, b] : browses) {
            // A copy, because the browse stays registered and its callback is still needed for the
            // cancellation.
            deliveries.emplace_back(handle, [cb = b.done] { cb(kDnsSdNetworkFailure, {}); });
        }
        for (auto it = services.begin(); it != services.end();) {
            Service& s = it->second;
            if (s.failure_reported) {
                ++it;
                continue;
            }
            s.failure_reported = true;
            deliveries.emplace_back(s.handle,
                                    [cb = s.done] { cb(kDnsSdNetworkFailure, std::nullopt); });
            // A service that never reported success is removed and this failure is its last word.
            // A completed one stays, so that its handle can still be deregistered.
            if (!s.completed) {
                it = services.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Runs what is due; returns when to look again.
    Clock::time_point tick(Clock::time_point now, std::vector<Delivery>& deliveries) {
        Clock::time_point next = now + kIdleWake;
        // Each part below passes in its next deadline, and the earliest one becomes the return
        // value.
        auto soon = [&next](Clock::time_point t) { next = std::min(next, t); };

        send_due_answers(now, soon);

        for (auto& [handle, s] : services) {
            // A service is announced twice, one second apart. The second covers a loss of the
            // first.
            if (s.announcements < 2 && now >= s.next_announce) {
                send_multicast(s.records);
                s.last_multicast.fill(now);
                // The announcement has just carried all the records, so answers still waiting
                // would only repeat them.
                s.due.fill(std::nullopt);
                ++s.announcements;
                s.next_announce = now + 1s;
                if (!s.completed) {
                    s.completed = true;
                    // The handle reported here is the one start_register returned, and from now on
                    // start_deregister accepts it.
                    deliveries.emplace_back(handle,
                                            [cb = s.done, h = handle] { cb(kDnsSdSuccess, h); });
                }
            }
            if (s.announcements < 2) soon(s.next_announce);
        }

        for (auto& [handle, d] : deregistrations) {
            send_multicast(d.goodbye);
            deliveries.emplace_back(handle,
                                    [cb = std::move(d.done)] { cb(kDnsSdSuccess, std::nullopt); });
        }
        deregistrations.clear();

        // Expiry.
        drop_expired(now);

        // Browses: queries with back-off, refreshes of cached answers, and
        // every change of the cached PTR set.
        std::set<std::string> refresh;
        for (auto& [handle, b] : browses) {
            if (now >= b.next_query) {
                std::vector<dns::Record> known;
                for (const auto* e : lookup(b.query, dns::kTypePtr)) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::seconds>(e->expiry - now);
                    dns::Record r = e->record;
                    r.ttl = static_cast<std::uint32_t>(std::max<long long>(left.count(), 0));
                    // Only records with at least half their lifetime left are listed, with the
                    // time that remains. One of 4500 s with 2249 s left is omitted, so responders
                    // send it afresh.
                    if (std::uint64_t{r.ttl} * 2 >= e->record.ttl) known.push_back(std::move(r));
                }
                send_query({{b.query, dns::kTypePtr, dns::kClassIn, false}}, std::move(known));
                b.next_query = now + b.interval;
                // The first repeat follows after 1 s, the next 2 s later, then 4 s, up to the
                // maximum.
                b.interval = std::min<Clock::duration>(b.interval * 2, kMaxBrowseInterval);
            }
            soon(b.next_query);
            // Keyed by folded name, so PTR records whose targets differ only in case count as one
            // instance.
            std::map<std::string, std::pair<std::string, std::uint32_t>> current;
            if (auto group = cache.find(group_key(b.query, dns::kTypePtr)); group != cache.end()) {
                for (auto& [data, e] : group->second) {
                    const auto& target = std::get<dns::PtrData>(e.record.data).target;
                    current.emplace(dns::name_key(target), std::pair{target, e.record.ttl});
                    // Steps passed since the last look are used up together: a look at 91 % of the
                    // lifetime moves from 0 to 3 and causes one query, not three.
                    while (e.refresh_step < 4 && now >= refresh_time(e)) {
                        ++e.refresh_step;
                        // A set, so several records or browses of one name lead to a single
                        // question.
                        refresh.insert(dns::name_key(b.query));
                    }
                    if (e.refresh_step < 4) soon(refresh_time(e));
                    soon(e.expiry);
                }
            }
            std::vector<DnsSdBrowseRecord> changes;
            for (const auto& [key, entry] : current) {
                // A name already reported is not inserted again, so a mere renewal of its record
                // causes no change.
                if (b.reported.emplace(key, entry.first).second) {
                    changes.push_back({entry.first, entry.second});
                }
            }
            for (auto it = b.reported.begin(); it != b.reported.end();) {
                if (!current.contains(it->first)) {
                    // A TTL of 0 tells the callback that the instance is gone.
                    changes.push_back({it->second, 0});
                    it = b.reported.erase(it);
                } else {
                    ++it;
                }
            }
            if (!changes.empty()) {
                deliveries.emplace_back(handle, [cb = b.done, c = std::move(changes)]() mutable {
                    cb(kDnsSdSuccess, std::move(c));
                });
            }
        }
        for (const auto& name : refresh) {
            // No known answers go with a refresh, so holders of the record have no reason to stay
            // silent.
            send_query({{name, dns::kTypePtr, dns::kClassIn, false}});
        }

        for (auto it = resolves.begin(); it != resolves.end();) {
            Resolve& r = it->second;
            // Tried before any query, so a resolve whose records are already cached completes
            // without traffic.
            if (auto found = try_resolve(r)) {
                remember_resolved(r.instance, now);
                deliveries.emplace_back(r.handle,
                                        [cb = std::move(r.done), f = std::move(*found)]() mutable {
                                            cb(kDnsSdSuccess, std::move(f));
                                        });
                it = resolves.erase(it);
                continue;
            }
            if (now >= r.started + kResolveTimeout) {
                deliveries.emplace_back(
                    r.handle, [cb = std::move(r.done)] { cb(kDnsSdTimeout, std::nullopt); });
                it = resolves.erase(it);
                continue;
            }
            // A query goes out at once, again after one second, and once more when the SRV record
            // reveals the host. If the host is already known at the first query, its address is
            // asked for in that message and no extra one is needed.
            const auto target = srv_target(r.instance);
            const bool first = r.queries == 0;
            const bool retry = r.queries == 1 && now >= r.started + kResolveRetry;
            const bool address = target && !r.asked_address;
            if (first || retry || address) {
                std::vector<dns::Question> questions = {
                    {r.instance, dns::kTypeSrv, dns::kClassIn, false},
                    {r.instance, dns::kTypeTxt, dns::kClassIn, false}};
                if (target) {
                    questions.push_back({*target, dns::kTypeA, dns::kClassIn, false});
                    questions.push_back({*target, dns::kTypeAaaa, dns::kClassIn, false});
                    r.asked_address = true;
                }
                send_query(questions);
                // A query sent for the address alone leaves the retry available.
                if (first || retry) ++r.queries;
            }
            if (r.queries < 2) soon(r.started + kResolveRetry);
            soon(r.started + kResolveTimeout);
            ++it;
        }
        return next;
    }

    // Refreshes are asked at 80, 85, 90 and 95 % of the lifetime. The TTL is
    // at most kMaxTtl, so the milliseconds stay far inside 64 bits.
    static Clock::time_point refresh_time(const CacheEntry& e) {
        // Seconds times percent times 10 gives milliseconds: a TTL of 120 s at step 0 gives 120 *
        // 10 * 80 = 96000 ms, and at step 3 it gives 114000 ms.
        const std::int64_t ms =
            std::int64_t{e.record.ttl} * 10 * (80 + 5 * std::int64_t{e.refresh_step});
        return e.created + std::chrono::milliseconds(ms);
    }

    void remember_resolved(const std::string& instance, Clock::time_point now) {
        // Resolving the same instance again extends its hold instead of adding an entry.
        resolved[dns::name_key(instance)] = now + kResolvedHold;
        while (resolved.size() > kResolvedLimit) {
            // All holds last equally long, so the one that ends first belongs to the instance
            // resolved longest ago.
            auto oldest = std::min_element(
                resolved.begin(), resolved.end(),
                [](const auto& a, const auto& b) { return a.second < b.second; });
            resolved.erase(oldest);
        }
    }

    std::optional<std::string> srv_target(const std::string& instance) const {
        // Uses the newest SRV record, as try_resolve does, so the host being asked for is the one
        // the result will need.
        auto srv = lookup(instance, dns::kTypeSrv);
        if (srv.empty()) return std::nullopt;
        return std::get<dns::SrvData>(srv.front()->record.data).target;
    }

    // Needs SRV, TXT and at least one address of the SRV target; while one is missing the resolve
    // stays pending. Where several records are cached, the newest counts.
    std::optional<DnsSdResolved> try_resolve(const Resolve& r) const {
        auto srv = lookup(r.instance, dns::kTypeSrv);
        auto txt = lookup(r.instance, dns::kTypeTxt);
        if (srv.empty() || txt.empty()) return std::nullopt;
        const auto& srv_data = std::get<dns::SrvData>(srv.front()->record.data);
        auto a = lookup(srv_data.target, dns::kTypeA);
        auto aaaa = lookup(srv_data.target, dns::kTypeAaaa);
        if (a.empty() && aaaa.empty()) return std::nullopt;
        DnsSdResolved out;
        out.instance_name = r.instance;
        out.port = srv_data.port;
        out.interface_index = interface.index;
        out.txt = txt_pairs(std::get<dns::TxtData>(txt.front()->record.data));
        // Either family is enough; both are filled in when both are cached.
        if (!a.empty()) out.ipv4 = std::get<dns::AData>(a.front()->record.data).address;
        if (!aaaa.empty()) out.ipv6 = std::get<dns::AaaaData>(aaaa.front()->record.data).address;
        return out;
    }

    // --- starts ---

    std::optional<std::vector<dns::Record>> build_records(const DnsSdRegistration& reg,
                                                          std::string& type_name) const {
        type_name = strip_first_label(reg.instance_name);
        auto instance_labels = dns::split_name(reg.instance_name);
        // An instance name needs at least one label beyond its own, because the rest is the
        // service type.
        if (type_name.empty() || !instance_labels || !dns::split_name(reg.host_name) ||
            reg.host_name.empty()) {
            return std::nullopt;
        }
        dns::TxtData txt;
        for (const auto& [key, value] : reg.txt) {
            std::string item = key + "=" + value;
            // A TXT string has a one-byte length, so "key=value" can take at most 255 bytes.
            if (item.size() > 255) return std::nullopt;
            txt.items.push_back(std::move(item));
        }
        // A TXT record holds at least one string; an empty one stands for no text.
        if (txt.items.empty()) txt.items.push_back({});
        // SRV and TXT belong to this instance alone and carry the cache-flush flag. The PTR
        // records are shared between services and must not flush those of others; the A record
        // does not flush either.
        std::vector<dns::Record> records = {
            {type_name, dns::kTypePtr, dns::kClassIn, false, kOtherTtl,
             dns::PtrData{reg.instance_name}},
            {kServiceEnumeration, dns::kTypePtr, dns::kClassIn, false, kOtherTtl,
             dns::PtrData{type_name}},
            {reg.instance_name, dns::kTypeSrv, dns::kClassIn, true, kHostTtl,
             dns::SrvData{0, 0, reg.port, reg.host_name}},
            {reg.instance_name, dns::kTypeTxt, dns::kClassIn, true, kOtherTtl, std::move(txt)},
            {reg.host_name, dns::kTypeA, dns::kClassIn, false, kHostTtl, dns::AData{reg.ipv4}},
        };
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers = records;
        // Tries the same message an announcement would be, so a service too large to announce is
        // refused at the start.
        if (!dns::write_message(m, {kRegistrationLimit, true})) return std::nullopt;
        return records;
    }

    DnsSdStart start_register(DnsSdRegistration reg, std::uint32_t index, RegisterCallback done) {
        if (setup != 0) return {setup, 0};
        // An empty callback is refused here, as calling it later would throw on the worker thread.
        if (index != interface.index || !done) return {kDnsSdInvalidParameter, 0};
        Service s;
        auto records = build_records(reg, s.type_name);
        if (!records) return {kDnsSdInvalidParameter, 0};
        s.records = std::move(*records);
        s.instance = reg.instance_name;
        s.host = reg.host_name;
        s.done = std::move(done);
        // Taken only now, since the records are built from the arguments and immutable members.
        std::lock_guard lock(mutex_);
        if (stopping) return {kDnsSdCancelled, 0};
        s.handle = new_handle();
        const auto handle = s.handle;
        services.emplace(handle, std::move(s));
        // Ends the worker's poll, so the first announcement need not wait for the idle wake-up.
        wake();
        return {kDnsSdPending, handle};
    }

    // Replaces the service by a goodbye that the next tick sends. Success means that goodbye was
    // handled; the operation's own handle is not returned.
    std::uint32_t start_deregister(DnsSdHandle registered, RegisterCallback done) {
        if (setup != 0) return setup;
        if (!done) return kDnsSdInvalidParameter;
        std::lock_guard lock(mutex_);
        auto it = services.find(registered);
        // A service not yet announced cannot be deregistered; cancel is the call for it.
        if (stopping || it == services.end() || !it->second.completed)
            return kDnsSdInvalidParameter;
        Deregistration d;
        d.handle = new_handle();
        d.goodbye = goodbye_records(it->second);
        d.done = std::move(done);
        // From here on queries find no such service. The goodbye was copied out first.
        services.erase(it);
        deregistrations.emplace(d.handle, std::move(d));
        wake();
        return kDnsSdPending;
    }

    DnsSdStart start_browse(std::string query, std::uint32_t index, BrowseCallback done) {
        if (setup != 0) return {setup, 0};
        // A name that does not split into labels could not be put into a query.
        if (index != interface.index || !done || !dns::split_name(query)) {
            return {kDnsSdInvalidParameter, 0};
        }
        std::lock_guard lock(mutex_);
        if (stopping) return {kDnsSdCancelled, 0};
        Browse b;
        b.handle = new_handle();
        b.query = std::move(query);
        b.done = std::move(done);
        // Due at once, so the worker's next tick sends the first query and also reports what the
        // cache already holds.
        b.next_query = Clock::now();
        const auto handle = b.handle;
        browses.emplace(handle, std::move(b));
        wake();
        return {kDnsSdPending, handle};
    }

    DnsSdStart start_resolve(std::string instance, std::uint32_t index, ResolveCallback done) {
        if (setup != 0) return {setup, 0};
        if (index != interface.index || !done || !dns::split_name(instance)) {
            return {kDnsSdInvalidParameter, 0};
        }
        std::lock_guard lock(mutex_);
        if (stopping) return {kDnsSdCancelled, 0};
        Resolve r;
        r.handle = new_handle();
        r.instance = std::move(instance);
        r.done = std::move(done);
        // Both the retry and the timeout are measured from this moment, not from the first query
        // sent.
        r.started = Clock::now();
        const auto handle = r.handle;
        resolves.emplace(handle, std::move(r));
        wake();
        return {kDnsSdPending, handle};
    }

    // Withdraws a browse, a resolve or a service not yet announced, and reports the cancellation
    // on the calling thread before it returns. For a finished, unknown or already announced handle
    // it returns without a callback.
    void cancel(DnsSdHandle handle) {
        std::function<void()> completion;
        {
            std::unique_lock lock(mutex_);
            if (auto it = browses.find(handle); it != browses.end()) {
                completion = [cb = std::move(it->second.done)] { cb(kDnsSdCancelled, {}); };
                // Once erased under the lock, the operation can give rise to no further
                // completion.
                browses.erase(it);
            } else if (auto r = resolves.find(handle); r != resolves.end()) {
                completion = [cb = std::move(r->second.done)] {
                    cb(kDnsSdCancelled, std::nullopt);
                };
                resolves.erase(r);
            } else if (auto s = services.find(handle);
                       s != services.end() && !s->second.completed) {
                completion = [cb = std::move(s->second.done)] {
                    cb(kDnsSdCancelled, std::nullopt);
                };
                services.erase(s);
            } else {
                return;
            }
            // A completion of this operation that is running right now ends
            // first, so the cancellation is the last one reported.
            if (std::this_thread::get_id() != worker.get_id()) {
                // The wait releases mutex_, which the delivering thread needs to lower its count.
                // A call made on the worker, from inside a callback, skips the wait, as it would
                // be waiting for itself.
                delivered_.wait(lock, [&] { return !in_delivery.contains(handle); });
            }
        }
        // Runs without the lock, so the callback may start a new operation.
        completion();
    }
};

MdnsPlatform::MdnsPlatform(const MdnsInterface& interface)
    : impl_(std::make_unique<Impl>(interface, false)) {}

MdnsPlatform::MdnsPlatform(const MdnsInterface& interface, OfflineTag)
    : impl_(std::make_unique<Impl>(interface, true)) {}

// Includes records that have expired but that no tick has dropped yet.
std::size_t MdnsPlatform::cached_records() const {
    std::lock_guard lock(impl_->mutex_);
    return impl_->cache_count;
}

// The address bytes are in network order, the port in host order.
void MdnsPlatform::feed(std::span<const std::uint8_t> datagram, std::array<std::uint8_t, 4> source,
                        std::uint16_t port) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    std::memcpy(&from.sin_addr, source.data(), 4);
    impl_->feed(datagram, from);
}

// Stands here, where Impl is a complete type, because deleting it requires that. The shutdown
// itself is the destructor of Impl.
MdnsPlatform::~MdnsPlatform() = default;

// 0 when the socket is ready. The constructor reports a socket failure here and not by an
// exception.
std::uint32_t MdnsPlatform::setup_status() const { return impl_->setup; }

DnsSdStart MdnsPlatform::start_register(DnsSdRegistration registration,
                                        std::uint32_t interface_index, RegisterCallback done) {
    return impl_->start_register(std::move(registration), interface_index, std::move(done));
}

std::uint32_t MdnsPlatform::start_deregister(DnsSdHandle registered, RegisterCallback done) {
    return impl_->start_deregister(registered, std::move(done));
}

DnsSdStart MdnsPlatform::start_browse(std::string query_name, std::uint32_t interface_index,
                                      BrowseCallback done) {
    return impl_->start_browse(std::move(query_name), interface_index, std::move(done));
}

DnsSdStart MdnsPlatform::start_resolve(std::string instance_name, std::uint32_t interface_index,
                                       ResolveCallback done) {
    return impl_->start_resolve(std::move(instance_name), interface_index, std::move(done));
}

void MdnsPlatform::cancel(DnsSdHandle handle) { impl_->cancel(handle); }

}  // namespace velvane::platform
