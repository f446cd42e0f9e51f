/*
 * Sends UPnP control requests to a renderer and reads its answers as plain text, without sharing a
 * parser with the code under test. SoapClient turns an action into an envelope, passes it to curl
 * through files in its own directory and returns a SoapReply, whose lookups match literal tags.
 * ControlPoint starts a Python child, writes JSON lines to it through a FIFO and finds the answers
 * by scanning the child's output again. Both keep state on disk or in a child process, so one
 * object should serve one request at a time.
 */
#pragma once
// Peers of the DLNA renderer tests, none of them ours: raw SOAP and GENA over
// curl, and the GUPnP control point of tests/peers/upnp_control_point.py.
// Everything here runs inside the test's network namespace.

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "tests/support/harness.hpp"

namespace velvane::testing {

// A script of tests/peers/ in the source tree.
inline std::string peer_script(const std::string& name) {
    // The environment wins over the path compiled in, so a built test can run against a source
    // tree that has moved.
    const char* source = std::getenv("VL_SOURCE_DIR");
    return std::string(source ? source : VL_TEST_SOURCE_DIR) + "/tests/peers/" + name;
}

// Replaces the listed entities one kind at a time; other character references stay as they are.
inline std::string xml_unescape(std::string text) {
    // The ampersand must come last: "&amp;lt;" then ends as "&lt;", whereas decoding it first
    // would give "<", which is one unescape too many.
    static const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#34;", "\""},
        {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        // The search resumes behind the inserted character, so "&amp;amp;" becomes "&amp;" and is
        // not decoded a second time.
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + std::string_view(to).size())) {
            text.replace(at, std::string_view(from).size(), to);
        }
    }
    return text;
}

// Apostrophes pass unchanged, which is valid in element text and in attributes quoted with double
// quotes.
inline std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// The status that curl's -w "%{http_code}" printed last; -1 when none.
inline int curl_status(std::string output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // Other output may come before the status, so the text after the last remaining newline is
    // taken.
    const auto line = output.rfind('\n');
    if (line != std::string::npos) output = output.substr(line + 1);
    try {
        // Without an HTTP response curl prints 000, which gives 0 here and not -1.
        return std::stoi(output);
    } catch (const std::exception&) {
        return -1;
    }
}

struct SoapReply {
    int http = 0;
    std::string body;
    // Stays 0 when the body has no errorCode element, and is -1 when that element does not hold a
    // number.
    int code = 0;  // UPnP errorCode of a fault
    std::string description;

    // An output argument of a successful reply, unescaped once.
    std::string value(const std::string& name) const {
        // A self-closed element is a present but empty value. An absent one yields "<missing>", so
        // a failed comparison shows which of the two it was.
        if (body.find("<" + name + "/>") != std::string::npos) return "";
        const auto found = element_text(body, name);
        return found ? xml_unescape(*found) : "<missing>";
    }

    // The raw text between <name> and </name>.
    static std::optional<std::string> element_text(const std::string& xml, const std::string& name) {
        // The tag is matched literally: an element with attributes, a prefix or a space before the
        // bracket is not found.
        const std::string open = "<" + name + ">";
        const auto begin = xml.find(open);
        if (begin == std::string::npos) return std::nullopt;
        const auto end = xml.find("</" + name + ">", begin);
        if (end == std::string::npos) return std::nullopt;
        // For "<A>xy</A>" begin is 0, the tag is 3 long and end is 5, which leaves the 2
        // characters "xy".
        return xml.substr(begin + open.size(), end - begin - open.size());
    }
};

// curl against the renderer on 127.0.0.1.
class SoapClient {
public:
    explicit SoapClient(std::uint16_t port) : port_(port) {}
    // A client of the renderer at `host`, whose curl runs as `wrap` makes it
    // (for example inside another namespace).
    using Wrap = std::function<std::vector<std::string>(const std::vector<std::string>&)>;
    SoapClient(std::uint16_t port, std::string host, Wrap wrap)
        : port_(port), host_(std::move(host)), wrap_(std::move(wrap)) {}

    // Arguments are sent in the order given, which is why they are a vector of pairs and not a
    // map. Their values are escaped; action and argument names go in as they are.
    SoapReply call(const std::string& service, const std::string& action,
                   const std::vector<std::pair<std::string, std::string>>& args,
                   const std::vector<std::string>& extra_curl = {}) const {
        std::string body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
            action + " xmlns:u=\"urn:schemas-upnp-org:service:" + service + ":1\">";
        for (const auto& [name, value] : args) body += "<" + name + ">" + xml_text(value) + "</" + name + ">";
        body += "</u:" + action + "></s:Body></s:Envelope>";
        return post(service, action, body, extra_curl);
    }

