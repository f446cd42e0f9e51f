#pragma once
// Eventing of the device layer: the GENA request headers, the property set
// text, and EventPublisher, which keeps the subscriptions of the device's
// services and sends their NOTIFY requests.
//
// Messages: a subscription has at most one event message in flight (its
// first one counts from the SUBSCRIBE on) and at most one pending behind
// it. A change published meanwhile merges into the pending message (each
// variable keeps its latest value), so a slow or silent subscriber never
// grows a queue, never delays another subscriber, and its next message
// always carries the current values. Each message goes on a connection of
// its own, opened directly (never through a proxy), with notify_timeout for
// connect, request and status line together. A message written but not
// answered in that time, or answered with an error, is abandoned; the
// subscription stays until its TIMEOUT lapses or it is cancelled. A message
// whose connection or request failed was not sent: its variables go back
// under the pending ones and leave with the next change, and its SEQ goes
// to the next message, so SEQ counts the messages actually sent (0 the
// first, wrapping from its largest value to 1). Only connections refused
// outright count against a subscription: `refusals` of them in a row drop
// it; silence (a connect, request or answer that times out) never does.
// Two messages to one subscriber start at least the service's `spacing`
// apart.
//
// Slots: at most EventLimits::per_service subscriptions per service and
// per_host of them from one host (an IPv4 address; an IPv6 /64). When the
// service is full, a subscriber whose host holds at least two fewer than
// the host holding most takes a slot: from the subscriptions of hosts that
// hold at least two more than its own, the one whose last message went
// unanswered and that has gone longest without an answered one (since its
// subscription when none was answered); failing such, the oldest
// subscription of the host holding most. Otherwise 503. So a host holding
// none gets in whenever another holds two or more, no slot moves between
// hosts whose shares differ by one, and a host that lost a slot cannot take
// it straight back. A callback must be an http:// URL with an IPv4 literal
// host that the CallbackRule accepts (412 otherwise).
//
// Ownership: SIDs are 128 bits from the kernel's secure random source, in
// the "uuid:" form; a renewal or UNSUBSCRIBE from another host than the
// subscriber's gets 412 and leaves the subscription as it was.
//
// Expired subscriptions are removed when the publisher is next used. Its
// only timers are a subscription's first-event delay and spacing, armed
// while a message waits; an idle publisher arms none.
//
// Threads: constructed on any thread; every other member, the services'
// body functions and the SentListener on the io_context's thread. The
// header functions are pure (any thread).
//
// Errors: none thrown by handle or publish; refusals are HTTP statuses.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "receivers/dlna/upnp/http_server.hpp"

namespace velvane::upnp {

struct CallbackUrl {
    boost::asio::ip::address_v4 address;
    std::uint16_t port = 80;
    std::string target;  // path and query as written, "/" when empty
};

// A CALLBACK header: one to four "<url>" in a row, at most 1024 bytes. Empty
// when any URL is not "http://" + dotted IPv4 + optional port 1..65535 +
// a path of printable ASCII without spaces.
std::optional<std::vector<CallbackUrl>> parse_callback_header(std::string_view header);

// "Second-N" (N of at most 9 digits) or "infinite", any case; empty else.
// "infinite" is returned as std::chrono::seconds::max().
std::optional<std::chrono::seconds> parse_timeout_header(std::string_view header);

// An event body: one e:property per variable, values escaped.
std::string property_set(const std::vector<std::pair<std::string, std::string>>& properties);

// What one event message carries: evented variable name to value.
using EventVariables = std::map<std::string, std::string>;

struct EventService {
    // The NOTIFY body of a message with these variables; run when it is sent.
    std::function<std::string(const EventVariables&)> body;
    // Least time between the starts of two messages to one subscriber.
    std::chrono::milliseconds spacing{0};
};

struct EventLimits {
    std::size_t per_service = 32;
    std::size_t per_host = 8;
    std::chrono::seconds max_timeout{300};
    std::chrono::milliseconds notify_timeout{2000};
    std::chrono::milliseconds first_event_delay{100};
    unsigned refusals = 3;
};

// A message that went out: the subscription's SID, the message's SEQ and
// when its sending began (the time the spacing is measured from).
using SentListener = std::function<void(const std::string& sid, std::uint32_t seq,
                                        std::chrono::steady_clock::time_point started)>;

class EventPublisher {
public:
    // True when `peer` may have events sent to `callback`.
    using CallbackRule = std::function<bool(const boost::asio::ip::address& peer,
                                            const boost::asio::ip::address_v4& callback)>;

    // Service i of handle and publish is services[i].
    EventPublisher(boost::asio::io_context& io, std::vector<EventService> services,
                   EventLimits limits, CallbackRule rule, SentListener on_sent = {});
    ~EventPublisher();  // close()
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    // SUBSCRIBE (new or renewal) and UNSUBSCRIBE on service `service`. A new
    // subscription's first message (SEQ 0) carries `initial()`; it is sent
    // first_event_delay after the reply is written (a control point learns
    // its SID from the reply, so the event must not overtake it), and what
    // is published before it leaves is pending behind it.
    HttpServer::Reply handle(std::size_t service, const HttpServer::Request& request,
                             const boost::asio::ip::address& peer,
                             const std::function<EventVariables()>& initial);

    // Hands the changed variables to every subscriber of the service: sent
    // at once where nothing is in flight or spaced, else merged into the
    // pending message.
    void publish(std::size_t service, const EventVariables& changed);

    // Drops every subscription and closes every NOTIFY connection.
    void close();

    std::size_t subscriptions(std::size_t service) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velvane::upnp
