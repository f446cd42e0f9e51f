// Subscriptions live in Impl (io thread only). A NOTIFY in flight holds its
// subscription and a weak reference to Impl, so a subscription dropped or a
// publisher closed meanwhile is simply not continued; a subscription's timer
// holds weak references to both.
#include "receivers/dlna/upnp/gena.hpp"

#include <algorithm>
#include <cctype>
#include <list>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/secure_random.hpp"
#include "receivers/dlna/upnp/upnp_text.hpp"

namespace velvane::upnp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Keeps event subscriptions and sends their changes as NOTIFY requests. handle creates, renews and
// cancels subscriptions; a new one holds a full snapshot in first, which goes out some time after
// the reply. publish merges changes into pending and calls pump, which sends at once, arms the
// timer for later, or leaves the values waiting. send ends in answered, which pumps again, or in
// not_sent, which puts the values back for the next change. A subscription thus has at most one
// message under way, and values changed meanwhile are combined.
constexpr std::size_t kMaxCallbackHeader = 1024;
// A fifth URL makes the whole header invalid. send uses the first one.
constexpr std::size_t kMaxCallbacks = 4;

// Does not copy: the result is valid as long as the header field it points into.
std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The sizes are compared first because std::equal reads as many characters of b as a has.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters: std::tolower is undefined for negative values other than EOF,
               // which a plain char above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// False for an empty text, so with a length limit beside it callers can use the result of
// parse_unsigned without testing it.
bool digits_only(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<CallbackUrl> parse_callback(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    // Without a slash the rest is all authority and the target becomes "/".
    const auto slash = url.find('/');
    const std::string_view authority = url.substr(0, slash);
    const std::string_view target = slash == std::string_view::npos ? "/" : url.substr(slash);
    // The target goes into the request line of the NOTIFY, where a space or line break would end
    // it early.
    for (const char c : target) {
        if (c <= ' ' || c > '~') return std::nullopt;
    }
    const auto colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    CallbackUrl out;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        // At most five digits, so the number stays below 100000 before the range test; a colon
        // with no digits behind it is refused as well.
        const auto value = port.size() <= 5 && digits_only(port) ? parse_unsigned(port)
                                                                  : std::nullopt;
        if (!value || *value == 0 || *value > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(*value);
    }
    // Dotted decimal, four parts: no names, no other notations.
    int parts = 0;
    std::size_t begin = 0;
    // "<=" rather than "<" so that a host ending in a dot, or an empty one, still yields an empty
    // last part, which digits_only refuses.
    while (begin <= host.size()) {
        const auto dot = host.find('.', begin);
        const std::string_view part = host.substr(begin, dot == std::string_view::npos
                                                             ? std::string_view::npos
                                                             : dot - begin);
        // Three digits at most, so parse_unsigned has a value to give when it is dereferenced
        // here.
        if (part.size() > 3 || !digits_only(part) || *parse_unsigned(part) > 255)
            return std::nullopt;
        ++parts;
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    boost::system::error_code error;
    // The form with an error code reports an address it does not accept without throwing.
    out.address = asio::ip::make_address_v4(std::string(host), error);
    if (error) return std::nullopt;
    out.target = std::string(target);
    return out;
}

// 128 bits of the kernel's generator in the uuid: form; empty when the
// generator fails.
std::string new_sid() {
    unsigned char bytes[16];
    // handle turns the empty result into an internal server error.
    if (!platform::fill_secure_random(bytes, sizeof bytes)) return {};
    std::string text = "uuid:";
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits. The high
        // half of a byte comes first, so 0xa7 is written "a7".
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

// Subscriptions are shared out per host: an IPv4 address (an IPv4-mapped
// IPv6 one counts as that address), or the /64 of an IPv6 address.
std::string host_of(const asio::ip::address& peer) {
    if (peer.is_v4()) return peer.to_v4().to_string();
    const asio::ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Clears the lower 64 bits, so two IPv6 addresses that differ only there yield the same text
    // and share one allowance.
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

HttpServer::Reply status_reply(http::status status) {
    HttpServer::Reply reply;
    reply.response.result(status);
    return reply;
}

}  // namespace

// All or nothing: one bad URL refuses the header. Blanks and tabs may stand around the bracketed
// URLs but are not required between them.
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
        // Counted before adding, so four URLs fit and a fifth fails even when it is well formed.
        if (!url || out.size() == kMaxCallbacks) return std::nullopt;
        out.push_back(std::move(*url));
        at = end + 1;
    }
    // Reached with nothing collected when the header is empty or blank.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::chrono::seconds> parse_timeout_header(std::string_view header) {
    // The largest value stands for "infinite"; handle clamps it to the configured maximum.
    if (iequals(header, "infinite")) return std::chrono::seconds::max();
    constexpr std::string_view prefix = "second-";
    if (header.size() <= prefix.size() || !iequals(header.substr(0, prefix.size()), prefix))
        return std::nullopt;
    const std::string_view number = header.substr(prefix.size());
    // Nine digits fit the number type easily. "Second-1800" gives 1800; "Second-0" gives 0, which
    // handle raises to 1.
    if (number.size() > 9 || !digits_only(number)) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(*parse_unsigned(number)));
}

