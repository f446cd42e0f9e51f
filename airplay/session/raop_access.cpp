// Access control at the start of SETUP: HTTP Digest with the program's
// password, or PIN mode with a PIN the program shows. Server thread only;
// the nonce, PIN and counts in `raop` outlive connections. After a few failed
// answers from one address that client waits, longer after each further
// failure, and in PIN mode the PIN is renewed: a four-digit PIN or a short
// password must not fall to guesses sent as fast as the server answers. In
// PIN mode all addresses also share one count, since a guesser may have more
// addresses than the table has records.
#include "airplay/base/plist_util.h"
#include "airplay/base/utils.h"
#include "airplay/crypto/digest.h"
#include "airplay/crypto/pairing_pin.h"
#include "airplay/session/raop_internal.h"

#include <openssl/crypto.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

void forget_pin(raop_t *raop) {
    OPENSSL_cleanse(raop->pin_password, sizeof raop->pin_password);
    raop->pin_device_id[0] = '\0';
}

void refuse(rtsp_reply *reply) {
    rtsp_reply_status(reply, "RTSP/1.0", 470, "Client Authentication Failure");
}

constexpr int64_t kFirstDelayMs = 1000;
constexpr int64_t kLongestDelayMs = 120000;

int64_t steady_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool same_address(const raop_auth_client &client, const raop_conn *conn) {
    return client.length == conn->remote_length &&
           std::memcmp(client.address, conn->remote, static_cast<size_t>(conn->remote_length)) == 0;
}

raop_auth_client *find_client(raop_t *raop, const raop_conn *conn) {
    for (raop_auth_client &client : raop->auth_clients) {
        if (client.length != 0 && same_address(client, conn)) {
            return &client;
        }
    }
    return nullptr;
}

// The client's record, made in a free slot or, with none free, in place of
// the one whose last failure is oldest.
raop_auth_client &client_record(raop_t *raop, const raop_conn *conn) {
    if (raop_auth_client *known = find_client(raop, conn)) {
        return *known;
    }
    raop_auth_client *slot = &raop->auth_clients[0];
    for (raop_auth_client &client : raop->auth_clients) {
        if (client.length == 0) {
            slot = &client;
            break;
        }
        if (client.last_ms < slot->last_ms) {
            slot = &client;
        }
    }
    *slot = raop_auth_client{};
    std::memcpy(slot->address, conn->remote, static_cast<size_t>(conn->remote_length));
    slot->length = conn->remote_length;
    return *slot;
}

int64_t left_of(const raop_auth_client &record) {
    const int64_t left = record.not_before_ms - steady_ms();
    return left > 0 ? left : 0;
}

// One more failure of the record; from `free_failures` on each failure
// doubles the wait before the next try.
void count_in(raop_auth_client &record, unsigned free_failures) {
    ++record.failures;
    record.last_ms = steady_ms();
    if (record.failures < free_failures) {
        return;
    }
    const unsigned doublings = record.failures - free_failures;
    const int64_t delay = doublings >= 7 ? kLongestDelayMs : kFirstDelayMs << doublings;
    record.not_before_ms = record.last_ms + (delay < kLongestDelayMs ? delay : kLongestDelayMs);
}

unsigned failures_of(raop_t *raop, const raop_conn *conn, bool shared) {
    const raop_auth_client *client = find_client(raop, conn);
    const unsigned own = client != nullptr ? client->failures : 0;
    return shared && raop->auth_shared.failures > own ? raop->auth_shared.failures : own;
}

}  // namespace

int64_t raop_auth_wait_left(raop_t *raop, const raop_conn *conn, bool shared) {
    const raop_auth_client *client = find_client(raop, conn);
    const int64_t own = client != nullptr ? left_of(*client) : 0;
    const int64_t all = shared ? left_of(raop->auth_shared) : 0;
    return own > all ? own : all;
}

