// The paired mode of the scripted control transport.
#include "tests/fakes/paired_transport.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/random_hex.hpp"

namespace velvane::testing {

// Connects endpoints of one process through shared memory. paired_call carries out the operations:
// listen registers a port, connect finds the peer by that port and makes a link, and both ends
// must confirm before send works. What happens at one end reaches the other as a record in its
// queue, which poll drains. A single mutex covers queues, links and the port table.
struct PairedEndpoint {
    std::string device_id;
    std::string name;
    std::uint16_t port = 0;
    std::deque<Json> queue;
};

namespace {

// End 0 is the side that called connect and end 1 the one that listened; the arrays share that
// index. session_id stays empty until both ends have confirmed.
struct Link {
    std::shared_ptr<PairedEndpoint> end[2];
    std::string connection[2];
    bool confirmed[2] = {false, false};
    bool established = false;
    std::string session_id;
};

// Taken by paired_call and close_paired_endpoint. The helpers below expect it to be held and must
// not lock it themselves, since std::mutex is not recursive and would deadlock.
std::mutex paired_mutex;
// Weak, so a registered port does not keep its endpoint alive. A link does hold both of its ends
// until it is closed.
std::map<std::uint16_t, std::weak_ptr<PairedEndpoint>> listening;
std::vector<std::shared_ptr<Link>> links;
std::uint16_t next_port = 40000;
int next_connection = 1;

// Which end of the link the endpoint is, or -1.
int side_of(const Link& link, const PairedEndpoint* endpoint) {
    if (link.end[0].get() == endpoint) return 0;
    if (link.end[1].get() == endpoint) return 1;
    return -1;
}

void push(PairedEndpoint& endpoint, const std::string& type, Json data) {
    // Holds at most 256 records: the 257th pushes out the oldest, so an endpoint that is not
    // polled loses its earliest records first.
    if (endpoint.queue.size() >= 256) endpoint.queue.pop_front();
    endpoint.queue.push_back(Json{{"type", type}, {"data", std::move(data)}});
}

// The side given is the end that caused the close and gets reason_here; the other end gets
// reason_there. If pairing never finished, the session id in both records is empty.
void close_link(const std::shared_ptr<Link>& link, int side, const std::string& reason_here,
                const std::string& reason_there) {
    for (int i = 0; i < 2; ++i) {
        const int other = 1 - i;
        push(*link->end[i], "transport.disconnected",
             Json{{"connectionId", link->connection[i]},
                  {"peerId", link->end[other]->device_id},
                  {"sessionId", link->session_id},
                  {"reason", i == side ? reason_here : reason_there}});
    }
    // The link passed in must not be a reference to an element of links, because erasing shifts
    // the elements while they are compared with it. Callers pass a pointer of their own.
    std::erase(links, link);
}

// Matches only the caller's own connection id: if end 0 has "conn-1" and end 1 has "conn-2", end 1
// does not find the link by "conn-1". On null, side holds a leftover value and must not be used.
std::shared_ptr<Link> find_link(const PairedEndpoint* endpoint, const std::string& connection_id,
                                int& side) {
    for (const auto& link : links) {
        side = side_of(*link, endpoint);
        if (side >= 0 && link->connection[side] == connection_id) return link;
    }
    return nullptr;
}

}  // namespace

std::string paired_fingerprint(const std::string& device_id) { return device_id + device_id; }

std::shared_ptr<PairedEndpoint> open_paired_endpoint(const Json& configuration) {
    auto endpoint = std::make_shared<PairedEndpoint>();
    endpoint->device_id = configuration.value("deviceId", std::string());
    endpoint->name = configuration.value("name", std::string());
    return endpoint;
}

void close_paired_endpoint(const std::shared_ptr<PairedEndpoint>& endpoint) {
    std::lock_guard lock(paired_mutex);
    // close_link erases from links, which would invalidate a loop running over links itself, so
    // the loop runs over a copy.
    const auto copy = links;
    for (const auto& link : copy) {
        const int side = side_of(*link, endpoint.get());
        if (side >= 0) close_link(link, side, "LOCAL_DISCONNECT", "DISCONNECTED");
    }
    // An endpoint that never listened still has port 0, and since ports are handed out from 40000,
    // nothing is erased for it.
    listening.erase(endpoint->port);
}

Json paired_call(const std::shared_ptr<PairedEndpoint>& self, const std::string& operation,
                 const Json& arguments) {
    std::lock_guard lock(paired_mutex);
    if (operation == "listen") {
        self->port = next_port++;
        listening[self->port] = self;
        return Json{{"port", self->port}};
    }
    if (operation == "connect") {
        const auto port = arguments.at("port").get<std::uint16_t>();
        const auto found = listening.find(port);
        std::shared_ptr<PairedEndpoint> peer;
        if (found != listening.end()) peer = found->second.lock();
        // Connecting to oneself is refused as well: with the same endpoint at both ends, side_of
        // would only ever answer 0.
        if (!peer || peer == self) throw Error("CONNECT_FAILED", "Connection failed");
        auto link = std::make_shared<Link>();
        link->end[0] = self;
        link->end[1] = peer;
        link->connection[0] = "conn-" + std::to_string(next_connection++);
        link->connection[1] = "conn-" + std::to_string(next_connection++);
        // The remainder lies in 0 to 8999, so the code lies in 1000 to 9999 and has four digits
        // without a leading zero. Hex 2710 is 10000, which leaves 1000 and gives the code 2000.
        const std::string code =
            std::to_string(1000 + std::stoul(random_hex(2), nullptr, 16) % 9000);
        for (int i = 0; i < 2; ++i) {
            const auto& other = link->end[1 - i];
            push(*link->end[i], "transport.pairing",
                 Json{{"connectionId", link->connection[i]},
                      {"peerId", other->device_id},
                      {"name", other->name},
                      {"code", code}});
        }
        links.push_back(link);
        return Json{{"connectionId", link->connection[0]}};
    }
    if (operation == "confirm") {
        int side = -1;
        const auto link =
            find_link(self.get(), arguments.at("connectionId").get<std::string>(), side);
        // A link that is already established cannot be confirmed or rejected again; ending it
        // takes disconnect.
        if (!link || link->established) throw Error("STALE_CONNECTION", "Pairing request expired");
        if (!arguments.at("accept").get<bool>()) {
            close_link(link, side, "PAIRING_REJECTED", "DISCONNECTED");
            return Json::object();
        }
        // Only the caller's flag is set, so confirming twice from one end does not complete the
        // pairing. The first confirmation puts no record in either queue; the one that completes
        // the pair informs both ends.
        link->confirmed[side] = true;
        if (link->confirmed[0] && link->confirmed[1]) {
            link->established = true;
            link->session_id = random_hex(16);
            for (int i = 0; i < 2; ++i) {
                const auto& other = link->end[1 - i];
                push(*link->end[i], "transport.connected",
                     Json{{"connectionId", link->connection[i]},
                          {"peerId", other->device_id},
                          {"name", other->name},
                          {"sessionId", link->session_id},
                          {"fingerprint", paired_fingerprint(other->device_id)},
                          {"localHost", "127.0.0.1"},
                          {"remoteHost", "127.0.0.1"}});
            }
        }
        return Json::object();
    }
    if (operation == "send") {
        int side = -1;
        const auto link =
            find_link(self.get(), arguments.at("connectionId").get<std::string>(), side);
        // A link still waiting for confirmation is refused just like an unknown id.
        if (!link || !link->established) {
            throw Error("NOT_CONNECTED", "No authenticated connection");
        }
        const Json& body = arguments.at("body");
        if (!body.is_object()) throw Error("INVALID_ARGUMENT", "Expected object payload");
        const int other = 1 - side;
        // The message carries the receiver's connection id, not the sender's: sent on "conn-1", it
        // arrives marked "conn-2".
        push(*link->end[other], "transport.message",
             Json{{"connectionId", link->connection[other]},
                  {"sessionId", link->session_id},
                  {"body", body}});
        return Json::object();
    }
    if (operation == "disconnect") {
        // The arguments are not read: all links of this endpoint are closed, pending ones
        // included. With no links, the call still succeeds.
        const auto copy = links;
        for (const auto& link : copy) {
            const int side = side_of(*link, self.get());
            if (side >= 0) close_link(link, side, "LOCAL_DISCONNECT", "DISCONNECTED");
        }
        return Json::object();
    }
    if (operation == "status") {
        // With several links, the one made first among those still open is reported.
        for (const auto& link : links) {
            const int side = side_of(*link, self.get());
            if (side < 0) continue;
            return Json{{"phase", link->established ? "connected" : "pairing"},
                        {"peerId", link->end[1 - side]->device_id},
                        {"connectionId", link->connection[side]},
                        {"sessionId", link->session_id}};
        }
        return Json{{"phase", "idle"}, {"peerId", ""}, {"connectionId", ""}, {"sessionId", ""}};
    }
    if (operation == "poll") {
        Json records = Json::array();
        // One poll returns at most 64 records and the rest stay queued in order: of 100 records,
        // the first poll takes 64 and the second 36.
        while (records.size() < 64 && !self->queue.empty()) {
            records.push_back(std::move(self->queue.front()));
            self->queue.pop_front();
        }
        return records;
    }
    if (operation == "peers") return Json::array();
    return Json::object();  // rename, forget, stop
}

}  // namespace velvane::testing