// Values are escaped but names go in as they are, so they have to be valid XML element names. The
// order of the properties is kept.
std::string property_set(const std::vector<std::pair<std::string, std::string>>& properties) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : properties)
        xml += "<e:property><" + name + ">" + xml_escape(value) + "</" + name + "></e:property>";
    xml += "</e:propertyset>\n";
    return xml;
}


// Held by shared pointer so that asynchronous handlers can keep weak references and notice when
// the publisher is gone.
struct EventPublisher::Impl : std::enable_shared_from_this<EventPublisher::Impl> {
    using Clock = std::chrono::steady_clock;

    struct Subscription {
        explicit Subscription(asio::io_context& io) : timer(io) {}
        std::string sid;
        // Index into services, the same number that handle and publish take.
        std::size_t service = 0;
        std::string host;  // host_of(the subscriber's address)
        std::vector<CallbackUrl> callbacks;
        std::uint64_t order = 0;  // smaller: subscribed earlier
        // No timer watches this; purge compares it when handle or publish runs.
        Clock::time_point expires;
        // When its last message was answered; its subscription time before.
        Clock::time_point last_answered;
        bool answering = true;  // false while its last message went unanswered
        // Advances once a request has been written, so a message that could not be sent leaves its
        // number to the next one.
        std::uint32_t next_seq = 0;
        // The first message, held until the reply is out; changes published
        // meanwhile wait behind it in `pending`.
        std::optional<EventVariables> first;
        std::optional<EventVariables> pending;
        // Start of the last attempt, including one that failed; the spacing counts from here.
        std::optional<Clock::time_point> last_started;
        bool released = false;  // the reply is out and the first delay over
        // Set by send and cleared by answered or not_sent; while it is set, pump sends nothing.
        bool in_flight = false;
        // Set while a wait is pending. The one timer serves both delays, so pump must not start a
        // second wait.
        bool timer_armed = false;
        // Handlers can hold a subscription after it has left by_sid; this flag tells them to stop.
        bool removed = false;
        // Failed connections since a request was last written. A timeout neither raises nor clears
        // it.
        unsigned refusals = 0;
        asio::steady_timer timer;  // the first delay, then the spacing
    };
    // One exchange. The handlers hold it by shared pointer, which keeps the socket, request and
    // buffers alive while an operation uses them.
    struct Notify {
        explicit Notify(asio::io_context& io) : stream(io) {}
        beast::tcp_stream stream;
        http::request<http::string_body> request;
        beast::flat_buffer buffer{8192};
        http::response_parser<http::empty_body> parser;
        EventVariables variables;  // what the message carries, for a message not sent
        std::uint32_t seq = 0;
        Clock::time_point started;
    };

