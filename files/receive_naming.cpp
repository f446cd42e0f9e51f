/*
 * Turns a name offered by another device into a single path component and moves a finished file
 * under it without replacing an existing entry. The sanitiser walks the bytes one UTF-8 sequence
 * at a time, copying or replacing each, then trims the end and checks for device names. Publishing
 * tries the name itself and then numbered variants; each attempt is one move that fails if the
 * target exists, so no separate existence check can go stale. Nothing is kept between calls, and
 * publishing checks each candidate's parent folder itself instead of relying on the name having
 * been sanitised.
 */
#include "files/receive_naming.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "core/error.hpp"

namespace velvane {
namespace {

// Bytes from 0x80 up give false, so the final check in sanitize_received_name can run over every
// byte of a multi-byte sequence without a false match.
bool is_forbidden_ascii(unsigned char byte) {
    if (byte < 0x20 || byte == 0x7F) return true;
    switch (byte) {
        case '<':
        case '>':
        case ':':
        case '"':
        case '/':
        case '\\':
        case '|':
        case '?':
        case '*':
            return true;
        default:
            return false;
    }
}

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// What the walk finds at one position of the name.
enum class Sequence { valid, invalid, cut_off };

// Classifies the sequence starting at name[at] by the strict UTF-8 table and
// sets `length` to its byte count when it is valid.
Sequence classify(std::string_view name, std::size_t at, std::size_t& length) {
    // The cast matters where char is signed: 0xE2 would be negative and pass the lead < 0x80 test
    // as ASCII.
    const auto lead = static_cast<unsigned char>(name[at]);
    // Allowed range of the second byte; the later ones are always 80-BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        length = 1;
        return Sequence::valid;
    } else if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        // A second byte below A0 would be an overlong form: E0 80 AF would spell "/" in three
        // bytes.
        low = 0xA0;
    } else if (in_range(lead, 0xE1, 0xEC) || in_range(lead, 0xEE, 0xEF)) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3;
        // ED A0 and above would encode the surrogates U+D800-U+DFFF, which UTF-8 does not allow.
        high = 0x9F;
    } else if (lead == 0xF0) {
        length = 4;
        // Below 90 the value would be under U+10000, which has a shorter form.
        low = 0x90;
    } else if (in_range(lead, 0xF1, 0xF3)) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        // F4 90 and above would lie past U+10FFFF.
        high = 0x8F;
    } else {
        // What is left is 80-BF (a continuation byte with no lead), C0 and C1 (overlong ASCII) and
        // F5-FF.
        return Sequence::invalid;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The bytes present are checked before the end is reached, so E2 41 is invalid, while E2
        // 82 at the end of the name is cut off.
        if (at + i >= name.size()) return Sequence::cut_off;
        const auto byte = static_cast<unsigned char>(name[at + i]);
        const bool fits = i == 1 ? in_range(byte, low, high) : in_range(byte, 0x80, 0xBF);
        if (!fits) return Sequence::invalid;
    }
    return Sequence::valid;
}

