// Subscriptions live in Impl (io thread only). A NOTIFY in flight holds its
// subscription and a weak reference to Impl, so a subscription dropped or a
// publisher closed meanwhile is simply not continued.
#include "receivers/dlna/upnp/gena.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <cstdio>
#include <mutex>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "receivers/dlna/upnp/upnp_text.hpp"

namespace velvane::upnp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxCallbackHeader = 1024;
constexpr std::size_t kMaxCallbacks = 4;

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool digits_only(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<CallbackUrl> parse_callback(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string_view target = slash == std::string_view::npos ? "/" : url.substr(slash);
    for (const char c : target) {
        if (c <= ' ' || c > '~') return std::nullopt;
    }
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    CallbackUrl out;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        const auto value = port.size() <= 5 && digits_only(port) ? parse_unsigned(port)
                                                                  : std::nullopt;
        if (!value || *value == 0 || *value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(*value);
    }
    // Dotted decimal, four parts: no names, no other notations.
    int parts = 0;
    std::size_t begin = 0;
    while (begin <= host.size()) {
        const auto dot = host.find('.', begin);
        const std::string_view part = host.substr(begin, dot == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : dot - begin);
        if (part.size() > 3 || !digits_only(part) || *parse_unsigned(part) > 255)
            return std::nullopt;
        ++parts;
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    boost::system::error_code error;
    out.address = asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    out.target = std::string(target);
    return out;
}

std::string new_sid() {
    static std::mutex mutex;
    static std::random_device device;
    static std::mt19937_64 random(device());
    std::uint64_t a, b;
    {
        std::lock_guard lock(mutex);
        a = random();
        b = random();
    }
    char text[64];
    std::snprintf(text, sizeof text, "uuid:%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(a >> 32), static_cast<unsigned>((a >> 16) & 0xffff),
                  static_cast<unsigned>(0x4000 | (a & 0x0fff)),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

HttpServer::Reply status_reply(http::status status) {
    HttpServer::Reply reply;
    reply.response.result(status);
    return reply;
}

}  // namespace

std::optional<std::vector<CallbackUrl>> parse_callback_header(std::string_view header) {
    if (header.size() > kMaxCallbackHeader) return std::nullopt;
    std::vector<CallbackUrl> out;
    std::size_t at = 0;
    while (at < header.size()) {
        if (header[at] == ' ' || header[at] == '\t') {
            ++at;
            continue;
        }
        if (header[at] != '<') return std::nullopt;
        const auto end = header.find('>', at);
        if (end == std::string_view::npos) return std::nullopt;
        auto url = parse_callback(header.substr(at + 1, end - at - 1));
        if (!url || out.size() == kMaxCallbacks) return std::nullopt;
        out.push_back(std::move(*url));
        at = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::chrono::seconds> parse_timeout_header(std::string_view header) {
    if (iequals(header, "infinite")) return std::chrono::seconds::max();
    constexpr std::string_view prefix = "second-";
    if (header.size() <= prefix.size() || !iequals(header.substr(0, prefix.size()), prefix))
        return std::nullopt;
    const std::string_view number = header.substr(prefix.size());
    if (number.size() > 9 || !digits_only(number)) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*parse_unsigned(number)));
}

std::string property_set(const std::vector<std::pair<std::string, std::string>>& properties) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : properties)
        xml += "<e:property><" + name + ">" + xml_escape(value) + "</" + name + "></e:property>";
    xml += "</e:propertyset>\n";
    return xml;
}

struct EventPublisher::Impl : std::enable_shared_from_this<EventPublisher::Impl> {
    struct Event {
        std::uint32_t seq = 0;
        std::shared_ptr<const std::string> body;
    };
    struct Subscription {
        std::string sid;
        std::size_t service = 0;
        asio::ip::address peer;
        std::vector<CallbackUrl> callbacks;
        std::chrono::steady_clock::time_point expires;
        std::uint32_t next_seq = 0;
        std::list<Event> queue;
        bool sending = false;
        bool removed = false;
        unsigned failures = 0;
    };
    struct Notify {
        explicit Notify(asio::io_context& io) : stream(io) {}
        beast::tcp_stream stream;
        http::request<http::string_body> request;
        beast::flat_buffer buffer{8192};
        http::response_parser<http::empty_body> parser;
    };

    Impl(asio::io_context& context, std::size_t count, EventLimits l, CallbackRule r)
        : io(context), services(count), limits(l), rule(std::move(r)) {}

    void purge();
    void remove(const std::shared_ptr<Subscription>& subscription);
    void queue(const std::shared_ptr<Subscription>& subscription,
               std::shared_ptr<const std::string> body);
    void send_next(const std::shared_ptr<Subscription>& subscription);
    void finished(const std::shared_ptr<Subscription>& subscription, bool ok);

    asio::io_context& io;
    const std::size_t services;
    const EventLimits limits;
    const CallbackRule rule;
    std::map<std::string, std::shared_ptr<Subscription>> by_sid;
    std::list<std::weak_ptr<Notify>> in_flight;
    std::list<std::shared_ptr<asio::steady_timer>> timers;  // first events waiting
    bool closed = false;
};

void EventPublisher::Impl::purge() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = by_sid.begin(); it != by_sid.end();) {
        if (it->second->expires <= now) {
            it->second->removed = true;
            it = by_sid.erase(it);
        } else {
            ++it;
        }
    }
    in_flight.remove_if([](const auto& weak) { return weak.expired(); });
}