    Impl(asio::io_context& context, std::vector<EventService> list, EventLimits l,
         CallbackRule r, SentListener s)
        : io(context), services(std::move(list)), limits(l), rule(std::move(r)),
          on_sent(std::move(s)) {}

    void purge();
    void remove(const std::shared_ptr<Subscription>& subscription);
    std::shared_ptr<Subscription> victim(std::size_t service, const std::string& host,
                                         const std::map<std::string, std::size_t>& held) const;
    void merge(Subscription& subscription, const EventVariables& changed);
    void pump(const std::shared_ptr<Subscription>& subscription);
    void arm(const std::shared_ptr<Subscription>& subscription, Clock::time_point at,
             bool release);
    void send(const std::shared_ptr<Subscription>& subscription, Clock::time_point now);
    void not_sent(const std::shared_ptr<Subscription>& subscription, Notify& notify,
                  bool refused);
    void answered(const std::shared_ptr<Subscription>& subscription, bool ok);

    asio::io_context& io;
    const std::vector<EventService> services;
    const EventLimits limits;
    const CallbackRule rule;
    const SentListener on_sent;
    // The owning table. A NOTIFY in flight can still keep a removed subscription alive for a
    // while.
    std::map<std::string, std::shared_ptr<Subscription>> by_sid;
    // Lets close reach the open sockets; being weak, the entries do not prolong an exchange, and
    // purge drops the finished ones.
    std::list<std::weak_ptr<Notify>> in_flight;
    std::uint64_t next_order = 0;
    bool closed = false;
};

// Run at the start of handle and publish, so an expired subscription is neither renewed, counted
// nor sent to, though it may stay in the table until then.
void EventPublisher::Impl::purge() {
    const auto now = Clock::now();
    for (auto it = by_sid.begin(); it != by_sid.end();) {
        if (it->second->expires <= now) {
            // Set before erasing, since a message in flight may still hold this subscription.
            it->second->removed = true;
            it->second->timer.cancel();
            it = by_sid.erase(it);
        } else {
            ++it;
        }
    }
    in_flight.remove_if([](const auto& weak) { return weak.expired(); });
}

// Also called while handlers still hold the subscription, hence the flag and the emptied messages.
void EventPublisher::Impl::remove(const std::shared_ptr<Subscription>& subscription) {
    subscription->removed = true;
    subscription->first.reset();
    subscription->pending.reset();
    subscription->timer.cancel();
    // Has to stay last: handle passes the table's own pointer, so erasing may free the
    // subscription the reference leads to.
    by_sid.erase(subscription->sid);
}

// Picks the subscription a newcomer may replace when a service is full, or null if no host holds
// enough more than the newcomer's. held must cover the subscriptions of this service.
std::shared_ptr<EventPublisher::Impl::Subscription> EventPublisher::Impl::victim(
    std::size_t service, const std::string& host,
    const std::map<std::string, std::size_t>& held) const {
    const auto own_entry = held.find(host);
    const std::size_t own = own_entry == held.end() ? 0 : own_entry->second;
    std::size_t most = 0;
    // The largest share decides. With 1 for the newcomer's host and 3 for the largest, a move
    // gives 2 and 2 and is allowed; with 1 and 2 it would just swap the shares, so it is refused.
    for (const auto& [name, count] : held) most = std::max(most, count);
    // Taking a slot must leave the shares more even than it found them.
    if (own + 2 > most) return nullptr;
    std::shared_ptr<Subscription> unanswered, oldest;
    for (const auto& [id, subscription] : by_sid) {
        if (subscription->service != service) continue;
        const std::size_t count = held.at(subscription->host);
        // The same margin for the single host: one holding less than two more than the newcomer's
        // is left alone.
        if (count < own + 2) continue;
        // First choice is a subscriber that left its last message unanswered, the one silent
        // longest, with the earlier subscription winning a tie. It need not belong to the host
        // with the largest share.
        if (!subscription->answering &&
            (!unanswered || subscription->last_answered < unanswered->last_answered ||
             (subscription->last_answered == unanswered->last_answered &&
              subscription->order < unanswered->order)))
            unanswered = subscription;
        // Fallback when all candidates answer: the earliest subscription of a host with the
        // largest share.
        if (count == most && (!oldest || subscription->order < oldest->order))
            oldest = subscription;
    }
    return unanswered ? unanswered : oldest;
}

