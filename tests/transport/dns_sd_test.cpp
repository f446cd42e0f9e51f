/*
 * Drives DnsSdService against a fake platform that records calls and lets the test fire their
 * completions by hand. Fixture supplies the adapter, host name and a clock that moves only when a
 * test advances it. The usual path is a browse completion that delivers names, a call to
 * instances() that starts resolves for them, a fired resolve completion, and a second instances()
 * that returns the records. Tests therefore call instances() for its side effect as well as its
 * result. Handles tie these steps together: a completion is addressed to the handle recorded with
 * the call that started it.
 */
#include "transport/dns_sd.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/fake_dns_sd_platform.hpp"

namespace velvane {
namespace {

using platform::DnsSdBrowseRecord;
using platform::DnsSdResolved;
using testing::FakeDnsSdPlatform;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kIndex = 7;
// Browsed names end in this full type, while the config holds only "_velvane._tcp"; the service is
// expected to add ".local" itself.
const std::string kType = "_velvane._tcp.local";

std::vector<Ipv4Adapter> one_adapter() {
    Ipv4Adapter a;
    a.index = kIndex;
    a.name = "eth0";
    a.up = true;
    a.addresses = {{{192, 0, 2, 1}, {255, 255, 255, 0}}};
    a.has_gateway = true;
    a.metric = 100;
    return {a};
}

// Gives distinct, predictable instance names: name_of(3) is "Velvane-3._velvane._tcp.local".
std::string name_of(int i) { return "Velvane-" + std::to_string(i) + "." + kType; }

// A complete, successful answer; tests overwrite single fields to reach an edge case.
DnsSdResolved resolved_v4(const std::string& name, std::uint8_t last = 2) {
    DnsSdResolved r;
    r.instance_name = name;
    r.ipv4 = std::array<std::uint8_t, 4>{192, 0, 2, last};
    r.port = 4000;
    r.txt = {{"id", "peer"}, {"v", "1"}};
    r.interface_index = kIndex;
    return r;
}

// The dependencies capture this, so a Fixture must outlive the service made from it and must not
// be moved. Tests declare it first, which makes it the last to be destroyed. Config changes have
// to come before make().
struct Fixture {
    std::shared_ptr<FakeDnsSdPlatform> fake = std::make_shared<FakeDnsSdPlatform>();
    // Manual time, so the five-second scan can be tested without sleeping.
    Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    int platforms_made = 0;
    DnsSdConfig config;

    Fixture() {
        config.service_type = "_velvane._tcp";
        config.instance_name = "Velvane-abc-00112233";
        config.port = 4000;
        config.txt = {{"v", "1"}, {"id", "abc"}, {"name", "Room"}};
        config.browse = true;
    }

    DnsSdDependencies deps() {
        DnsSdDependencies d;
        // Counts the platforms asked for, which lets a test prove that none was created, and
        // checks that the service picked the adapter offered by one_adapter.
        d.platform = [this](const ChosenInterface& chosen) {
            EXPECT_EQ(chosen.index, kIndex);
            ++platforms_made;
            return fake->platform();
        };
        d.adapters = one_adapter;
        d.host_name = [] { return std::string("box.local"); };
        d.clock = [this] { return now; };
        return d;
    }

    std::unique_ptr<DnsSdService> make() { return make_dns_sd_service(config, deps()); }

    // Takes the first browse ever recorded; at(0) throws if the service never started one.
    platform::DnsSdHandle browse_handle() const { return fake->calls_of("browse").at(0).handle; }

    // A failed ASSERT returns from this helper only; the calling test goes on, though it is marked
    // failed.
    void browse(std::vector<DnsSdBrowseRecord> records) {
        ASSERT_TRUE(fake->fire_browse(browse_handle(), 0, std::move(records)));
    }