bool is_reserved_device_name(const std::string& name) {
    // Without a dot, find returns npos and the whole name is the base; "con.tar.gz" gives "CON".
    std::string base = name.substr(0, name.find('.'));
    for (char& c : base) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    // The exact size keeps names such as "COM10" out, and the digit test does the same for "COM0".
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

int rename_no_replace(const char* source, const char* target) {
    return ::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

[[noreturn]] void cannot_publish() {
    throw Error("SAVE_FAILED", "Cannot publish received file without replacing existing files");
}

}  // namespace

std::string sanitize_received_name(std::string_view offered) {
    std::string result;
    std::size_t at = 0;
    while (at < offered.size()) {
        std::size_t length = 1;
        const Sequence found = classify(offered, at, length);
        if (found == Sequence::cut_off) break;
        // classify may already have set length to 2, 3 or 4. Going on by one byte keeps what
        // follows: E2 41 becomes "_A" instead of losing the "A".
        if (found == Sequence::invalid) length = 1;
        const bool replaced =
            found == Sequence::invalid ||
            (length == 1 && is_forbidden_ascii(static_cast<unsigned char>(offered[at])));
        const std::size_t appended = replaced ? 1 : length;
        // The budget is tested for the whole sequence, so a three-byte character after 179 bytes
        // ends the name instead of being split.
        if (result.size() + appended > kReceivedNameBudget) break;
        if (replaced) {
            result.push_back('_');
        } else {
            result.append(offered.substr(at, length));
        }
        at += length;
    }
    if (result.empty()) return "file";
    while (!result.empty() && (result.back() == '.' || result.back() == ' ')) result.pop_back();
    // A name of dots and spaces alone, such as "..", is emptied by the trimming.
    if (result.empty()) return "file";
    // This has to follow the trimming: "NUL " is not reserved as it stands, but becomes "NUL" and
    // then "_NUL".
    if (is_reserved_device_name(result)) result.insert(result.begin(), '_');
    // The walk above guarantees this; a broken walk must never reach the disk.
    for (const char c : result) {
        if (is_forbidden_ascii(static_cast<unsigned char>(c))) {
            throw Error("INVALID_ARGUMENT", "Invalid received file name");
        }
    }
    return result;
}

std::string text_item_name(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // floor rounds down before the epoch too, so the rest stays within 0-999 ms: -1 ms splits into
    // -1 s and 999 ms.
    const auto whole_seconds = floor<seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - whole_seconds).count();
    const std::time_t whole = system_clock::to_time_t(whole_seconds);
    std::tm local{};
    localtime_r(&whole, &local);
    char stamp[64];
    const std::size_t written = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S_", &local);
    char tail[16];
    std::snprintf(tail, sizeof tail, "%03d.txt", static_cast<int>(millis));
    return std::string(stamp, written) + tail;
}

std::pair<std::string, std::string> split_stem_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    // Without its own test ".." would split at its second dot into "." and ".".
    if (dot == std::string::npos || dot == 0 || name == "..") return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

std::error_code move_file_no_replace(const std::filesystem::path& source,
                                     const std::filesystem::path& target,
                                     const NoReplaceRename& rename_step) {
    const char* from = source.c_str();
    const char* to = target.c_str();
    const int failure = rename_step ? rename_step(from, to) : rename_no_replace(from, to);
    if (failure == 0) return {};
    if (failure == EEXIST) return std::make_error_code(std::errc::file_exists);
    // Just these three codes lead to the link below; other failures, such as EXDEV for a different
    // file system, go back to the caller.
    if (failure != EINVAL && failure != ENOSYS && failure != EOPNOTSUPP) {
        return std::error_code(failure, std::system_category());
    }
    // This file system cannot rename without replacing: a hard link refuses
    // an existing target just as well. A plain rename would replace it.
    if (::link(from, to) != 0) {
        const int error = errno;
        if (error == EEXIST) return std::make_error_code(std::errc::file_exists);
        return std::error_code(error, std::system_category());
    }
    // The file now lives at the target; a staging entry left behind is
    // deleted when the download is released.
    ::unlink(from);
    return {};
}

std::filesystem::path publish_received_file(const std::filesystem::path& source,
                                            const std::filesystem::path& receive_directory,
                                            const std::string& name,
                                            const NoReplaceRename& rename_step) {
    // Appending "x" and taking the parent drops a trailing slash, so "/in/" and "/in" both compare
    // equal to target.parent_path().
    const auto folder = (receive_directory / "x").parent_path();
    const auto [stem, extension] = split_stem_extension(name);
    for (unsigned n = 0; n < 10000; ++n) {
        // For "a.txt" the candidates run "a.txt", "a_1.txt", "a_2.txt" and so on.
        const std::string candidate = n == 0 ? name : stem + "_" + std::to_string(n) + extension;
        const auto target = receive_directory / candidate;
        // A name with a separator changes the parent, and an absolute one replaces the directory
        // in operator/; both are refused here.
        if (candidate.empty() || candidate == "." || candidate == ".." ||
            target.parent_path() != folder || target.filename() != candidate) {
            cannot_publish();
        }
        const auto result = move_file_no_replace(source, target, rename_step);
        if (!result) return target;
        if (result != std::errc::file_exists) cannot_publish();
    }
    throw Error("SAVE_FAILED", "Too many files with the same name");
}

}  // namespace velvane
