// Directory entries and the FTP (MLSD) and SFTP (long listing) readers. One
// entry the rules refuse fails the whole listing: a partial listing would
// look complete to the user.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "files/storage.hpp"
#include "files/storage_replies.hpp"

namespace velvane::storage {

namespace {

// Turns raw FTP and SFTP listing replies into a JSON array of entries, and holds the path helpers
// that go with them. for_each_line cuts a reply into lines, the parser for the protocol picks out
// name, type, size and time, and add_directory_entry checks the name and appends the entry.
// Returning from a line's visitor skips that line, while an exception abandons the array built so
// far. Times are milliseconds since the Unix epoch, with 0 for one that could not be read.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// curl_getdate gives -1 for text it cannot parse, so callers treat results below 1 as no date.
std::int64_t getdate(const std::string& text) {
    return static_cast<std::int64_t>(curl_getdate(text.c_str(), nullptr));
}

// Accepts LF and CRLF endings and a last line without one. Empty lines are not visited, so an
// empty body leads to no calls.
template <typename Visit>
void for_each_line(const std::string& body, Visit visit) {
    std::string::size_type start = 0;
    while (start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) visit(line);
        start = end + 1;
    }
}

// curl_getdate expects English month names, so these are fixed here and do not depend on the
// locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "modify=YYYYMMDDHHMMSS[.fff]" in UTC, or 0.
std::uint64_t mlsd_modified_ms(const std::string& facts) {
    const auto at = facts.find("modify=");
    if (at == std::string::npos) return 0;
    // Takes the whole seconds and leaves any fraction behind. The search is for lower-case
    // "modify=", so the facts have to be lowered before they get here.
    const std::string digits = facts.substr(at + 7, 14);
    if (digits.size() != 14) return 0;
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    }
    const int month = std::stoi(digits.substr(4, 2));
    if (month < 1 || month > 12) return 0;
    // curl_getdate has no use for the packed form, so "20240309143000" is rewritten as "09 Mar
    // 2024 14:30:00 GMT", which gives 1709994600000.
    const std::string text = digits.substr(6, 2) + " " + kMonths[month - 1] + " " +
                             digits.substr(0, 4) + " " + digits.substr(8, 2) + ":" +
                             digits.substr(10, 2) + ":" + digits.substr(12, 2) + " GMT";
    const std::int64_t t = getdate(text);
    return t > 0 ? static_cast<std::uint64_t>(t) * 1000 : 0;
}

}  // namespace

// Expects an unencoded path and must run once, since "%" itself becomes "%25". Slashes are kept,
// so a whole path can be passed.
std::string percent_encode_path(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 is an index from 0 to 15 for bytes above 0x7F too. A space, 0x20,
    // picks hex[2] and hex[0] and gives "%20".
    for (const unsigned char c : path) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '/' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The inner call proves that the path starts with "/", so root "/dav" and path "x" cannot join
// into "/davx". The outer call removes the doubled slash when root is "/" and applies the length
// limit to the joined path. As ".." is refused, the result stays under root.
std::string resolve_path(const std::string& root, const std::string& path) {
    return normalize_remote_path(root + normalize_remote_path(path));
}

Json make_entry_json(const std::string& path, bool directory, std::uint64_t size,
                     std::uint64_t modified_ms) {
    const auto slash = path.rfind('/');
    return Json{{"path", path},
                {"name", slash == std::string::npos ? path : path.substr(slash + 1)},
                {"directory", directory},
                {"size", size},
                {"modifiedMs", modified_ms}};
}

void add_directory_entry(Json& listing, const std::string& p, const std::string& name,
                         bool directory, std::uint64_t size, std::uint64_t modified_ms) {
    // Skipped quietly, because servers list the directory itself and its parent under these names.
    // Skipped names do not count towards the limit.
    if (name.empty() || name == "." || name == "..") return;
    // A separator inside a name would make the entry point at some other directory once it is
    // joined to p.
    require_storage(name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
                        is_printable(name.data(), name.size()),
                    "Invalid directory entry");
    require_storage(listing.size() < kMaxListingEntries, "Directory exceeds entry limit");
    listing.push_back(make_entry_json(normalize_remote_path(p + "/" + name), directory, size,
                                      modified_ms));
}

// Reads the digits at the start and ignores what follows, so "1024;modify=2024" gives 1024. No
// leading digit throws std::invalid_argument, and a number too large for std::stoull throws
// std::out_of_range.
std::uint64_t leading_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // std::stoull would take a sign and wrap "-1" around; only digits count.
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        throw std::invalid_argument("stoull");
    }
    return std::stoull(text.substr(i));
}