    // Resolve handle of the given name, among the open ones.
    platform::DnsSdHandle resolve_of(const std::string& name) const {
        for (auto& c : fake->calls_of("resolve")) {
            if (c.name == name) return c.handle;
        }
        // Zero stands for "no resolve for this name", which the limit test relies on.
        return 0;
    }
};

TEST(DnsSdService, RegistersAndBrowsesOnTheChosenInterface) {
    Fixture f;
    f.config.announce = true;
    auto service = f.make();
    auto reg = f.fake->calls_of("register");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].interface_index, kIndex);
    EXPECT_EQ(reg[0].registration.instance_name, "Velvane-abc-00112233._velvane._tcp.local");
    EXPECT_EQ(reg[0].registration.host_name, "box.local");
    EXPECT_EQ(reg[0].registration.ipv4, (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
    EXPECT_EQ(reg[0].registration.port, 4000);
    // The config lists v, id, name, but the pairs reach the platform ordered by key.
    EXPECT_EQ(reg[0].registration.txt,
              (platform::DnsSdTxt{{"id", "abc"}, {"name", "Room"}, {"v", "1"}}));
    auto browse = f.fake->calls_of("browse");
    ASSERT_EQ(browse.size(), 1u);
    EXPECT_EQ(browse[0].name, kType);
    EXPECT_EQ(browse[0].interface_index, kIndex);

    // The registration completes; tear-down withdraws exactly that handle.
    ASSERT_TRUE(f.fake->fire_register(reg[0].handle, 0, 99));
    // The completion gave 99 as the handle of the finished registration, and that value, not the
    // handle of the pending call, is what deregister must receive.
    service.reset();
    auto dereg = f.fake->calls_of("deregister");
    ASSERT_EQ(dereg.size(), 1u);
    EXPECT_EQ(dereg[0].handle, 99u);
}

TEST(DnsSdService, BrowsedNamesAreResolvedIntoRecords) {
    Fixture f;
    auto service = f.make();
    // The completion alone starts no resolve; the instances() call below does, and it returns
    // nothing yet because both names are still unresolved.
    f.browse({{name_of(1), 120}, {name_of(2), 120}});
    EXPECT_TRUE(service->instances().empty());
    ASSERT_EQ(f.fake->calls_of("resolve").size(), 2u);
    EXPECT_EQ(f.fake->calls_of("resolve")[0].interface_index, kIndex);

    auto r = resolved_v4(name_of(1));
    // A repeated TXT key keeps its last value, so the record below has id "two".
    r.txt = {{"id", "one"}, {"id", "two"}, {"name", "Room"}};
    ASSERT_TRUE(f.fake->fire_resolve(f.resolve_of(name_of(1)), 0, r));
    // The timed-out name yields no record and must not hide the one that succeeded.
    ASSERT_TRUE(f.fake->fire_resolve(f.resolve_of(name_of(2)), platform::kDnsSdTimeout, {}));
    auto records = service->instances();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(
        records[0],
        (DnsSdInstance{name_of(1), "192.0.2.2", 4000, {{"id", "two"}, {"name", "Room"}}, false}));
    EXPECT_EQ(service->status(), 0u) << "resolve errors are never stored";
}

// IPv4 wins whenever present. Without it, a link-local IPv6 address gets the interface index as
// its scope, as in fe80::1%12, while a global one such as 2001:db8::5 stays bare.
TEST(DnsSdService, HostTextPrefersIpv4AndScopesLinkLocal) {
    struct Case {
        std::optional<std::array<std::uint8_t, 4>> v4;
        std::optional<std::array<std::uint8_t, 16>> v6;
        std::uint32_t index;
        std::string host;
    } cases[] = {
        {std::nullopt,
         std::array<std::uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 12,
         "fe80::1%12"},
        {std::nullopt,
         std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5},
         12, "2001:db8::5"},
        {std::array<std::uint8_t, 4>{198, 51, 100, 7},
         std::array<std::uint8_t, 16>{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 12,
         "198.51.100.7"},
        {std::nullopt, std::nullopt, 12, ""},  // no address: no record
    };
    for (const auto& c : cases) {
        Fixture f;
        auto service = f.make();
        f.browse({{name_of(1), 120}});
        // Starts the resolve; without this call resolve_of would find no handle to complete.
        service->instances();
        DnsSdResolved r = resolved_v4(name_of(1));
        r.ipv4 = c.v4;
        r.ipv6 = c.v6;
        r.interface_index = c.index;
        ASSERT_TRUE(f.fake->fire_resolve(f.resolve_of(name_of(1)), 0, r));
        auto records = service->instances();
        // An empty host in the table marks the case where no record may appear at all.
        if (c.host.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].host, c.host);
        }
    }
}

