/*
 * Table-driven tests for the four text conversions of the DLNA backend: filling a SET_URI command
 * from its metadata, parsing seek targets, parsing volumes and formatting times. Each test walks a
 * local table of inputs and expected results, and streams the row's label or input into the
 * failure message so that the failing row can be found. The two parsers report rejection as an
 * empty optional, whereas metadata problems come back as text in the command's error field. No
 * state is shared between tests, so they can run in any order.
 */
#include "receivers/dlna/dlna_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velvane {
namespace {

// The argument is inserted as raw markup, without escaping, so rows must write entities themselves
// and can pass unbalanced tags to make the whole document malformed.
std::string didl(const std::string& item) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           item + "</DIDL-Lite>";
}

// Elements are matched whatever their namespace prefix, and the first item, title and res win. A
// container's title is not used, and a missing title or res leaves its field empty without an
// error.
TEST(DlnaMetadata, SetUriCommandsAreCompletedFromTheirMetadata) {
    const struct {
        const char* what;
        std::string metadata;
        const char* title;
        // Third field of protocolInfo, which counts only when a colon closes it:
        // "http-get:*:video/mp4:DLNA.ORG_OP=01" gives video/mp4, while "http-get:*:video/mp4"
        // gives an empty type and no error.
        const char* mime;
        // Exact error text, empty on success. Declarations such as DOCTYPE or ENTITY have their
        // own message, distinct from the one for malformed XML or an undeclared entity. Failing
        // rows also expect an empty title and type, so no partial result may remain.
        const char* error;
    } cases[] = {
        {"standard DIDL-Lite",
         didl("<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>Blue &amp; Red</dc:title>"
              "<upnp:class>object.item.videoItem</upnp:class>"
              "<res protocolInfo=\"http-get:*:video/mp4:DLNA.ORG_OP=01\">http://h/a.mp4</res>"
              "</item>"),
         "Blue & Red", "video/mp4", ""},
        {"no prefixes",
         "<DIDL-Lite><item><title>Plain</title><res protocolInfo=\"http-get:*:audio/mpeg:*\">u"
         "</res></item></DIDL-Lite>",
         "Plain", "audio/mpeg", ""},
        {"odd prefixes",
         "<d:DIDL-Lite xmlns:d=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:x=\"http://purl.org/dc/elements/1.1/\"><d:item><x:title>Odd</x:title>"
         "<d:res protocolInfo=\"http-get:*:video/x-matroska:*\">u</d:res></d:item></d:DIDL-Lite>",
         "Odd", "video/x-matroska", ""},
        {"FLAC", didl("<item><dc:title>Song</dc:title><res protocolInfo=\"http-get:*:audio/flac:*\">"
                      "u</res></item>"),
         "Song", "audio/flac", ""},
        {"two colons", didl("<item><dc:title>T</dc:title><res protocolInfo=\"http-get:*:video/mp4\">"
                            "u</res></item>"),
         "T", "", ""},
        {"first item, title and res",
         didl("<item><dc:title>One</dc:title><dc:title>Two</dc:title>"
              "<res protocolInfo=\"a:b:image/png:d\">u</res><res protocolInfo=\"a:b:image/jpeg:d\">"
              "u</res></item><item><dc:title>Other</dc:title></item>"),
         "One", "image/png", ""},
        {"white space kept", didl("<item><dc:title> Spaced </dc:title></item>"), " Spaced ", "", ""},
        {"no item", didl("<container id=\"0\"><dc:title>Folder</dc:title></container>"), "", "", ""},
        {"no res", didl("<item><dc:title>Bare</dc:title></item>"), "Bare", "", ""},
        {"entity", "<!ENTITY x \"y\">" + didl("<item><dc:title>T</dc:title></item>"), "", "",
         "Unsupported DLNA metadata declaration"},
        {"doctype",
         "<?xml version=\"1.0\"?><!DOCTYPE DIDL-Lite [<!ENTITY big \"aaaa\">]>" +
             didl("<item><dc:title>&big;</dc:title></item>"),
         "", "", "Unsupported DLNA metadata declaration"},
        {"broken", didl("<item><dc:title>T</dc:title>"), "", "", "Invalid DLNA metadata"},
        {"not XML", "just text", "", "", "Invalid DLNA metadata"},
        {"external reference", didl("<item><dc:title>&ext;</dc:title></item>"), "", "",
         "Invalid DLNA metadata"},
    };
    for (const auto& c : cases) {
        // A fresh command for each row keeps values filled in by one row from satisfying the next.
        DlnaCommand command;
        command.type = "SET_URI";
        command.metadata = c.metadata;
        complete_set_uri(command);
        EXPECT_EQ(c.title, command.title) << c.what;
        EXPECT_EQ(c.mime, command.mime_type) << c.what;
        EXPECT_EQ(c.error, command.error) << c.what;
    }
    // Absent metadata is not an error, unlike non-empty text that fails to parse as XML.
    DlnaCommand empty;
    empty.type = "SET_URI";
    complete_set_uri(empty);
    EXPECT_TRUE(empty.error.empty() && empty.title.empty());
}