void EventPublisher::Impl::remove(const std::shared_ptr<Subscription>& subscription) {
    subscription->removed = true;
    subscription->queue.clear();
    by_sid.erase(subscription->sid);
}

void EventPublisher::Impl::queue(const std::shared_ptr<Subscription>& subscription,
                                 std::shared_ptr<const std::string> body) {
    if (subscription->queue.size() >= limits.queue) return remove(subscription);
    subscription->queue.push_back(Event{subscription->next_seq, std::move(body)});
    // SEQ wraps from its largest value to 1; 0 is the first event's alone.
    subscription->next_seq =
        subscription->next_seq == UINT32_MAX ? 1 : subscription->next_seq + 1;
    if (!subscription->sending) send_next(subscription);
}

void EventPublisher::Impl::send_next(const std::shared_ptr<Subscription>& subscription) {
    if (subscription->removed || subscription->queue.empty() || closed) {
        subscription->sending = false;
        return;
    }
    subscription->sending = true;
    const Event event = std::move(subscription->queue.front());
    subscription->queue.pop_front();
    const CallbackUrl& callback = subscription->callbacks.front();
    auto notify = std::make_shared<Notify>(io);
    in_flight.push_back(notify);
    auto& request = notify->request;
    request.method_string("NOTIFY");
    request.target(callback.target);
    request.version(11);
    request.set(http::field::host,
                callback.address.to_string() + ":" + std::to_string(callback.port));
    request.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    request.set("NT", "upnp:event");
    request.set("NTS", "upnp:propchange");
    request.set("SID", subscription->sid);
    request.set("SEQ", std::to_string(event.seq));
    request.keep_alive(false);
    request.body() = *event.body;
    request.prepare_payload();
    notify->parser.header_limit(8192);
    // One deadline for the whole exchange: connect, request and status line.
    notify->stream.expires_after(limits.notify_timeout);
    const tcp::endpoint endpoint(callback.address, callback.port);
    std::weak_ptr<Impl> weak = weak_from_this();
    notify->stream.async_connect(endpoint, [weak, notify, subscription](beast::error_code error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->finished(subscription, false);
        http::async_write(notify->stream, notify->request,
                          [weak, notify, subscription](beast::error_code e, std::size_t) {
                              auto me = weak.lock();
                              if (!me) return;
                              if (e) return me->finished(subscription, false);
                              http::async_read_header(
                                  notify->stream, notify->buffer, notify->parser,
                                  [weak, notify, subscription](beast::error_code r, std::size_t) {
                                      beast::error_code ignored;
                                      notify->stream.socket().shutdown(
                                          tcp::socket::shutdown_both, ignored);
                                      notify->stream.close();
                                      auto it = weak.lock();
                                      if (!it) return;
                                      const unsigned status =
                                          r ? 0 : notify->parser.get().result_int();
                                      it->finished(subscription, status >= 200 && status < 300);
                                  });
                          });
    });
}

void EventPublisher::Impl::finished(const std::shared_ptr<Subscription>& subscription, bool ok) {
    subscription->sending = false;
    if (subscription->removed || closed) return;
    if (ok) {
        subscription->failures = 0;
    } else if (++subscription->failures >= limits.failures) {
        return remove(subscription);
    }
    send_next(subscription);
}

EventPublisher::EventPublisher(asio::io_context& io, std::size_t services, EventLimits limits,
                               CallbackRule rule)
    : impl_(std::make_shared<Impl>(io, services, limits, std::move(rule))) {}

EventPublisher::~EventPublisher() { close(); }