TEST(DnsSdService, LimitsOfNamesRecordsAndTxt) {
    Fixture f;
    auto service = f.make();
    std::vector<DnsSdBrowseRecord> many;
    // Indices 0 to 128 are 129 names, one over the limit, so name_of(128) is the one left out.
    for (int i = 0; i < 129; ++i) many.push_back({name_of(i), 120});
    f.browse(many);
    service->instances();
    EXPECT_EQ(f.fake->calls_of("resolve").size(), 128u) << "the 129th name is ignored";
    EXPECT_EQ(f.resolve_of(name_of(128)), 0u);

    // 300 removals while nothing is taken: 256 wait, the rest are dropped.
    std::vector<DnsSdBrowseRecord> gone;
    // A TTL of 0 marks a removal. Indices 1000 to 1299 do not overlap the 128 names held above, so
    // none of these removals frees a slot among them.
    for (int i = 1000; i < 1300; ++i) gone.push_back({name_of(i), 0});
    f.browse(gone);
    auto records = service->instances();
    ASSERT_EQ(records.size(), 256u);
    EXPECT_TRUE(records[0].removed);
    EXPECT_EQ(records[0].name, name_of(1000)) << "a removal is reported for a name never seen";

    // After one of the 128 is removed, the 129th is accepted.
    f.browse({{name_of(0), 0}});
    // The removal above must come first, since it frees the slot that this name takes.
    f.browse({{name_of(128), 120}});
    // Six seconds moves past the five-second scan interval, so the next instances() looks for
    // names to resolve.
    f.now += std::chrono::seconds(6);
    // Also takes out the waiting removal of name_of(0); otherwise it would be counted among the
    // records read below.
    service->instances();
    EXPECT_NE(f.resolve_of(name_of(128)), 0u);

    DnsSdResolved r = resolved_v4(name_of(5));
    r.txt.clear();
    // Keys run from k100 to k139. Keeping 32 of the 40 leaves k100 to k131, hence the two checks
    // at the boundary.
    for (int i = 0; i < 40; ++i) r.txt.emplace_back("k" + std::to_string(100 + i), "x");
    ASSERT_TRUE(f.fake->fire_resolve(f.resolve_of(name_of(5)), 0, r));
    records = service->instances();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].txt.size(), 32u);
    EXPECT_TRUE(records[0].txt.contains("k131"));
    EXPECT_FALSE(records[0].txt.contains("k132"));
}

TEST(DnsSdService, ResolveAfterRemovalYieldsNothingAndScanIsEveryFiveSeconds) {
    Fixture f;
    auto service = f.make();
    f.browse({{name_of(1), 120}});
    service->instances();
    service->instances();  // within 5 s: no second resolve
    EXPECT_EQ(f.fake->calls_of("resolve").size(), 1u);
    // Exactly five seconds is enough for a new scan, so what prevents a second resolve here is the
    // one still running.
    f.now += std::chrono::seconds(5);
    service->instances();  // still running: not resolved twice
    EXPECT_EQ(f.fake->calls_of("resolve").size(), 1u);

    // The removal arrives before the resolve completes. The late answer must not bring the name
    // back, so the only record is the removal.
    f.browse({{name_of(1), 0}});
    ASSERT_TRUE(f.fake->fire_resolve(f.resolve_of(name_of(1)), 0, resolved_v4(name_of(1))));
    auto records = service->instances();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].removed);
    // Invalid UTF-8 and empty names from the network are skipped.
    f.browse({{"", 120}, {"\xff\xfe." + kType, 120}});
    // Makes a scan due, so the unchanged resolve count shows that the names were rejected and not
    // merely waiting for their turn.
    f.now += std::chrono::seconds(5);
    EXPECT_TRUE(service->instances().empty());
    EXPECT_EQ(f.fake->calls_of("resolve").size(), 1u);
}