TEST(DlnaMetadata, SeekTargetsAreReadStrictly) {
    const struct {
        const char* text;
        // Milliseconds: "1:02:03.5" is 3600 + 120 + 3.5 seconds, hence 3723500. Digits beyond the
        // third decimal are dropped, so .123456 adds 123.
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"1:02:03.5", 3723500},   {"00:00:00", 0},          {"0:00:02", 2000},
        {"9999:59:59.999", 35999999999}, {"1:02:03.123456", 3723123}, {"01:02:03.0", 3723000},
        {"1:60:00", std::nullopt}, {"10000:00:00", std::nullopt}, {"1:2", std::nullopt},
        {"1:02:03x", std::nullopt}, {"-1:00:00", std::nullopt},  {" 1:00:00", std::nullopt},
        {"1:02:nan", std::nullopt}, {"1:02:inf", std::nullopt},  {"1:02:1e1", std::nullopt},
        {"1:02:0x1p3", std::nullopt}, {"1:02:60", std::nullopt}, {"1:02:03.", std::nullopt},
        {"", std::nullopt},        {"+1:00:00", std::nullopt},   {"1:00:00 ", std::nullopt},
        {"99999999999999999999:00:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.ms, parse_seek_target(c.text)) << "'" << c.text << "'";
}

// Leading zeros are accepted at any length, so the limit applies to the value and not to the digit
// count. 18446744073709551621 is 2^64 + 5 and would pass as 5 if the parser let a 64-bit sum wrap.
TEST(DlnaMetadata, DesiredVolumesAreDigitsUpToOneHundred) {
    const struct {
        const char* text;
        std::optional<unsigned> volume;
    } cases[] = {{"0", 0u},          {"050", 50u},         {"100", 100u},
                 {"0000000000000000000000007", 7u},     {"101", std::nullopt},
                 {"+5", std::nullopt}, {" 5", std::nullopt}, {"5 ", std::nullopt},
                 {"-1", std::nullopt}, {"", std::nullopt},   {"1e2", std::nullopt},
                 {"18446744073709551621", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(c.volume, parse_desired_volume(c.text)) << c.text;
}

// Partial seconds are cut off, not rounded: 59999 stays at 00:00:59. Negative times become zero,
// including INT64_MIN, which cannot be negated without overflow. Hours grow past two digits
// instead of wrapping.
TEST(DlnaMetadata, TimesAreWrittenAsHoursMinutesSeconds) {
    const struct {
        std::int64_t ms;
        const char* text;
    } cases[] = {{-5, "00:00:00"},        {0, "00:00:00"},          {999, "00:00:00"},
                 {3723500, "01:02:03"},   {360000000, "100:00:00"}, {59999, "00:00:59"},
                 {INT64_MIN, "00:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(c.text, format_upnp_time(c.ms)) << c.ms;
}

}  // namespace
}  // namespace velvane
