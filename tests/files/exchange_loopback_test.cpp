// Files between two facades of our own on the files channel: both run the
// sending role with the real control transport, media publisher, HTTPS media
// server, pinned download and file exchange on 127.0.0.1; the test pairs them
// and polls both every 20 ms. Nothing between the two is a stand-in.
//
// VL_EXCHANGE_FILE_BYTES sets the size of the large file (default 1 GiB);
// the sanitizer tree may take a smaller one.
#include "files/file_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "facade/application.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "tests/facade/two_facades.hpp"
#include "tests/support/file_digest.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/seeded_file.hpp"

namespace velvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A byte count, optionally followed by KiB, MiB or GiB ("67108864",
// "64 MiB", "64MiB"); anything else stops the test.
std::uint64_t large_file_size() {
    const char* text = std::getenv("VL_EXCHANGE_FILE_BYTES");
    if (text == nullptr || *text == '\0') return std::uint64_t{1} << 30;
    char* end = nullptr;
    const std::uint64_t count = std::strtoull(text, &end, 10);
    std::string unit(end);
    unit.erase(0, unit.find_first_not_of(' '));
    const std::map<std::string, std::uint64_t> units = {
        {"", 1}, {"B", 1}, {"KiB", 1ULL << 10}, {"MiB", 1ULL << 20}, {"GiB", 1ULL << 30}};
    const auto found = units.find(unit);
    if (end == text || found == units.end()) {
        throw std::invalid_argument(std::string("VL_EXCHANGE_FILE_BYTES is not a size: ") + text);
    }
    return count * found->second;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One item of the batch: the file's name on the sending side (in its own
// folder), and the names the receiver must give it the first and the
// second time the batch arrives. An empty first name marks the text item.
struct Item {
    std::string folder;
    std::string name;
    std::string first;
    std::string second;
};

const std::string kLongChinese = repeat("\xE4\xB8\xAD", 85);  // 255 bytes, the longest name
const std::string kKeptChinese = repeat("\xE4\xB8\xAD", 60);  // the 180 bytes kept

std::vector<Item> batch_items() {
    return {
        {"one", "big.bin", "big.bin", "big_1.bin"},
        {"one", "note.txt", "", ""},
        {"one", "Привет мир.txt", "Привет мир.txt", "Привет мир_1.txt"},
        {"one", "Γειά σου.txt", "Γειά σου.txt", "Γειά σου_1.txt"},
        {"one", "مرحبا.txt", "مرحبا.txt", "مرحبا_1.txt"},
        {"one", "שלום.txt", "שלום.txt", "שלום_1.txt"},
        {"one", "नमस्ते.txt", "नमस्ते.txt", "नमस्ते_1.txt"},
        {"one", "สวัสดี.txt", "สวัสดี.txt", "สวัสดี_1.txt"},
        {"one", "你好世界.txt", "你好世界.txt", "你好世界_1.txt"},
        {"one", "こんにちは.txt", "こんにちは.txt", "こんにちは_1.txt"},
        {"one", "안녕하세요.txt", "안녕하세요.txt", "안녕하세요_1.txt"},
        {"one", "\xF0\x9F\x8E\x89 party.txt", "\xF0\x9F\x8E\x89 party.txt",
         "\xF0\x9F\x8E\x89 party_1.txt"},
        {"one", "Cafe\xCC\x81.txt", "Cafe\xCC\x81.txt", "Cafe\xCC\x81_1.txt"},
        {"one", kLongChinese, kKeptChinese, kKeptChinese + "_1"},
        {"one", "CON", "_CON", "_CON_1"},
        {"one", "nul.tar.gz", "_nul.tar.gz", "_nul.tar_1.gz"},
        {"one", "a<b>c:d\"e|f?g*.txt", "a_b_c_d_e_f_g_.txt", "a_b_c_d_e_f_g__1.txt"},
        {"one", "back\\slash.txt", "back_slash.txt", "back_slash_1.txt"},
        {"one", "new\nline.txt", "new_line.txt", "new_line_1.txt"},
        {"one", "esc\033ape.txt", "esc_ape.txt", "esc_ape_1.txt"},
        {"one", "trailing dots...", "trailing dots", "trailing dots_1"},
        {"one", "...", "file", "file_1"},
        {"one", ".hidden", ".hidden", ".hidden_1"},
        {"one", "report.pdf", "report.pdf", "report_2.pdf"},
        {"two", "report.pdf", "report_1.pdf", "report_3.pdf"},
        {"one", "a.txt", "a_1.txt", "a_2.txt"},
        {"one", "COM10.txt", "COM10.txt", "COM10_1.txt"},
        {"one", "empty.bin", "empty.bin", "empty_1.bin"},
    };
}

const std::string kNoteText = "Grüße aus dem Test\nzweite Zeile\n";
const std::string kExistingA = "already here before any transfer\n";

// "%Y%m%d_%H%M%S" in local time.
std::string local_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
    return text;
}

bool is_text_item_name(const std::string& name) {
    if (name.size() != 23 || name.substr(19) != ".txt") return false;
    for (std::size_t i = 0; i < 19; ++i) {
        const bool separator = i == 8 || i == 15;
        if (separator ? name[i] != '_' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// Every entry of a folder by name.
std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A ranged GET of the first 16 bytes of an offer's URL, as any client could
// send it: the bytes it got and the HTTP status ("000" when nothing
// answered).
struct Fetch {
    std::uintmax_t bytes = 0;
    std::string status;
};

Fetch fetch_start(const std::string& url, const fs::path& out) {
    std::error_code error;
    fs::remove(out, error);
    const auto result = run_command({"curl", "-k", "-s", "--max-time", "20", "-r", "0-15", "-o",
                                     out.string(), "-w", "%{http_code}", url});
    Fetch fetch;
    fetch.status = result.output.substr(0, result.output.find_first_of("\r\n"));
    if (fs::exists(out, error)) fetch.bytes = fs::file_size(out, error);
    return fetch;
}

const Json* find_member(const Json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

class ExchangeLoopback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sources_ = new TempDir;
        large_ = sources_->path() / "one" / "big.bin";
        fs::create_directories(large_.parent_path());
        write_seeded_file(large_, large_file_size(), 11);
        large_sha_ = file_sha256(large_);
        interrupted_ = sources_->path() / "interrupted" / "big.bin";
        fs::create_directories(interrupted_.parent_path());
        write_file(interrupted_, "");
        fs::resize_file(interrupted_, std::uint64_t{1} << 30);
    }
    static void TearDownTestSuite() {
        delete sources_;
        sources_ = nullptr;
    }

    void SetUp() override {
        pair.interval = 20ms;
        pair.rounds = 3000;  // a minute per wait; the whole batch gets longer
        for (FacadeSide* side : {&pair.src, &pair.dst}) {
            side->role = 0;
            side->options.files = true;
        }
        inbox = temp.path() / "inbox";
        fs::create_directories(inbox);
        pair.dst.options.receive_directory = inbox;
        pair.on_poll = [this](FacadeSide& side, std::size_t, Clock::time_point before,
                              Clock::time_point after) {
            auto& times = polled[&side];
            times.resize(side.events.size(), std::make_pair(before, after));
        };
    }

    // Pairs the two sides for the first link, reconnects for every later
    // one: the listening transport takes a new connection only 2 s after
    // the last one it took.
    void link() {
        if (!linked_once) {
            pair.start_both();
            const auto linked = pair.pair();
            ASSERT_FALSE(linked.src.is_null() || linked.dst.is_null());
            linked_once = true;
            return;
        }
        std::this_thread::sleep_for(2200ms);
        const auto linked = pair.reconnect();
        ASSERT_FALSE(linked.src.is_null() || linked.dst.is_null());
    }

    // Both ends saw the link go, as the files channel does after a batch.
    void expect_link_closed() {
        EXPECT_FALSE(pair.wait_for(pair.src, "transport.disconnected").is_null());
        EXPECT_FALSE(pair.wait_for(pair.dst, "transport.disconnected").is_null());
    }

    // The file.status events of one side for one transfer, oldest first,
    // with their indices in side.events.
    std::vector<std::pair<std::size_t, Json>> statuses(const FacadeSide& side,
                                                       const std::string& transfer_id) const {
        std::vector<std::pair<std::size_t, Json>> found;
        for (std::size_t i = 0; i < side.events.size(); ++i) {
            const Json& event = side.events[i];
            if (event.at("type") == "file.status" &&
                event.at("data").value("transferId", "") == transfer_id) {
                found.emplace_back(i, event.at("data"));
            }
        }
        return found;
    }

    // The FILE_OFFER packets the receiving side saw, oldest first.
    std::vector<Json> offers_seen(std::size_t from = 0) const {
        std::vector<Json> found;
        for (std::size_t i = from; i < pair.dst.events.size(); ++i) {
            const Json& event = pair.dst.events[i];
            if (event.at("type") != "transport.message") continue;
            const Json& body = event.at("data").at("body");
            if (body.value("kind", "") != "command") continue;
            const Json& packet = body.at("packet");
            if (packet.value("type", "") == "FILE_OFFER") found.push_back(packet);
        }
        return found;
    }

    // Writes the batch's sources (once) and returns the items to send.
    std::vector<TransferSource> make_sources() {
        std::vector<TransferSource> sources;
        const auto items = batch_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const fs::path folder = temp.path() / "sources" / item.folder;
            fs::create_directories(folder);
            fs::path path = folder / item.name;
            if (item.name == "big.bin") {
                path = large_;
            } else if (item.first.empty()) {
                write_file(path, kNoteText);
            } else if (item.name == "empty.bin") {
                write_file(path, "");
            } else if (!fs::exists(path)) {
                write_seeded_file(path, 1000 + 37 * i, 100 + i);
            }
            const bool text = item.first.empty();
            sources.push_back({path, text ? "text/plain" : "application/octet-stream", text});
        }
        return sources;
    }

    // Sends one batch to the end and checks every file: its name, its bytes
    // and the events of both sides. `second` picks the expected names.
    void send_batch_and_check(const std::vector<TransferSource>& sources, bool second) {
        const auto items = batch_items();
        const std::size_t src_seen = pair.src.events.size();
        const std::size_t dst_seen = pair.dst.events.size();
        const auto started = std::chrono::system_clock::now();
        const std::string batch = pair.src.app->publish_files(sources);
        // Bounded: long enough for the large file in the sanitizer tree.
        pair.rounds = 30000;
        const Json complete = pair.wait_for(pair.src, "file.batchComplete");
        pair.rounds = 3000;
        const auto ended = std::chrono::system_clock::now();
        ASSERT_FALSE(complete.is_null());
        EXPECT_EQ(complete.at("batchId"), batch);
        EXPECT_EQ(complete.at("count"), 28);
        expect_link_closed();

        // Which transfer carried which item, from the sender's offers.
        std::map<std::uint64_t, std::string> transfer_of;
        for (std::size_t i = src_seen; i < pair.src.events.size(); ++i) {
            const Json& event = pair.src.events[i];
            if (event.at("type") != "file.status") continue;
            const Json& data = event.at("data");
            EXPECT_EQ(data.at("direction"), "outgoing");
            EXPECT_EQ(find_member(data, "url"), nullptr) << "an event holds the offer URL";
            EXPECT_EQ(data.at("batchId"), batch);
            if (data.at("state") == "waiting") {
                transfer_of[data.at("batchIndex").get<std::uint64_t>()] =
                    data.at("transferId").get<std::string>();
            }
        }
        ASSERT_EQ(transfer_of.size(), items.size());
        EXPECT_EQ(offers_seen(dst_seen).size(), items.size());

        // The receiver's reports as the sender got them: never a local path.
        std::size_t reports_seen = 0;
        for (std::size_t i = src_seen; i < pair.src.events.size(); ++i) {
            const Json& event = pair.src.events[i];
            if (event.at("type") != "transport.message") continue;
            const Json& body = event.at("data").at("body");
            if (body.value("kind", "") != "fileStatus") continue;
            ++reports_seen;
            EXPECT_EQ(find_member(body.at("state"), "path"), nullptr) << body;
        }
        EXPECT_GE(reports_seen, items.size());  // at least each final report

        std::set<std::string> expected_entries{".incoming", "a.txt"};
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE("item " + std::to_string(i) + " " + items[i].name);
            const std::string& transfer_id = transfer_of.at(i);
            const auto sent = statuses(pair.src, transfer_id);
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().second.at("state"), "complete");
            EXPECT_EQ(sent.back().second.at("reason"), "");
            const auto received = statuses(pair.dst, transfer_id);
            ASSERT_FALSE(received.empty());
            const Json& last = received.back().second;
            EXPECT_EQ(last.at("direction"), "incoming");
            ASSERT_EQ(last.at("state"), "complete") << last;
            EXPECT_EQ(last.at("reason"), "");
            const fs::path path = last.at("path").get<std::string>();
            EXPECT_EQ(path.parent_path(), inbox);
            const std::string saved = path.filename().string();
            if (items[i].first.empty()) {
                EXPECT_TRUE(is_text_item_name(saved)) << saved;
                const std::string stamp = saved.substr(0, 15);
                EXPECT_LE(local_stamp(started), stamp);
                EXPECT_GE(local_stamp(ended), stamp);
                EXPECT_EQ(read_file(path), kNoteText);
            } else {
                EXPECT_EQ(saved, second ? items[i].second : items[i].first);
                const std::string source_sha =
                    sources[i].path == large_ ? large_sha_ : file_sha256(sources[i].path);
                EXPECT_EQ(file_sha256(path), source_sha);
            }
            expected_entries.insert(saved);
        }
        EXPECT_TRUE(entries(inbox / ".incoming").empty());
        if (!second) {
            EXPECT_EQ(entries(inbox), expected_entries);
        } else {
            for (const auto& name : expected_entries) EXPECT_TRUE(fs::exists(inbox / name)) << name;
            EXPECT_EQ(entries(inbox).size(), 2 * items.size() + 2);
        }
    }

    static TempDir* sources_;
    static fs::path large_;
    // 1 GiB of zeros without disk blocks (a sparse file): long enough to be
    // interrupted mid-file whatever VL_EXCHANGE_FILE_BYTES says; only the
    // part received before the interruption takes disk.
    static fs::path interrupted_;
    static std::string large_sha_;

    TempDir temp;
    FacadePair pair{temp.path()};
    fs::path inbox;
    bool linked_once = false;
    std::map<const FacadeSide*, std::vector<std::pair<Clock::time_point, Clock::time_point>>>
        polled;
};