TEST(DnsSdService, CompletionsFromManyThreadsAtOnce) {
    Fixture f;
    auto service = f.make();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 16; ++i) {
                // Each thread owns a block of 16 names: thread 3 sends 48 to 63. Together they
                // make 128 different names, exactly the limit, so a lost completion shows up as a
                // missing resolve.
                f.fake->fire_browse(f.browse_handle(), 0, {{name_of(t * 16 + i), 120}});
            }
        });
    }
    for (auto& t : threads) t.join();
    service->instances();
    // A copy taken while no thread runs; the workers below only read it.
    const auto resolves = f.fake->calls_of("resolve");
    ASSERT_EQ(resolves.size(), 128u);
    threads.clear();
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f, &resolves, t] {
            // Strides of 8 give each index to one thread: thread 3 completes 3, 11, 19 and so on.
            // No handle is completed twice, so 128 records are expected.
            for (int i = t; i < 128; i += 8) {
                f.fake->fire_resolve(resolves[i].handle, 0, resolved_v4(resolves[i].name));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(service->instances().size(), 128u);
}

TEST(DnsSdService, RefusedStartsAreStoredAsStatus) {
    Fixture f;
    f.config.announce = true;
    // Both starts are refused with different codes, and the one that status() must show is the
    // browse's 10048, not the 87 from register.
    f.fake->register_answer = 87;
    f.fake->browse_answer = 10048;
    auto service = f.make();
    EXPECT_EQ(service->status(), 10048u);
    service.reset();
    EXPECT_TRUE(f.fake->calls_of("cancel").empty()) << "nothing was running";

    // A refused resolve stores nothing and is tried again at the next scan.
    Fixture r;
    auto browsing = r.make();
    r.browse({{name_of(1), 120}});
    r.fake->resolve_answer = 5;
    browsing->instances();
    EXPECT_EQ(browsing->status(), 0u);
    // Lets the next resolve start. The refused attempt is recorded as a call too, so the retry is
    // the second entry and the one that must have a handle.
    r.fake->resolve_answer = platform::kDnsSdPending;
    r.now += std::chrono::seconds(5);
    browsing->instances();
    ASSERT_EQ(r.fake->calls_of("resolve").size(), 2u);
    EXPECT_NE(r.fake->calls_of("resolve")[1].handle, 0u);

    Fixture g;
    g.config.announce = true;
    auto second = g.make();
    // Here the start was accepted and the error comes with the completion; it is stored just like
    // a refused start.
    ASSERT_TRUE(g.fake->fire_register(g.fake->calls_of("register")[0].handle, 10050, {}));
    EXPECT_EQ(second->status(), 10050u);
    ASSERT_TRUE(g.fake->fire_browse(g.browse_handle(), 10050, {}));
    // An error completion does not end the browse: its handle still accepts a later successful
    // one.
    ASSERT_TRUE(
        g.fake->fire_browse(g.browse_handle(), 0, {}));  // the browse still counts as running
    EXPECT_EQ(second->status(), 10050u) << "the status is never reset";
}

TEST(DnsSdService, NeitherAnnounceNorBrowseStartsNothing) {
    Fixture f;
    // Announcing is not switched on either, so even the platform must not be created, as the zero
    // count below shows.
    f.config.browse = false;
    auto service = f.make();
    EXPECT_EQ(f.platforms_made, 0);
    EXPECT_TRUE(service->instances().empty());
    service.reset();
    EXPECT_TRUE(f.fake->calls().empty());
}

// Each failure must surface as a std::runtime_error with exactly the listed message, before any
// platform call is made. Broken dependencies are swapped in by the loop; bad values are set
// through change. Browsing stays enabled from the Fixture, so the cases that leave announce off
// still have something to start.
TEST(DnsSdService, CreationFailures) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> change;
        std::string message;
    } cases[] = {
        {"adapter listing fails", [](Fixture& f) { f.config.announce = true; },
         "Cannot enumerate discovery interfaces"},
        {"no adapters", [](Fixture&) {}, "No active IPv4 discovery interface"},
        {"host name", [](Fixture& f) { f.config.announce = true; },
         "Cannot determine DNS-SD host name"},
        {"platform", [](Fixture&) {}, "Cannot create DNS-SD service"},
        {"service type", [](Fixture& f) { f.config.service_type = "_v\xc3(._tcp"; },
         "Invalid UTF-8 DNS-SD value"},
        {"instance label",
         [](Fixture& f) {
             f.config.announce = true;
             // These bytes encode a surrogate, which UTF-8 forbids even though the bit pattern is
             // well formed.
             f.config.instance_name = "bad\xed\xa0\x80";
         },
         "Invalid UTF-8 DNS-SD value"},
        {"TXT key",
         [](Fixture& f) {
             f.config.announce = true;
             f.config.txt["\xff"] = "x";
         },
         "Invalid UTF-8 DNS-SD value"},
        {"TXT value",
         [](Fixture& f) {
             f.config.announce = true;
             // An overlong form of "/", also invalid in UTF-8.
             f.config.txt["k"] = "\xc0\xaf";
         },
         "Invalid UTF-8 DNS-SD value"},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.change(f);
        auto deps = f.deps();
        const std::string what = c.what;
        // The label selects the broken dependency, so renaming a case in the table means changing
        // it here as well.
        if (what == "adapter listing fails") {
            deps.adapters = []() -> std::vector<Ipv4Adapter> {
                throw std::runtime_error("Cannot enumerate discovery interfaces");
            };
        } else if (what == "no adapters") {
            deps.adapters = [] { return std::vector<Ipv4Adapter>{}; };
        } else if (what == "host name") {
            deps.host_name = []() -> std::string {
                throw std::runtime_error("Cannot determine DNS-SD host name");
            };
        } else if (what == "platform") {
            deps.platform = [](const ChosenInterface&) {
                return std::unique_ptr<platform::DnsSdPlatform>();
            };
        }
        const std::string& expected = c.message;
        try {
            make_dns_sd_service(f.config, deps);
            ADD_FAILURE() << what << ": no error";
        } catch (const std::runtime_error& e) {
            // Only std::runtime_error is caught; another exception type leaves the test body and
            // fails it.
            EXPECT_EQ(std::string(e.what()), expected) << what;
        }
        EXPECT_TRUE(f.fake->calls().empty()) << what << ": nothing may start";
    }
}

