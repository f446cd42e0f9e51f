// Access control at the start of SETUP: HTTP Digest with the program's
// password, or PIN mode with a PIN the program shows. Server thread only;
// the nonce, PIN and count in `raop` outlive connections.
#include "airplay/digest.h"
#include "airplay/pairing_pin.h"
#include "airplay/plist_util.h"
#include "airplay/raop_internal.h"
#include "airplay/utils.h"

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
    std::string secret;
    if (length == -1) {
        // 3. PIN mode: a PIN for this device, renewed after too many displays.
        const bool too_many = raop->auth_count > 2;
        if (raop->pin_password[0] == '\0' || too_many) {
            if (too_many) {
                airlog_write(log, AIRLOG_INFO,
                             "Too many authentication failures: generate new random password");
            }
            forget_pin(raop);
            const int pin = pair_random_pin();
            if (pin < 0) {
                airlog_write(log, AIRLOG_ERR, "Failed to generate random pin");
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
        challenge(conn, request, reply);
        return false;
    }
    forget_pin(raop);
    raop->digest_nonce[0] = '\0';
    airlog_write(log, AIRLOG_INFO, "Client authentication %s", "success");
    conn->authenticated = true;
    return true;
}