Json parse_mlsd_listing(const std::string& p, const std::string& body) {
    Json listing = Json::array();
    for_each_line(body, [&](const std::string& line) {
        // The facts end at the first space, so later spaces belong to the name: "type=file;size=5;
        // my file.txt" names "my file.txt". The facts alone are lowered; the name keeps its case.
        const auto space = line.find(' ');
        require_storage(space != std::string::npos, "FTP server requires MLSD support");
        const std::string facts = lower(line.substr(0, space));
        const std::string name = line.substr(space + 1);
        // These stand for the listed directory and its parent. They have to be passed over before
        // the type check below, which would refuse them.
        if (facts.find("type=cdir;") != std::string::npos ||
            facts.find("type=pdir;") != std::string::npos) {
            return;
        }
        const bool directory = facts.find("type=dir;") != std::string::npos;
        require_storage(directory || facts.find("type=file;") != std::string::npos,
                        "Unsupported FTP entry");
        // Stays 0 when the server sends no size, as is common for directories.
        std::uint64_t size = 0;
        const auto size_at = facts.find("size=");
        if (size_at != std::string::npos) size = leading_number(facts.substr(size_at + 5));
        add_directory_entry(listing, p, name, directory, size, mlsd_modified_ms(facts));
    });
    return listing;
}

Json parse_sftp_listing(const std::string& p, const std::string& body, std::int64_t now_seconds) {
    Json listing = Json::array();
    for_each_line(body, [&](const std::string& line) {
        std::vector<std::string> fields;
        std::string::size_type at = 0;
        // Splits off the eight columns before the name, treating runs of blanks as one gap. In
        // "-rw-r--r-- 1 u g 1024 Mar 9 14:30 my file.txt" the size is fields[4] and the time is
        // fields[7].
        while (fields.size() < 8) {
            at = line.find_first_not_of(" \t", at);
            if (at == std::string::npos) break;
            const auto end = std::min(line.find_first_of(" \t", at), line.size());
            fields.push_back(line.substr(at, end - at));
            at = end;
        }
        require_storage(fields.size() == 8, "Unsupported SFTP directory response");
        // Skips exactly one blank, so further leading spaces stay part of the name. A line that
        // ends after the eighth column gives an empty name, which add_directory_entry passes over.
        const std::string name = at < line.size() ? line.substr(at + 1) : std::string();
        const std::string& permissions = fields[0];
        // Symbolic links are left out, before their size and date are read.
        if (permissions.front() == 'l') return;
        const bool directory = permissions.front() == 'd';
        const std::uint64_t size = leading_number(fields[4]);
        const std::string& month = fields[5];
        const std::string& day = fields[6];
        const std::string& year_or_time = fields[7];
        std::int64_t t = 0;
        // Long listings show a time for recent files and a year for older ones; the colon tells
        // the two apart.
        if (year_or_time.find(':') == std::string::npos) {
            t = getdate(day + " " + month + " " + year_or_time);
        } else {
            const std::time_t now = static_cast<std::time_t>(now_seconds);
            std::tm utc{};
            gmtime_r(&now, &utc);
            const int year = utc.tm_year + 1900;
            const auto dated = [&](int y) {
                return getdate(day + " " + month + " " + std::to_string(y) + " " + year_or_time +
                               " GMT");
            };
            t = dated(year);
            // A time without a year is within the last twelve months: a date
            // more than a day ahead belongs to last year.
            if (t > now_seconds + 86400) t = dated(year - 1);
        }
        add_directory_entry(listing, p, name, directory, size,
                            t >= 1 ? static_cast<std::uint64_t>(t) * 1000 : 0);
    });
    return listing;
}

}  // namespace velvane::storage
