// The control and eventing readers of the device layer, as pure functions.
#include "receivers/dlna/upnp/soap.hpp"

#include <gtest/gtest.h>

#include <string>

#include "receivers/dlna/upnp/gena.hpp"

namespace velvane::upnp {
namespace {

// The action that the reader tests expect. Their envelopes bind the prefix u to "urn:x" and are
// still to be read, so the element's name is what has to match here, not its namespace.
const SoapAction kPlay{"urn:schemas-upnp-org:service:AVTransport:1", "Play"};

// The prolog goes between the XML declaration and the root element, the place where a document
// type declaration is well-formed.
std::string envelope(const std::string& inner, const std::string& prolog = "") {
    return "<?xml version=\"1.0\"?>" + prolog +
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + inner +
           "</s:Body></s:Envelope>";
}

TEST(DlnaSoap, TheSoapActionHeaderNamesServiceAndAction) {
    // Quotes around the value are optional but must pair up. The last "#" is the separator, so
    // "urn:x#a#Get_1" names Get_1. An empty service, an empty name, or a name with a space, markup
    // or a byte outside ASCII is refused.
    const struct {
        const char* header;
        bool ok;
        const char* name;
    } cases[] = {
        {"\"urn:schemas-upnp-org:service:AVTransport:1#Play\"", true, "Play"},
        {"urn:schemas-upnp-org:service:AVTransport:1#Play", true, "Play"},
        {"\"urn:x#a#Get_1\"", true, "Get_1"},
        {"\"urn:x\"", false, ""},
        {"\"#Play\"", false, ""},
        {"\"urn:x#\"", false, ""},
        {"\"urn:x#Pl ay\"", false, ""},
        {"\"urn:x#Play<x>\"", false, ""},
        {"\"urn:x#Play\"\"", false, ""},
        {"urn:x#Pl\xc3\xa4y", false, ""},
    };
    for (const auto& c : cases) {
        const auto action = parse_soap_action(c.header);
        EXPECT_EQ(c.ok, action.has_value()) << c.header;
        // Refused rows carry an empty name that is not compared.
        if (action) {
            EXPECT_EQ(c.name, action->name) << c.header;
        }
    }
}

TEST(DlnaSoap, TheReaderTakesOnlyTheNamedActionAndRefusesDeclarations) {
    std::string many;
    // Counts from 0 to 32, which makes 33 arguments. Their names differ, so a refusal cannot come
    // from a repeated name.
    for (int i = 0; i <= 32; ++i) many += "<A" + std::to_string(i) + ">v</A" + std::to_string(i) + ">";
    // Two kinds of refusal are told apart. A well-formed message without the wanted action gives
    // 500 with UPnP code 401, Invalid Action. A message that is malformed, declares a document
    // type or exceeds a bound gives a plain 400 with code 0.
    const struct {
        const char* what;
        std::string body;
        unsigned http;  // 0: read
        unsigned code;
    } cases[] = {
        {"the action", envelope("<u:Play xmlns:u=\"urn:x\"><InstanceID>0</InstanceID>"
                                "<Speed>1</Speed></u:Play>"), 0, 0},
        {"escaped text", envelope("<u:Play xmlns:u=\"urn:x\"><Speed>&lt;1&amp;&#x32;</Speed></u:Play>"), 0, 0},
        {"another action", envelope("<u:Stop xmlns:u=\"urn:x\"><InstanceID>0</InstanceID></u:Stop>"), 500, 401},
        {"no action", envelope(""), 500, 401},
        {"no body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", 500, 401},
        {"not an envelope", "<Play/>", 500, 401},
        {"a document type", envelope("<u:Play xmlns:u=\"urn:x\"/>", "<!DOCTYPE s:Envelope>"), 400, 0},
        {"an entity", envelope("<u:Play xmlns:u=\"urn:x\"><Speed>&e;</Speed></u:Play>",
                               "<!DOCTYPE s [<!ENTITY e \"1\">]>"), 400, 0},
        {"an undeclared entity", envelope("<u:Play xmlns:u=\"urn:x\"><Speed>&e;</Speed></u:Play>"), 400, 0},
        {"33 arguments", envelope("<u:Play xmlns:u=\"urn:x\">" + many + "</u:Play>"), 400, 0},
        {"40 levels", envelope("<u:Play xmlns:u=\"urn:x\">" + [] {
             // Each opened level is closed again, so the document is well-formed and its depth is
             // the sole ground for refusal.
             std::string deep;
             for (int i = 0; i < 40; ++i) deep += "<a>";
             for (int i = 0; i < 40; ++i) deep += "</a>";
             return deep;
         }() + "</u:Play>"), 400, 0},
        {"not XML", "<s:Envelope><s:Body><u:Play xmlns:u=\"urn:x\">", 400, 0},
        {"empty", "", 400, 0},
    };
    for (const auto& c : cases) {
        const SoapRead read = read_soap_request(c.body, kPlay);
        EXPECT_EQ(c.http == 0, read.call.has_value()) << c.what;
        // The status and code describe a refusal, so they are compared just when no call was read.
        if (!read.call) {
            EXPECT_EQ(c.http, read.http_status) << c.what;
            EXPECT_EQ(c.code, read.code) << c.what;
        }
    }
    // Three references in one value check that the pieces of text are joined: "&lt;", "1", "&amp;"
    // and "&#x32;", the character 2, give "<1&2".
    const SoapRead read = read_soap_request(
        envelope("<u:Play xmlns:u=\"urn:x\"><Speed>&lt;1&amp;&#x32;</Speed><Speed>9</Speed></u:Play>"), kPlay);
    ASSERT_TRUE(read.call);
    EXPECT_EQ("<1&2", read.call->arguments.at("Speed"));  // the first of a name
}

// The Play action whose Speed element carries `count` attributes named
// prefix + i, each with `value`.
std::string play_with_attributes(int count, const std::string& prefix,
                                 const std::string& value = "") {
    // With count 2 and prefix "a" this builds <Speed a0="" a1="">1</Speed>. The index keeps the
    // names distinct, as a repeated attribute would make the XML malformed and hide the bound
    // under test.
    std::string speed = "<Speed";
    for (int i = 0; i < count; ++i) {
        speed += " " + prefix + std::to_string(i) + "=\"" + value + "\"";
    }
    return envelope("<u:Play xmlns:u=\"urn:x\"><InstanceID>0</InstanceID>" + speed +
                    ">1</Speed></u:Play>");
}

// The prefix "xmlns:p" turns the same attributes into namespace declarations p0, p1 and so on.
// They need a value, because XML namespaces do not allow a prefix to be bound to an empty name.
// The rows sit on both sides of each bound, 256 and 257 attributes, 64 and 65 declarations, and
// then go far beyond it.
TEST(DlnaSoap, AttributesAndNamespaceDeclarationsAreBoundedPerElement) {
    const struct {
        const char* what;
        std::string body;
        bool read;
    } cases[] = {
        {"256 attributes", play_with_attributes(256, "a"), true},
        {"257 attributes", play_with_attributes(257, "a"), false},
        {"100,000 attributes", play_with_attributes(100000, "a"), false},
        {"64 namespace declarations", play_with_attributes(64, "xmlns:p", "u"), true},
        {"65 namespace declarations", play_with_attributes(65, "xmlns:p", "u"), false},
        {"60,000 namespace declarations", play_with_attributes(60000, "xmlns:p", "u"), false},
    };
    for (const auto& c : cases) {
        // Keeps each body within 1 MiB, so that a refusal is due to the count and not to sheer
        // size. The 100,000 attributes alone take 988,890 bytes, so a longer prefix or value there
        // could break this.
        ASSERT_LE(c.body.size(), 1024u * 1024u) << c.what;
        const SoapRead read = read_soap_request(c.body, kPlay);
        EXPECT_EQ(c.read, read.call.has_value()) << c.what;
        if (read.call) {
            EXPECT_EQ("1", read.call->arguments.at("Speed")) << c.what;
        } else {
            EXPECT_EQ(400u, read.http_status) << c.what;
        }
    }
}

TEST(DlnaSoap, RepliesAndFaultsReadBack) {
    const std::string reply = soap_response(kPlay, {{"Out", "a<b&\"c\""}});
    // A response has the shape of a request whose action element is PlayResponse, so the request
    // reader can check the writer, and the value must survive escaping and unescaping.
    const SoapRead back = read_soap_request(reply, SoapAction{kPlay.service_type, "PlayResponse"});
    ASSERT_TRUE(back.call) << reply;
    EXPECT_EQ("a<b&\"c\"", back.call->arguments.at("Out"));
    const std::string fault = soap_fault(718, "Invalid <InstanceID>");
    // The fault is checked as text, which also shows that the angle brackets in its description
    // were escaped.
    EXPECT_NE(std::string::npos, fault.find("<errorCode>718</errorCode>"));
    EXPECT_NE(std::string::npos, fault.find("Invalid &lt;InstanceID&gt;"));
}

TEST(DlnaGena, CallbackHeadersAreIpv4UrlsOnly) {
    // Port and target describe the first URL of a header; without them the defaults are 80 and
    // "/". Two URLs are accepted and five are refused. One bad URL is enough to refuse the header,
    // and so are missing angle brackets or an overlong target.
    const struct {
        std::string header;
        std::size_t urls;  // 0: refused
        std::uint16_t port;
        const char* target;
    } cases[] = {
        {"<http://192.168.1.7:49152/notify?id=1>", 1, 49152, "/notify?id=1"},
        {"<http://10.0.0.1>", 1, 80, "/"},
        {"<http://10.0.0.1/a> <http://10.0.0.2/b>", 2, 80, "/a"},
        {"<http://10.0.0.1/><http://10.0.0.1/><http://10.0.0.1/><http://10.0.0.1/>"
         "<http://10.0.0.1/>", 0, 0, ""},
        {"<https://10.0.0.1/>", 0, 0, ""},
        {"<http://host.example/>", 0, 0, ""},
        {"<http://10.0.0.1:0/>", 0, 0, ""},
        {"<http://10.0.0.1:65536/>", 0, 0, ""},
        {"<http://10.0.0.1:+80/>", 0, 0, ""},
        {"<http://010.0.0.1/>", 0, 0, ""},  // octal or decimal: neither
        {"<http://1.2.3/>", 0, 0, ""},
        {"<http://1.2.3.4.5/>", 0, 0, ""},
        {"<http://256.0.0.1/>", 0, 0, ""},
        {"<http://[::1]/>", 0, 0, ""},
        {"<http://10.0.0.1/a b>", 0, 0, ""},
        {"<http://10.0.0.1/", 0, 0, ""},
        {"http://10.0.0.1/", 0, 0, ""},
        {"", 0, 0, ""},
        {"<http://10.0.0.1/" + std::string(1100, 'a') + ">", 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto urls = parse_callback_header(c.header);
        // A refusal comes back as an empty optional and is counted as 0 here.
        EXPECT_EQ(c.urls, urls ? urls->size() : 0u) << c.header;
        if (urls && !urls->empty()) {
            EXPECT_EQ(c.port, urls->front().port) << c.header;
            EXPECT_EQ(c.target, urls->front().target) << c.header;
        }
    }
}

TEST(DlnaGena, TimeoutHeaders) {
    // The value -2 stands for "infinite", which reads as the largest duration. The unit is matched
    // without regard to case, 0 is a legal number of seconds, and a sign, a missing number or ten
    // digits are refused.
    const struct {
        const char* header;
        long long seconds;  // -1: refused
    } cases[] = {
        {"Second-300", 300},  {"second-1800", 1800}, {"Second-0", 0},
        {"infinite", -2},     {"Second-", -1},       {"Second-+5", -1},
        {"Second-1234567890", -1}, {"Minute-5", -1}, {"", -1},
    };
    for (const auto& c : cases) {
        const auto timeout = parse_timeout_header(c.header);
        if (c.seconds == -1) {
            EXPECT_FALSE(timeout) << c.header;
        } else if (c.seconds == -2) {
            EXPECT_EQ(std::chrono::seconds::max(), timeout) << c.header;
        } else {
            // Comparing the optional with a plain duration also fails when the header was refused.
            EXPECT_EQ(std::chrono::seconds(c.seconds), timeout) << c.header;
        }
    }
}

}  // namespace
}  // namespace velvane::upnp