// Newer values replace older ones of the same name and the others stay: A=1, B=2 merged with B=3
// waits as A=1, B=3. first is left untouched, so the snapshot still goes out before these changes.
void EventPublisher::Impl::merge(Subscription& subscription, const EventVariables& changed) {
    if (!subscription.pending) {
        subscription.pending = changed;
        return;
    }
    for (const auto& [name, value] : changed) subscription.pending->insert_or_assign(name, value);
}

// The gate before each send. When it returns without sending, the values stay where they are, and
// the timer, answered or the next publish calls it again.
void EventPublisher::Impl::pump(const std::shared_ptr<Subscription>& subscription) {
    Subscription& s = *subscription;
    if (closed || s.removed || !s.released || s.in_flight || s.timer_armed ||
        (!s.first && !s.pending))
        return;
    const auto now = Clock::now();
    const auto spacing = services[s.service].spacing;
    // Spacing runs from start to start. If it were 200 ms, a change 150 ms after the last start
    // would wait another 50, collecting further changes on the way.
    if (s.last_started && now < *s.last_started + spacing)
        return arm(subscription, *s.last_started + spacing, false);
    send(subscription, now);
}

void EventPublisher::Impl::arm(const std::shared_ptr<Subscription>& subscription,
                               Clock::time_point at, bool release) {
    // Callers make sure no wait is pending, because setting a new expiry would cancel it and its
    // handler would clear this flag for the new wait.
    subscription->timer_armed = true;
    subscription->timer.expires_at(at);
    // Weak both ways: a dropped subscription takes its timer with it.
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Subscription> weak_subscription = subscription;
    subscription->timer.async_wait(
        [weak, weak_subscription, release](const boost::system::error_code& error) {
            auto self = weak.lock();
            auto s = weak_subscription.lock();
            if (!self || !s) return;
            // Cleared before the error test, so a cancelled wait does not leave the flag set and
            // block pump for good.
            s->timer_armed = false;
            if (error) return;
            // True for the wait started after the subscription reply; until then pump holds back
            // both the snapshot and later changes.
            if (release) s->released = true;
            self->pump(s);
        });
}