TempDir* ExchangeLoopback::sources_ = nullptr;
fs::path ExchangeLoopback::large_;
fs::path ExchangeLoopback::interrupted_;
std::string ExchangeLoopback::large_sha_;

TEST_F(ExchangeLoopback, BatchOf28ArrivesIntactTwiceWithoutReplacingAnything) {
    write_file(inbox / "a.txt", kExistingA);
    const auto sources = make_sources();
    ASSERT_NO_FATAL_FAILURE(link());
    const std::size_t first_batch_src = pair.src.events.size();
    const std::size_t first_batch_dst = pair.dst.events.size();
    ASSERT_NO_FATAL_FAILURE(send_batch_and_check(sources, false));
    const std::set<std::string> after_first = entries(inbox);
    std::map<std::string, std::string> first_digests;
    for (const auto& name : after_first) {
        if (name != ".incoming") first_digests[name] = file_sha256(inbox / name);
    }

    // Progress of the large file: reports at least 250 ms apart (each
    // event's poll started after the previous one's ended, so the poll
    // windows bound the true gap from above), "received" never going down,
    // and one outgoing event on the sender per report.
    std::string large_transfer;
    for (std::size_t i = first_batch_src; i < pair.src.events.size(); ++i) {
        const Json& event = pair.src.events[i];
        if (event.at("type") == "file.status" && event.at("data").at("batchIndex") == 0) {
            large_transfer = event.at("data").at("transferId").get<std::string>();
            break;
        }
    }
    const auto incoming = statuses(pair.dst, large_transfer);
    std::vector<std::pair<std::size_t, Json>> reports;
    std::uint64_t last_received = 0;
    for (std::size_t k = 0; k < incoming.size(); ++k) {
        ASSERT_GE(incoming[k].first, first_batch_dst);
        const Json& data = incoming[k].second;
        const auto received = data.at("received").get<std::uint64_t>();
        EXPECT_GE(received, last_received);
        last_received = received;
        // The first event is the acceptance; reports follow from the polls.
        if (k > 0 && data.at("state") == "receiving") {
            EXPECT_TRUE(data.contains("speed"));
            reports.push_back(incoming[k]);
        }
    }
    EXPECT_EQ(last_received, large_file_size());
    const auto& times = polled.at(&pair.dst);
    ASSERT_FALSE(incoming.empty());
    // Reports come every 250 ms while the file is on its way: a transfer that
    // took three intervals or more (any large file in the sanitizer tree)
    // shows at least two; a small VL_EXCHANGE_FILE_BYTES may finish sooner.
    const auto receiving_time =
        times.at(incoming.back().first).second - times.at(incoming.front().first).first;
    if (receiving_time >= 750ms) {
        EXPECT_GE(reports.size(), 2u) << "the large file should take several report intervals";
    }
    for (std::size_t k = 1; k < reports.size(); ++k) {
        const auto previous_start = times.at(reports[k - 1].first).first;
        const auto this_end = times.at(reports[k].first).second;
        EXPECT_GE(this_end - previous_start, 250ms) << "reports " << k - 1 << " and " << k;
    }
    // For the log only (speed is measured in bench/file_transfer).
    const auto transfer_time =
        times.at(incoming.back().first).second - times.at(incoming.front().first).first;
    RecordProperty(
        "large_file_ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(transfer_time).count()));
    std::vector<std::uint64_t> reported;
    for (const auto& [index, data] : reports) {
        reported.push_back(data.at("received").get<std::uint64_t>());
    }
    std::vector<std::uint64_t> seen_by_sender;
    for (const auto& [index, data] : statuses(pair.src, large_transfer)) {
        if (data.at("state") == "receiving") {
            seen_by_sender.push_back(data.at("received").get<std::uint64_t>());
        }
    }
    EXPECT_EQ(seen_by_sender, reported);

    // The same batch again: every name gains a number, nothing is replaced.
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_NO_FATAL_FAILURE(send_batch_and_check(sources, true));
    EXPECT_EQ(read_file(inbox / "a.txt"), kExistingA);
    for (const auto& [name, digest] : first_digests) {
        EXPECT_EQ(file_sha256(inbox / name), digest) << name;
    }
}

TEST_F(ExchangeLoopback, NameThatIsNotUtf8IsRefusedBeforeAnythingIsOffered) {
    const fs::path folder = temp.path() / "sources";
    fs::create_directories(folder);
    const fs::path good = folder / "good.txt";
    const fs::path bad = folder / "bad\xFF\xFEname.txt";
    write_file(good, "good bytes");
    write_file(bad, "bad bytes");
    ASSERT_NO_FATAL_FAILURE(link());

    const std::vector<std::vector<TransferSource>> refused = {
        {{bad, "application/octet-stream", false}},
        {{good, "application/octet-stream", false}, {bad, "application/octet-stream", false}},
    };
    for (const auto& items : refused) {
        try {
            pair.src.app->publish_files(items);
            ADD_FAILURE() << "a batch with a name that is not UTF-8 started";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), "INVALID_ARGUMENT");
            EXPECT_STREQ(error.what(), "Invalid transfer source");
        }
    }

    // Nothing went out: the first offer the receiver sees is the next
    // batch's, and the sender's first transfer events are that batch's.
    const std::string batch =
        pair.src.app->publish_files({{good, "application/octet-stream", false}});
    const Json complete = pair.wait_for(pair.src, "file.batchComplete");
    ASSERT_FALSE(complete.is_null());
    EXPECT_EQ(complete.at("count"), 1);
    expect_link_closed();
    const auto offers = offers_seen();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].at("payload").at("name"), "good.txt");
    for (const auto& event : pair.src.events) {
        if (event.at("type") == "file.status") {
            EXPECT_EQ(event.at("data").at("batchId"), batch);
        }
    }
    EXPECT_EQ(read_file(inbox / "good.txt"), "good bytes");
    EXPECT_EQ(entries(inbox), (std::set<std::string>{".incoming", "good.txt"}));
}

