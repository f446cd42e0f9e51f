#pragma once
// Eventing of the device layer: the GENA request headers, the property set
// text, and EventPublisher, which keeps the subscriptions of the device's
// services and sends their NOTIFY requests.
//
// EventPublisher bounds: at most EventLimits::per_service subscriptions per
// service and per_address of them from one subscriber address (503 beyond);
// a callback must be an http:// URL with an IPv4 literal host that the
// CallbackRule accepts (412 otherwise). Each subscriber has its own queue of
// at most `queue` events and at most one NOTIFY in flight, on a connection
// of its own that is opened directly (never through a proxy) and given
// notify_timeout for connect, request and status line together; a subscriber
// whose NOTIFYs fail `failures` times in a row, or whose queue overflows, is
// dropped. So a slow or silent subscriber never delays the others. Expired
// subscriptions are removed when the publisher is next used; it keeps no
// timer of its own.
//
// Threads: constructed on any thread; every other member on the io_context's
// thread. The header functions are pure (any thread).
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

struct EventLimits {
    std::size_t per_service = 32;
    std::size_t per_address = 8;
    std::chrono::seconds max_timeout{300};
    std::chrono::milliseconds notify_timeout{2000};
    std::chrono::milliseconds first_event_delay{100};
    unsigned failures = 3;
    std::size_t queue = 16;
};

class EventPublisher {
public:
    // True when `peer` may have events sent to `callback`.
    using CallbackRule = std::function<bool(const boost::asio::ip::address& peer,
                                            const boost::asio::ip::address_v4& callback)>;

    EventPublisher(boost::asio::io_context& io, std::size_t services, EventLimits limits,
                   CallbackRule rule);
    ~EventPublisher();  // close()
    EventPublisher(const EventPublisher&) = delete;
    EventPublisher& operator=(const EventPublisher&) = delete;

    // SUBSCRIBE (new or renewal) and UNSUBSCRIBE on service `service`. A new
    // subscription's first event (SEQ 0) is `initial()`, sent first_event_delay
    // after the reply is written (a control point learns its SID from the
    // reply, so the event must not overtake it).
    HttpServer::Reply handle(std::size_t service, const HttpServer::Request& request,
                             const boost::asio::ip::address& peer,
                             const std::function<std::string()>& initial);

    // Queues the event for every subscriber of the service.
    void publish(std::size_t service, std::string body);

    // Drops every subscription and closes every NOTIFY connection.
    void close();

    std::size_t subscriptions(std::size_t service) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velvane::upnp