void EventPublisher::Impl::send(const std::shared_ptr<Subscription>& subscription,
                                Clock::time_point now) {
    Subscription& s = *subscription;
    auto notify = std::make_shared<Notify>(io);
    // The snapshot goes before collected changes. Its slot is emptied at once, so values published
    // during the exchange gather in a fresh pending.
    std::optional<EventVariables>& next = s.first ? s.first : s.pending;
    notify->variables = std::move(*next);
    next.reset();
    // Copied without advancing next_seq; that happens after the write.
    notify->seq = s.next_seq;
    notify->started = now;
    s.in_flight = true;
    s.last_started = now;
    in_flight.push_back(notify);

    const CallbackUrl& callback = s.callbacks.front();
    auto& request = notify->request;
    request.method_string("NOTIFY");
    request.target(callback.target);
    request.version(11);
    request.set(http::field::host,
                callback.address.to_string() + ":" + std::to_string(callback.port));
    request.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    request.set("NT", "upnp:event");
    request.set("NTS", "upnp:propchange");
    request.set("SID", s.sid);
    request.set("SEQ", std::to_string(notify->seq));
    // One connection per message: the subscriber is told that it will be closed after the
    // response.
    request.keep_alive(false);
    request.body() = services[s.service].body(notify->variables);
    // Derives the Content-Length from the body, so it must follow the line that sets it.
    request.prepare_payload();
    notify->parser.header_limit(8192);
    // One deadline for the whole exchange: connect, request and status line.
    notify->stream.expires_after(limits.notify_timeout);
    const tcp::endpoint endpoint(callback.address, callback.port);
    // The handlers own the exchange and the subscription but not Impl, so a slow subscriber cannot
    // keep a destroyed publisher alive.
    std::weak_ptr<Impl> weak = weak_from_this();
    notify->stream.async_connect(endpoint, [weak, notify, subscription](beast::error_code error) {
        auto self = weak.lock();
        if (!self) return;
        // A deadline that passes while connecting is silence, not refusal.
        if (error) return self->not_sent(subscription, *notify, error != beast::error::timeout);
        http::async_write(
            notify->stream, notify->request,
            [weak, notify, subscription](beast::error_code e, std::size_t) {
                auto me = weak.lock();
                if (!me) return;
                // The connection was accepted, so this does not count as a refusal; the values are
                // kept all the same.
                if (e) return me->not_sent(subscription, *notify, false);
                Subscription& s = *subscription;
                // 0 marks the initial event, so the number after 4294967295 is 1.
                s.next_seq = notify->seq == UINT32_MAX ? 1 : notify->seq + 1;
                s.refusals = 0;
                // Told once the request is written, before the response is known, with the time at
                // which the attempt began.
                if (me->on_sent && !me->closed && !s.removed)
                    me->on_sent(s.sid, notify->seq, notify->started);
                // The status is all that is needed, so the response body is not read.
                http::async_read_header(
                    notify->stream, notify->buffer, notify->parser,
                    [weak, notify, subscription](beast::error_code r, std::size_t) {
                        beast::error_code ignored;
                        // Done before the publisher is looked up, so the connection closes even if
                        // it no longer exists. Errors are ignored because the exchange is over
                        // either way.
                        notify->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                        notify->stream.close();
                        auto it = weak.lock();
                        if (!it) return;
                        // A failed or late read becomes status 0 and so falls outside the 2xx
                        // range that counts as an answer.
                        const unsigned status = r ? 0 : notify->parser.get().result_int();
                        it->answered(subscription, status >= 200 && status < 300);
                    });
            });
    });
}

// Handles a failed connection or write. It does not pump, so an unreachable subscriber is tried
// again at the next change and not in a loop.
void EventPublisher::Impl::not_sent(const std::shared_ptr<Subscription>& subscription,
                                    Notify& notify, bool refused) {
    notify.stream.close();
    Subscription& s = *subscription;
    // Comes before the early return, so the flag is cleared whatever became of the subscription.
    s.in_flight = false;
    if (closed || s.removed) return;
    s.answering = false;
    // The message never left: its values go under whatever is newer, and go
    // with the next change.
    if (!s.pending) {
        // As next_seq has not moved, a snapshot that failed goes out with the next change,
        // complete and still numbered 0.
        s.pending = std::move(notify.variables);
    } else {
        // try_emplace leaves existing names alone: if B=2 failed while B=3 was waiting, B stays 3.
        for (auto& [name, value] : notify.variables) s.pending->try_emplace(name, std::move(value));
    }
    // The count is raised for refusals alone. The subscription is dropped when they reach the
    // limit without a written request in between.
    if (refused && ++s.refusals >= limits.refusals) remove(subscription);
}

// Ends an exchange whose request was written, with or without a good status.
void EventPublisher::Impl::answered(const std::shared_ptr<Subscription>& subscription, bool ok) {
    Subscription& s = *subscription;
    s.in_flight = false;
    if (closed || s.removed) return;
    // Unanswered, the message is abandoned; the subscription stays.
    s.answering = ok;
    // victim compares these times to find the subscriber that has been silent longest.
    if (ok) s.last_answered = Clock::now();
    // Sends what gathered during the exchange, at once or after the rest of the spacing.
    pump(subscription);
}