// True when a count reached a multiple of the free failures (a PIN is then
// renewed).
bool raop_auth_count_failure(raop_t *raop, const raop_conn *conn, bool shared) {
    raop_auth_client &client = client_record(raop, conn);
    count_in(client, RAOP_AUTH_FREE_FAILURES);
    bool renew = client.failures >= RAOP_AUTH_FREE_FAILURES &&
                 client.failures % RAOP_AUTH_FREE_FAILURES == 0;
    if (shared) {
        count_in(raop->auth_shared, RAOP_AUTH_SHARED_FREE_FAILURES);
        renew = renew || raop->auth_shared.failures % RAOP_AUTH_FREE_FAILURES == 0;
    }
    return renew;
}

void raop_auth_forget(raop_t *raop, const raop_conn *conn, bool shared) {
    if (raop_auth_client *client = find_client(raop, conn)) {
        *client = raop_auth_client{};
    }
    if (shared) {
        raop->auth_shared = raop_auth_client{};
    }
}

void raop_auth_busy(rtsp_reply *reply, int64_t left_ms) {
    char seconds[24];
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>((left_ms + 999) / 1000));
    rtsp_reply_status(reply, "RTSP/1.0", 503, "Service Unavailable");
    rtsp_reply_header(reply, "Retry-After", seconds);
}

