// The readers of FTP (MLSD) and SFTP (long listing) replies and the
// directory entry rules.
#include "files/storage_replies.hpp"

#include <ctime>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace velvane::storage {
namespace {

// timegm reads the fields as UTC whatever the time zone of the machine. tm counts years from 1900
// and months from 0, so January 2026 becomes 126 and 0. The result is in milliseconds and
// unsigned, so dates must not lie before 1970.
std::uint64_t utc_ms(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::uint64_t>(timegm(&t)) * 1000;
}

// Gives an Error's message without its code, and "(number)" for std::invalid_argument, whose text
// is not compared. Other exceptions pass through and fail the test.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    } catch (const std::invalid_argument&) {
        return "(number)";
    }
    return "(none)";
}

TEST(MlsdListing, FactsTypesAndTimes) {
    // Fact names and types match in either case, the fraction of a second is dropped, and a line
    // may end in a bare line feed. The name starts after the first space and keeps its own. The
    // cdir, pdir and empty lines add nothing, which leaves three entries.
    const Json listing = parse_mlsd_listing(
        "/pub",
        "modify=20260115093000.123;perm=fle;type=file;size=6; a b.txt\r\n"
        "Modify=20261318230132;Type=Dir;unique=1; sub\r\n"
        "type=cdir; .\r\n"
        "type=pdir; ..\r\n"
        "\r\n"
        "type=file; nosize\n");
    ASSERT_EQ(listing.size(), 3u) << listing.dump();
    EXPECT_EQ(listing[0], (Json{{"path", "/pub/a b.txt"}, {"name", "a b.txt"}, {"directory", false},
                                {"size", 6}, {"modifiedMs", utc_ms(2026, 1, 15, 9, 30, 0)}}));
    EXPECT_EQ(listing[1]["directory"], true);
    EXPECT_EQ(listing[1]["modifiedMs"], 0);  // month 13
    EXPECT_EQ(listing[2]["size"], 0);
    EXPECT_EQ(parse_mlsd_listing("/", ""), Json::array());

    // One bad line refuses the whole listing. A size of -1 must fail as a number and not wrap to a
    // huge unsigned value.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"no-space-at-all\r\n", "FTP server requires MLSD support"},
        {"type=OS.unix=slink:/x; link\r\n", "Unsupported FTP entry"},
        {"type=file;size=x; a\r\n", "(number)"},
        {"type=file;size=-1; a\r\n", "(number)"},
        {"type=file; a\\b\r\n", "Invalid directory entry"},
        {"type=file; a\x01\r\n", "Invalid directory entry"},
    };
    for (const auto& [body, message] : refusals) {
        EXPECT_EQ(failure_of([&] { parse_mlsd_listing("/", body); }), message) << body;
    }
}

TEST(SftpListing, FieldsLinksAndTheYearRule) {
    // 10 March 2026, noon UTC.
    const std::int64_t now = static_cast<std::int64_t>(utc_ms(2026, 3, 10, 12, 0, 0) / 1000);
    // Lines with a clock time carry no year. December 18 of 2026 would lie months after now, so it
    // becomes 2025; March 11, 08:15 is only 20 hours 15 minutes ahead and keeps 2026. A line with
    // a year has no clock time and gets midnight.
    const Json listing = parse_sftp_listing(
        "/d",
        "-rw-r--r--    1 0        0               6 Dec 18 23:04 late.txt\n"
        "-rw-r--r--    1 0        0               7 Mar  9 08:15 early.txt\n"
        "-rw-r--r--    1 0        0               8 Mar 11 08:15 tomorrow.txt\n"
        "drwxr-xr-x    1 0        0               0 Jan  2  2024 old dir\n"
        "lrwxrwxrwx    1 0        0               3 Jan  1  2020 link -> x\n",
        now);
    // Five lines give four entries: the symbolic link is left out, whereas the MLSD reader refuses
    // one.
    ASSERT_EQ(listing.size(), 4u) << listing.dump();
    EXPECT_EQ(listing[0]["modifiedMs"], utc_ms(2025, 12, 18, 23, 4, 0));
    EXPECT_EQ(listing[1]["modifiedMs"], utc_ms(2026, 3, 9, 8, 15, 0));
    EXPECT_EQ(listing[2]["modifiedMs"], utc_ms(2026, 3, 11, 8, 15, 0));  // within a day ahead
    EXPECT_EQ(listing[3], (Json{{"path", "/d/old dir"}, {"name", "old dir"}, {"directory", true},
                                {"size", 0}, {"modifiedMs", utc_ms(2024, 1, 2, 0, 0, 0)}}));
    EXPECT_EQ(failure_of([&] { parse_sftp_listing("/", "-rw-r--r-- 1 0 0 6 Dec 18\n", now); }),
              "Unsupported SFTP directory response");
    EXPECT_EQ(failure_of([&] { parse_sftp_listing("/", "-rw-r--r-- 1 0 0 x Dec 18 2020 a\n", now); }),
              "(number)");
}

TEST(DirectoryEntries, NamesAndTheLimit) {
    Json listing = Json::array();
    for (const char* ignored : {"", ".", ".."}) add_directory_entry(listing, "/", ignored, false, 0, 0);
    EXPECT_TRUE(listing.empty());
    // Fills the listing with f0 to f9999, exactly the limit, so the next valid name must be
    // refused.
    for (int i = 0; i < 10000; ++i) add_directory_entry(listing, "/x", "f" + std::to_string(i), false, 1, 2);
    EXPECT_EQ(listing.back()["path"], "/x/f9999");
    EXPECT_EQ(failure_of([&] { add_directory_entry(listing, "/x", "one-more", false, 0, 0); }),
              "Directory exceeds entry limit");
    // The listing is already full, yet the name error is reported, so the name is checked before
    // the limit.
    EXPECT_EQ(failure_of([&] { add_directory_entry(listing, "/x", "a/b", false, 0, 0); }),
              "Invalid directory entry");
    EXPECT_EQ(resolve_path("/media", "/a//b/"), "/media/a/b");
    EXPECT_EQ(resolve_path("/", "/"), "/");
    EXPECT_EQ(failure_of([] { resolve_path("/", "/a/../b"); }), "Invalid remote path");
    // The root path has no last segment, hence the empty name.
    EXPECT_EQ(make_entry_json("/", true, 0, 0)["name"], "");
}

}  // namespace
}  // namespace velvane::storage