EventPublisher::EventPublisher(asio::io_context& io, std::vector<EventService> services,
                               EventLimits limits, CallbackRule rule, SentListener on_sent)
    : impl_(std::make_shared<Impl>(io, std::move(services), limits, std::move(rule),
                                   std::move(on_sent))) {}

// Handlers still to run find the flags set by close, or no Impl, and do nothing further.
EventPublisher::~EventPublisher() { close(); }

// Tells the requests apart by method and headers: UNSUBSCRIBE with a SID cancels, SUBSCRIBE with a
// SID renews, and SUBSCRIBE with CALLBACK and NT creates. initial is called once a new
// subscription has passed all checks.
HttpServer::Reply EventPublisher::handle(std::size_t service, const HttpServer::Request& request,
                                         const asio::ip::address& peer,
                                         const std::function<EventVariables()>& initial) {
    Impl& s = *impl_;
    if (s.closed || service >= s.services.size()) return status_reply(http::status::not_found);
    // First, so that expired entries neither fill the limits nor can be renewed.
    s.purge();
    const auto sid = request.find("SID");
    const auto callback = request.find("CALLBACK");
    const auto nt = request.find("NT");
    const bool has_sid = sid != request.end();
    const bool has_target = callback != request.end() || nt != request.end();
    const auto timeout_field = request.find("TIMEOUT");
    // Stays in force when the TIMEOUT header is missing or unreadable; a readable one is clamped
    // to between 1 second and this.
    std::chrono::seconds timeout = s.limits.max_timeout;
    if (timeout_field != request.end()) {
        if (const auto asked = parse_timeout_header(view(timeout_field->value())))
            timeout = std::clamp(*asked, std::chrono::seconds(1), s.limits.max_timeout);
    }
    const std::string host = host_of(peer);

    const auto found = has_sid ? s.by_sid.find(std::string(sid->value())) : s.by_sid.end();
    // A SID used on another service's address counts as unknown.
    const bool known = found != s.by_sid.end() && found->second->service == service;
    // Only the subscriber's own host may renew or cancel what it holds.
    const bool owned = known && found->second->host == host;
    if (request.method_string() == "UNSUBSCRIBE") {
        // A SID names an existing subscription while CALLBACK and NT describe a new one, so
        // together they are refused as a bad request.
        if (has_target) return status_reply(http::status::bad_request);
        // An unknown SID and one held by another host get the same answer.
        if (!owned) return status_reply(http::status::precondition_failed);
        s.remove(found->second);
        return status_reply(http::status::ok);
    }
    if (request.method_string() != "SUBSCRIBE")
        return status_reply(http::status::method_not_allowed);

    HttpServer::Reply reply;
    reply.response.result(http::status::ok);
    if (has_sid) {
        if (has_target) return status_reply(http::status::bad_request);
        if (!owned) return status_reply(http::status::precondition_failed);
        // Counted from now, not added to the old expiry, so a shorter TIMEOUT can bring the end
        // forward. The SID stays the same.
        found->second->expires = Impl::Clock::now() + timeout;
        reply.response.set("SID", found->second->sid);
        reply.response.set("TIMEOUT", "Second-" + std::to_string(timeout.count()));
        return reply;
    }
    if (nt == request.end() || nt->value() != "upnp:event" || callback == request.end())
        return status_reply(http::status::precondition_failed);
    auto callbacks = parse_callback_header(view(callback->value()));
    if (!callbacks) return status_reply(http::status::precondition_failed);
    // One URL the rule rejects refuses the subscription, even if it is not the first.
    for (const CallbackUrl& url : *callbacks) {
        if (!s.rule(peer, url.address)) return status_reply(http::status::precondition_failed);
    }
    std::size_t in_service = 0;
    std::map<std::string, std::size_t> held;  // host to subscriptions in this service
    for (const auto& [id, subscription] : s.by_sid) {
        if (subscription->service != service) continue;
        ++in_service;
        ++held[subscription->host];
    }
    // Tested before the service limit, so a host at its own limit cannot push out another one. The
    // lookup also enters a count of 0 for a host without subscriptions.
    if (held[host] >= s.limits.per_host) return status_reply(http::status::service_unavailable);
    std::shared_ptr<Impl::Subscription> taken;
    if (in_service >= s.limits.per_service) {
        // Merely chosen here; it is removed further down, once nothing can fail for want of a SID.
        taken = s.victim(service, host, held);
        if (!taken) return status_reply(http::status::service_unavailable);
    }
    std::string id = new_sid();
    while (!id.empty() && s.by_sid.count(id)) id = new_sid();
    // Comes before the removal, so a failing generator costs no subscriber its place.
    if (id.empty()) return status_reply(http::status::internal_server_error);
    if (taken) s.remove(taken);

    const auto now = Impl::Clock::now();
    auto subscription = std::make_shared<Impl::Subscription>(s.io);
    subscription->sid = std::move(id);
    subscription->service = service;
    subscription->host = host;
    subscription->callbacks = std::move(*callbacks);
    subscription->order = ++s.next_order;
    subscription->expires = now + timeout;
    // Gives a new subscriber a starting point for the comparison in victim before its first
    // answer.
    subscription->last_answered = now;
    // Snapshot and table entry are made in the same run on the io thread, so a publish cannot fall
    // between them: a later change finds the entry and waits in pending.
    subscription->first = initial();
    s.by_sid.emplace(subscription->sid, subscription);
    reply.response.set("SID", subscription->sid);
    reply.response.set("TIMEOUT", "Second-" + std::to_string(timeout.count()));
    std::weak_ptr<Impl> weak = impl_;
    std::weak_ptr<Impl::Subscription> weak_subscription = subscription;
    // Holds weak references because the subscription may be cancelled, or the publisher closed,
    // before the reply is written.
    reply.after_write = [weak, weak_subscription] {
        auto self = weak.lock();
        auto it = weak_subscription.lock();
        if (!self || !it || it->removed || self->closed) return;
        // A control point learns its SID from the reply just written; the
        // first event waits a moment so that it does not arrive first.
        self->arm(it, Impl::Clock::now() + self->limits.first_event_delay, true);
    };
    return reply;
}