HttpServer::Reply EventPublisher::handle(std::size_t service, const HttpServer::Request& request,
                                         const asio::ip::address& peer,
                                         const std::function<std::string()>& initial) {
    Impl& s = *impl_;
    if (s.closed || service >= s.services) return status_reply(http::status::not_found);
    s.purge();
    const auto sid = request.find("SID");
    const auto callback = request.find("CALLBACK");
    const auto nt = request.find("NT");
    const bool has_sid = sid != request.end();
    const bool has_target = callback != request.end() || nt != request.end();
    const auto timeout_field = request.find("TIMEOUT");
    std::chrono::seconds timeout = s.limits.max_timeout;
    if (timeout_field != request.end()) {
        if (const auto asked = parse_timeout_header(view(timeout_field->value())))
            timeout = std::clamp(*asked, std::chrono::seconds(1), s.limits.max_timeout);
    }

    const auto found = has_sid ? s.by_sid.find(std::string(sid->value())) : s.by_sid.end();
    const bool known = found != s.by_sid.end() && found->second->service == service;
    if (request.method_string() == "UNSUBSCRIBE") {
        if (has_target) return status_reply(http::status::bad_request);
        if (!known) return status_reply(http::status::precondition_failed);
        s.remove(found->second);
        return status_reply(http::status::ok);
    }
    if (request.method_string() != "SUBSCRIBE")
        return status_reply(http::status::method_not_allowed);

    HttpServer::Reply reply;
    reply.response.result(http::status::ok);
    if (has_sid) {
        if (has_target) return status_reply(http::status::bad_request);
        if (!known) return status_reply(http::status::precondition_failed);
        found->second->expires = std::chrono::steady_clock::now() + timeout;
        reply.response.set("SID", found->second->sid);
        reply.response.set("TIMEOUT", "Second-" + std::to_string(timeout.count()));
        return reply;
    }
    if (nt == request.end() || nt->value() != "upnp:event" || callback == request.end())
        return status_reply(http::status::precondition_failed);
    auto callbacks = parse_callback_header(view(callback->value()));
    if (!callbacks) return status_reply(http::status::precondition_failed);
    for (const CallbackUrl& url : *callbacks) {
        if (!s.rule(peer, url.address)) return status_reply(http::status::precondition_failed);
    }
    std::size_t in_service = 0;
    std::size_t from_peer = 0;
    for (const auto& [id, subscription] : s.by_sid) {
        if (subscription->service != service) continue;
        ++in_service;
        if (subscription->peer == peer) ++from_peer;
    }
    if (in_service >= s.limits.per_service || from_peer >= s.limits.per_address)
        return status_reply(http::status::service_unavailable);

    auto subscription = std::make_shared<Impl::Subscription>();
    subscription->sid = new_sid();
    subscription->service = service;
    subscription->peer = peer;
    subscription->callbacks = std::move(*callbacks);
    subscription->expires = std::chrono::steady_clock::now() + timeout;
    s.by_sid.emplace(subscription->sid, subscription);
    reply.response.set("SID", subscription->sid);
    reply.response.set("TIMEOUT", "Second-" + std::to_string(timeout.count()));
    // The first event waits in the queue until the reply is out; events
    // published meanwhile line up behind it.
    subscription->queue.push_back(
        Impl::Event{0, std::make_shared<const std::string>(initial())});
    subscription->next_seq = 1;
    subscription->sending = true;
    std::weak_ptr<Impl> weak = impl_;
    reply.after_write = [weak, subscription] {
        auto self = weak.lock();
        if (!self || subscription->removed) return;
        // A control point learns its SID from the reply just written; the
        // first event waits a moment so that it does not arrive first.
        auto timer = std::make_shared<asio::steady_timer>(self->io, self->limits.first_event_delay);
        self->timers.push_back(timer);
        timer->async_wait([weak, subscription, timer](const boost::system::error_code& error) {
            auto me = weak.lock();
            if (!me) return;
            me->timers.remove(timer);
            if (error || subscription->removed) return;
            subscription->sending = false;
            me->send_next(subscription);
        });
    };
    return reply;
}

void EventPublisher::publish(std::size_t service, std::string body) {
    Impl& s = *impl_;
    if (s.closed) return;
    s.purge();
    const auto shared = std::make_shared<const std::string>(std::move(body));
    std::vector<std::shared_ptr<Impl::Subscription>> targets;
    for (const auto& [id, subscription] : s.by_sid) {
        if (subscription->service == service) targets.push_back(subscription);
    }
    for (const auto& subscription : targets) s.queue(subscription, shared);
}

void EventPublisher::close() {
    Impl& s = *impl_;
    if (s.closed) return;
    s.closed = true;
    for (auto& [id, subscription] : s.by_sid) subscription->removed = true;
    s.by_sid.clear();
    for (const auto& weak : s.in_flight) {
        if (auto notify = weak.lock()) {
            beast::error_code ignored;
            notify->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            notify->stream.close();
        }
    }
    s.in_flight.clear();
    for (const auto& timer : s.timers) timer->cancel();
}

std::size_t EventPublisher::subscriptions(std::size_t service) const {
    return static_cast<std::size_t>(
        std::count_if(impl_->by_sid.begin(), impl_->by_sid.end(),
                      [service](const auto& entry) { return entry.second->service == service; }));
}

}  // namespace velvane::upnp