TEST(DnsSdService, TeardownWaitsForTheCancellationAndKeepsNothingFromIt) {
    Fixture f;
    auto service = f.make();
    f.browse({{name_of(1), 120}});
    service->instances();
    // Taken before the tear-down so that the hook can tell the resolve from the browse by
    // comparing handles.
    const auto resolve = f.resolve_of(name_of(1));
    // A completion fired from inside cancel, on another thread, while the
    // service tears down: it must neither deadlock nor produce a record.
    std::atomic<int> fired{0};
    std::vector<std::thread> helpers;
    f.fake->cancel_completes = false;
    // Covers two ways a completion can arrive during cancel. The resolve completes on another
    // thread, so it may run alongside the rest of the tear-down. The browse completes on the
    // cancelling thread itself, first with a new name and then with the cancelled status, so a
    // lock held across cancel and taken again in the callback would deadlock.
    f.fake->on_cancel = [&](platform::DnsSdHandle h) {
        if (h == resolve) {
            helpers.emplace_back([&f, h, &fired] {
                f.fake->fire_resolve(h, platform::kDnsSdCancelled, std::nullopt);
                ++fired;
            });
        } else {
            f.fake->fire_browse(h, 0, {{name_of(9), 120}});
            f.fake->fire_browse(h, platform::kDnsSdCancelled, {});
        }
    };
    service.reset();
    // The hook adds to helpers only during reset(), so the list is final here. Joining first makes
    // the count below complete, and keeps the threads from outliving the locals they refer to.
    for (auto& t : helpers) t.join();
    EXPECT_EQ(fired.load(), 1);
    // One cancel for the browse and one for the resolve.
    EXPECT_EQ(f.fake->calls_of("cancel").size(), 2u);
}

TEST(DnsSdService, TeardownIsBoundedWhenNothingCompletes) {
    Fixture f;
    f.config.announce = true;
    auto service = f.make();
    f.browse({{name_of(1), 120}});
    service->instances();
    // Finishes the registration, so the tear-down has something to deregister as well as a browse
    // and a resolve to cancel.
    ASSERT_TRUE(f.fake->fire_register(f.fake->calls_of("register")[0].handle, 0, 42));
    f.fake->cancel_completes = false;
    f.fake->deregister_completes = false;
    // Real time is needed here, because f.now stands still while reset() blocks.
    const auto start = Clock::now();
    service.reset();
    // About 2 s; the bound here only catches a tear-down that hangs.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    // Withdrawal is attempted once even though its completion never comes.
    EXPECT_EQ(f.fake->calls_of("deregister").size(), 1u);
}

}  // namespace
}  // namespace velvane