namespace {

// A new random PIN for the device, remembered; false when none can be drawn
// (the PIN is then forgotten and the request refused).
bool draw_pin(raop_t *raop, const std::string &device_id, rtsp_reply *reply) {
    forget_pin(raop);
    const int pin = pair_random_pin();
    if (pin < 0) {
        airlog_write(raop->log, AIRLOG_ERR, "Failed to generate random pin");
        refuse(reply);
        return false;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(pin % 10000));
    std::memcpy(raop->pin_password, text, sizeof raop->pin_password - 1);
    raop->pin_password[sizeof raop->pin_password - 1] = '\0';
    OPENSSL_cleanse(text, sizeof text);
    std::snprintf(raop->pin_device_id, sizeof raop->pin_device_id, "%s", device_id.c_str());
    raop->auth_count = 0;
    return true;
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A new nonce is remembered and sent as the Digest challenge.
void challenge(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply) {
    raop_t *raop = conn->raop;
    const char *url = rtsp_msg_url(request);
    uint8_t raw[16];
    char *hex = nullptr;
    if (pair_make_nonce(conn->pairing, now_ns(), url != nullptr ? url : "", raw, sizeof raw) != 0 ||
        (hex = hex_string(raw, sizeof raw)) == nullptr) {
        raop->digest_nonce[0] = '\0';
        airlog_write(raop->log, AIRLOG_ERR, "Failed to make a digest nonce");
        refuse(reply);
        return;
    }
    std::snprintf(raop->digest_nonce, sizeof raop->digest_nonce, "%s", hex);
    std::free(hex);
    const std::string value = std::string("Digest realm=\"raop\", nonce=\"") + raop->digest_nonce + "\"";
    rtsp_reply_status(reply, "RTSP/1.0", 401, "Unauthorized");
    rtsp_reply_header(reply, "WWW-Authenticate", value.c_str());
}

// "deviceID" of a SETUP body that sets a session up ("ekey" and "eiv" as
// data); false for any other SETUP, which access control leaves alone.
bool session_setup(rtsp_msg *request, std::string &device_id) {
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    const plist_util::owned root = plist_util::parse_dict(data, size);
    const bool keyed = plist_util::item(root.get(), "ekey", PLIST_DATA) != nullptr &&
                       plist_util::item(root.get(), "eiv", PLIST_DATA) != nullptr;
    if (keyed) {
        if (const char *text = plist_util::text(plist_util::item(root.get(), "deviceID", PLIST_STRING))) {
            device_id = text;
        }
    }
    return keyed;
}

}  // namespace

bool raop_setup_access(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply) {
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    const raop_callbacks &cb = raop->callbacks;
    std::string device_id;
    if (conn->authenticated || cb.query_password == nullptr || !session_setup(request, device_id)) {
        return true;
    }
    const char *authorization = rtsp_msg_header(request, "Authorization");
    // 1. A PIN drawn for another device is not kept for this one.
    if (authorization == nullptr && raop->pin_password[0] != '\0' &&
        std::strncmp(raop->pin_device_id, device_id.c_str(), 17) != 0) {
        forget_pin(raop);
    }
    // 2. The program's answer picks the mode.
    int length = 0;
    const char *password = cb.query_password(cb.context, &length);
    if (length == 0) {
        return true;
    }
    // A client that failed too often waits before anything is checked or
    // shown again, so that a short PIN or password cannot be guessed online.
    const bool pin_mode = length == -1;
    if (const int64_t left = raop_auth_wait_left(raop, conn, pin_mode); left > 0) {
        airlog_write(log, AIRLOG_INFO, "Client authentication delayed after %u failures",
                     failures_of(raop, conn, pin_mode));
        raop_auth_busy(reply, left);
        return false;
    }
    std::string secret;
    if (length == -1) {
        // 3. PIN mode: a PIN for this device, renewed after too many displays.
        const bool too_many = raop->auth_count > 2;
        if (raop->pin_password[0] == '\0' || too_many) {
            if (too_many) {
                airlog_write(log, AIRLOG_INFO,
                             "Too many authentication failures: generate new random password");
            }
            if (!draw_pin(raop, device_id, reply)) {
                return false;
            }
        }
        // 4. Without an answer yet the PIN is shown and a challenge sent.
        if (authorization == nullptr) {
            if (cb.show_pin != nullptr) {
                cb.show_pin(cb.context, raop->pin_password);
            }
            ++raop->auth_count;
            challenge(conn, request, reply);
            return false;
        }
        secret = raop->pin_password;
    } else if (length > 0 && password != nullptr) {
        secret.assign(password, strnlen(password, static_cast<size_t>(length)));
        if (authorization == nullptr) {
            challenge(conn, request, reply);
            return false;
        }
    } else {
        airlog_write(log, AIRLOG_ERR, "query_password gave an unusable answer (length %d)", length);
        refuse(reply);
        return false;
    }
    // 5. The answer must match and be to the last challenge sent.
    char nonce[DIGEST_NONCE_HEX + 1];
    const char *method = rtsp_msg_method(request);
    bool ok = digest_header_nonce(authorization, nonce) == 0 &&
              pair_digest_check(method != nullptr ? method : "", authorization, secret.c_str());
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!ok) {
        if (length > 0) {
            ++raop->auth_count;
        }
        airlog_write(log, AIRLOG_INFO, "*** authentication failure: count = %u", raop->auth_count);
    } else if (raop->digest_nonce[0] == '\0' || std::strcmp(nonce, raop->digest_nonce) != 0) {
        airlog_write(log, AIRLOG_INFO, "authentication rejected (nonce mismatch) %s %s", nonce,
                     raop->digest_nonce);
        if (length > 0) {
            ++raop->auth_count;
        }
        ok = false;
    }
    if (!ok) {
        raop->digest_nonce[0] = '\0';
        airlog_write(log, AIRLOG_INFO, "Client authentication %s", "failure");
        if (raop_auth_count_failure(raop, conn, pin_mode) && pin_mode) {
            airlog_write(log, AIRLOG_INFO,
                         "Too many authentication failures: generate new random password");
            if (!draw_pin(raop, device_id, reply)) {
                return false;
            }
            if (cb.show_pin != nullptr) {
                cb.show_pin(cb.context, raop->pin_password);
            }
            ++raop->auth_count;
        }
        challenge(conn, request, reply);
        return false;
    }
    raop_auth_forget(raop, conn, pin_mode);
    forget_pin(raop);
    raop->digest_nonce[0] = '\0';
    airlog_write(log, AIRLOG_INFO, "Client authentication %s", "success");
    conn->authenticated = true;
    return true;
}