// Does nothing for an empty change, an unknown service or a closed publisher.
void EventPublisher::publish(std::size_t service, const EventVariables& changed) {
    Impl& s = *impl_;
    if (s.closed || service >= s.services.size() || changed.empty()) return;
    s.purge();
    // Shared copies keep the subscriptions alive and make the second loop independent of changes
    // to the table.
    std::vector<std::shared_ptr<Impl::Subscription>> targets;
    for (const auto& [id, subscription] : s.by_sid) {
        if (subscription->service == service) targets.push_back(subscription);
    }
    for (const auto& subscription : targets) {
        // Merged even when nothing can be sent now; pump decides when the values leave.
        s.merge(*subscription, changed);
        s.pump(subscription);
    }
}

// May be called repeatedly; the destructor calls it as well.
void EventPublisher::close() {
    Impl& s = *impl_;
    if (s.closed) return;
    s.closed = true;
    for (auto& [id, subscription] : s.by_sid) {
        subscription->removed = true;
        subscription->timer.cancel();
    }
    s.by_sid.clear();
    // Closing the sockets makes the waiting operations finish with an error, and their handlers
    // then see closed and return without sending more.
    for (const auto& weak : s.in_flight) {
        if (auto notify = weak.lock()) {
            beast::error_code ignored;
            notify->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            notify->stream.close();
        }
    }
    s.in_flight.clear();
}

// Counts table entries, including expired ones that purge has not yet removed.
std::size_t EventPublisher::subscriptions(std::size_t service) const {
    return static_cast<std::size_t>(
        std::count_if(impl_->by_sid.begin(), impl_->by_sid.end(),
                      [service](const auto& entry) { return entry.second->service == service; }));
}

}  // namespace velvane::upnp