    // Sends the body untouched, so a test can post malformed XML or a body that disagrees with the
    // action in the header. Though const, it writes fixed file names in dir_, so calls on one
    // client must not overlap.
    SoapReply post(const std::string& service, const std::string& action, const std::string& body,
                   const std::vector<std::string>& extra_curl = {}) const {
        write_file(dir_ / "body.xml", body);
        // The reply body goes to a file, so that standard output is left for the status that
        // curl_status reads.
        std::vector<std::string> argv = {
            "curl", "-s", "-S", "--max-time", "10", "-o", (dir_ / "reply.xml").string(), "-w",
            "%{http_code}", "-X", "POST", "-H", "Content-Type: text/xml; charset=\"utf-8\"", "-H",
            "SOAPACTION: \"urn:schemas-upnp-org:service:" + service + ":1#" + action + "\"",
            "--data-binary", "@" + (dir_ / "body.xml").string()};
        // Extra options follow the built-in ones and precede the URL.
        argv.insert(argv.end(), extra_curl.begin(), extra_curl.end());
        argv.push_back(url("/" + service + "/control"));
        const CommandResult result = run_command(wrap_ ? wrap_(argv) : argv);
        SoapReply reply;
        reply.http = curl_status(result.output);
        std::error_code missing;
        // When curl got no response there may be no file. Removing it after reading keeps a later
        // failed call from returning this reply again.
        if (std::filesystem::exists(dir_ / "reply.xml", missing)) {
            reply.body = read_file(dir_ / "reply.xml");
            std::filesystem::remove(dir_ / "reply.xml", missing);
        }
        if (const auto code = SoapReply::element_text(reply.body, "errorCode")) {
            try {
                reply.code = std::stoi(*code);
            } catch (const std::exception&) {
                reply.code = -1;
            }
        }
        if (const auto text = SoapReply::element_text(reply.body, "errorDescription"))
            reply.description = xml_unescape(*text);
        return reply;
    }

    std::string url(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port_) + path;
    }

private:
    std::uint16_t port_;
    std::string host_ = "127.0.0.1";
    Wrap wrap_;
    TempDir dir_;
};

// tests/peers/upnp_control_point.py on the given interface.
class ControlPoint {
public:
    // The FIFO has to exist before the child starts, because its path is one of the child's
    // arguments. Throws if the FIFO cannot be made or the child is not ready within 20 seconds.
    explicit ControlPoint(const std::string& iface, bool subscribe = false) {
        fifo_ = (dir_ / "requests").string();
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        std::vector<std::string> argv = {debian_python3(), "-u",
                                         peer_script("upnp_control_point.py"), "--iface", iface,
                                         "--requests", fifo_};
        if (subscribe) argv.push_back("--subscribe");
        process_ = std::make_unique<Process>(ProcessOptions{argv, {}, {}, "control-point"});
        if (!process_->wait_for_line("\"ready\"", std::chrono::seconds(20)))
            throw std::runtime_error("control point did not start: " + process_->output());
        // Opening a FIFO for writing blocks until a reader has it open. Close-on-exec keeps the
        // write end out of programs started later, which would otherwise hold back the child's end
        // of file.
        fd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ~ControlPoint() {
        // Runs before the members are destroyed, so the child's requests reach end of file before
        // its Process goes.
        if (fd_ >= 0) ::close(fd_);
    }

    // The JSON records of one kind ("device", "event", "gone", "reply").
    std::vector<Json> records(const std::string& kind) const {
        std::vector<Json> out;
        // Parses all output so far on each call. With exceptions turned off, a line that is not
        // JSON becomes a discarded value and is_object() drops it.
        for (const std::string& line : process_->lines()) {
            const Json record = Json::parse(line, nullptr, false);
            if (record.is_object() && record.contains(kind)) out.push_back(record);
        }
        return out;
    }

    std::optional<Json> device(const std::string& udn,
                               std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
        std::optional<Json> found;
        wait_until(
            [&] {
                for (const Json& record : records("device")) {
                    // A device may be recorded more than once; the last matching record wins.
                    if (record["device"]["udn"] == udn) found = record["device"];
                }
                return found.has_value();
            },
            limit);
        return found;
    }

    // Blocks until the reply with this request's id appears, and returns a null Json when the
    // limit passes first.
    Json request(Json request, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const int id = ++next_id_;
        request["id"] = id;
        const std::string line = request.dump() + "\n";
        // The newline ends the request for the reader. A short write counts as a failure, since
        // half a line would spoil the next request too.
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("control point request not written");
        Json reply;
        wait_until(
            [&] {
                // Replies to earlier requests stay in the output, so the id decides and not the
                // position.
                for (const Json& record : records("reply")) {
                    if (record["reply"] == id) reply = record;
                }
                return !reply.is_null();
            },
            limit);
        return reply;
    }

    Json action(const std::string& udn, const std::string& service, const std::string& action,
                const Json& args, const std::vector<std::string>& outs = {}) {
        return request(Json{{"udn", udn}, {"service", service}, {"action", action},
                            {"args", args}, {"out", outs}});
    }

    Process& process() { return *process_; }

private:
    TempDir dir_;
    std::string fifo_;
    int fd_ = -1;
    int next_id_ = 0;
    std::unique_ptr<Process> process_;
};

}  // namespace velvane::testing