enum class Interruption { ReceiverCancels, SenderCancels, ReceiverDisconnects };

struct InterruptionCase {
    const char* label;
    Interruption how;
    const char* receiver_reason;
    const char* sender_reason;
};

TEST_F(ExchangeLoopback, InterruptedTransferLeavesNothingAndWithdrawsTheUrl) {
    const std::vector<InterruptionCase> cases = {
        {"cancel on the receiver", Interruption::ReceiverCancels, "CANCELLED", "RECEIVE_FAILED"},
        {"cancel on the sender", Interruption::SenderCancels, "CANCELLED", "CANCELLED"},
        {"disconnect mid-file", Interruption::ReceiverDisconnects, "DISCONNECTED", "DISCONNECTED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(link());
        const std::size_t dst_seen = pair.dst.events.size();
        pair.src.app->publish_files({{interrupted_, "application/octet-stream", false}});

        // The offer as the receiving interface saw it, URL included.
        const Json message = pair.wait_for(pair.dst, "transport.message", [](const Json& data) {
            const Json& body = data.at("body");
            return body.value("kind", "") == "command" &&
                   body.at("packet").value("type", "") == "FILE_OFFER";
        });
        ASSERT_FALSE(message.is_null());
        const Json& payload = message.at("body").at("packet").at("payload");
        const std::string url = payload.at("url").get<std::string>();
        const std::string transfer_id = payload.at("transferId").get<std::string>();
        ASSERT_EQ(offers_seen(dst_seen).size(), 1u);

        // Mid-file: some bytes are in, and the URL serves bytes to anyone
        // holding it.
        const Json progress = pair.wait_for(pair.dst, "file.status", [&](const Json& data) {
            return data.at("transferId") == transfer_id && data.at("state") == "receiving" &&
                   data.at("received").get<std::uint64_t>() > 0;
        });
        ASSERT_FALSE(progress.is_null());
        const fs::path probe = temp.path() / "probe.bin";
        const Fetch before = fetch_start(url, probe);
        EXPECT_EQ(before.status, "206");
        EXPECT_EQ(before.bytes, 16u);

        switch (c.how) {
            case Interruption::ReceiverCancels:
                pair.dst.app->cancel_transfers();
                break;
            case Interruption::SenderCancels:
                pair.src.app->cancel_transfers();
                // The sender withdraws the file at once, so the receiver's
                // download fails soon after; the receiver's poll takes the
                // cancel first once it has arrived. A few polls of the sender
                // alone give the command time to arrive.
                for (int round = 0; round < 25; ++round) {
                    pair.poll_side(pair.src);
                    std::this_thread::sleep_for(pair.interval);
                }
                break;
            case Interruption::ReceiverDisconnects:
                pair.dst.app->disconnect();
                break;
        }

        const auto last_of = [&](FacadeSide& side) {
            return pair.wait_for(side, "file.status", [&](const Json& data) {
                return data.at("transferId") == transfer_id && data.at("state") == "failed";
            });
        };
        const Json received = last_of(pair.dst);
        const Json sent = last_of(pair.src);
        ASSERT_FALSE(received.is_null() || sent.is_null());
        EXPECT_EQ(received.at("reason"), c.receiver_reason);
        EXPECT_EQ(sent.at("reason"), c.sender_reason);
        EXPECT_FALSE(received.contains("path"));
        expect_link_closed();

        // No staging file, no partial file, and the URL serves nothing.
        EXPECT_TRUE(entries(inbox / ".incoming").empty());
        EXPECT_EQ(entries(inbox), std::set<std::string>{".incoming"});
        const Fetch after = fetch_start(url, probe);
        EXPECT_EQ(after.bytes, 0u) << "status " << after.status;
        EXPECT_NE(after.status, "200");
        EXPECT_NE(after.status, "206");
        for (const auto& [index, data] : statuses(pair.dst, transfer_id)) {
            EXPECT_NE(data.at("state"), "complete");
        }
    }

    // The controllers are clean again: a small file goes through.
    ASSERT_NO_FATAL_FAILURE(link());
    const fs::path small = temp.path() / "small.bin";
    write_seeded_file(small, 4096, 5);
    pair.src.app->publish_files({{small, "application/octet-stream", false}});
    ASSERT_FALSE(pair.wait_for(pair.src, "file.batchComplete").is_null());
    expect_link_closed();
    EXPECT_EQ(file_sha256(inbox / "small.bin"), file_sha256(small));
}

}  // namespace
}  // namespace velvane::testing
