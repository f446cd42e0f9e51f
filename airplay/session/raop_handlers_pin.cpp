// POST /pair-pin-start and the three steps of POST /pair-setup-pin. Server
// thread only; the PIN value of `raop` is read and written only here (and by
// the owner thread before the server starts). /pair-pin-start is refused
// unless the "pin" setting switched PIN mode on; its PIN draws are counted
// and held up with the failure records of raop_access.cpp, and a pairing
// that succeeds forgets them.
#include "airplay/base/plist_util.h"
#include "airplay/crypto/pairing_pin.h"
#include "airplay/session/raop_internal.h"

#include <openssl/crypto.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Plist = plist_util::owned;

void refuse(rtsp_reply *reply) {
    rtsp_reply_status(reply, "RTSP/1.0", 470, "Client Authentication Failure");
}

// A data item's bytes (a view into the list), or false.
bool data_of(plist_t node, const uint8_t **bytes, size_t *length) {
    uint64_t n = 0;
    const char *p = node != nullptr ? plist_get_data_ptr(node, &n) : nullptr;
    if (p == nullptr && n != 0) {
        return false;
    }
    *bytes = reinterpret_cast<const uint8_t *>(p);
    *length = static_cast<size_t>(n);
    return node != nullptr;
}

// Writes `dict` as the reply's binary plist body.
bool answer(plist_t dict, rtsp_reply *reply, char **body, int *length) {
    char *bin = nullptr;
    uint32_t size = 0;
    plist_to_bin(dict, &bin, &size);
    if (bin == nullptr || size == 0) {
        return false;
    }
    char *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) {
        std::memcpy(copy, bin, size);
    }
    plist_to_bin_free(bin);
    if (copy == nullptr) {
        return false;
    }
    std::free(*body);
    *body = copy;
    *length = static_cast<int>(size);
    rtsp_reply_header(reply, "Content-Type", "application/x-apple-binary-plist");
    return true;
}

plist_t new_data(const uint8_t *bytes, size_t n) {
    return plist_new_data(reinterpret_cast<const char *>(bytes), n);
}

// Step 1: {"method": "pin", "user": device id} -> {"pk": B, "salt": s}.
bool begin(raop_conn *conn, plist_t method, plist_t user, rtsp_reply *reply, char **body,
           int *length) {
    raop_t *raop = conn->raop;
    airlog *log = raop->log;
    const char *method_text = plist_util::text(method);
    const char *user_text = plist_util::text(user);
    if (method_text == nullptr || user_text == nullptr || std::strcmp(method_text, "pin") != 0) {
        airlog_write(log, AIRLOG_ERR, "pair-setup-pin: unsupported method \"%.32s\" requested",
                     method_text != nullptr ? method_text : "");
        return false;
    }
    airlog_write(log, AIRLOG_INFO, "pair-setup-pin:  device_id = %.64s", user_text);
    if (raop->pin == 0) {
        // A random PIN serves one pairing; without /pair-pin-start there is
        // nothing the user was shown, so nothing to pair with.
        airlog_write(log, AIRLOG_ERR, "pair-setup-pin: no PIN has been shown");
        return false;
    }
    char pin[8];
    std::snprintf(pin, sizeof pin, "%04u", static_cast<unsigned>(raop->pin % 10000));
    if (raop->pin < 10000) {
        raop->pin = 0;
    }
    uint8_t salt[PAIR_PIN_SALT_LENGTH], pk[PAIR_PIN_PUBLIC_LENGTH];
    size_t pk_length = 0;
    const int err = pair_pin_begin(conn->pairing, user_text, pin, salt, pk, &pk_length);
    OPENSSL_cleanse(pin, sizeof pin);
    if (err != 0) {
        airlog_write(log, AIRLOG_ERR, "failed to create user, err = %d", err);
        return false;
    }
    Plist dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "pk", new_data(pk, pk_length));
    plist_dict_set_item(dict.get(), "salt", new_data(salt, sizeof salt));
    return answer(dict.get(), reply, body, length);
}

// Step 2: {"pk": A, "proof": M1} -> {"proof": M2}.
bool proof(raop_conn *conn, plist_t pk, plist_t client_proof, rtsp_reply *reply, char **body,
           int *length) {
    const uint8_t *a = nullptr, *m1 = nullptr;
    size_t a_length = 0, m1_length = 0;
    uint8_t m2[20];
    if (!data_of(pk, &a, &a_length) || !data_of(client_proof, &m1, &m1_length) ||
        pair_pin_proof(conn->pairing, a, a_length, m1, m1_length, m2) != 0) {
        airlog_write(conn->raop->log, AIRLOG_ERR,
                     "Client Authentication Failure (client proof not validated)");
        return false;
    }
    Plist dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "proof", new_data(m2, sizeof m2));
    return answer(dict.get(), reply, body, length);
}

// Step 3: {"epk", "authTag"} -> the server's {"epk", "authTag"}.
bool confirm(raop_conn *conn, plist_t epk, plist_t tag, rtsp_reply *reply, char **body,
             int *length) {
    airlog *log = conn->raop->log;
    const uint8_t *key = nullptr, *mac = nullptr;
    size_t key_length = 0, mac_length = 0;
    uint8_t key_io[32], tag_io[16];
    bool ok = data_of(epk, &key, &key_length) && data_of(tag, &mac, &mac_length) &&
              key_length == sizeof key_io && mac_length == sizeof tag_io;
    if (ok) {
        std::memcpy(key_io, key, sizeof key_io);
        std::memcpy(tag_io, mac, sizeof tag_io);
        ok = pair_pin_confirm(conn->pairing, conn->raop->identity, key_io, tag_io) == 0;
    }
    if (!ok) {
        airlog_write(log, AIRLOG_ERR, "pair-pin-setup (step 3): client authentication failed");
        return false;
    }
    airlog_write(log, AIRLOG_DEBUG, "pair-pin-setup success");
    raop_auth_forget(conn->raop, conn, true);
    Plist dict(plist_new_dict());
    plist_dict_set_item(dict.get(), "epk", new_data(key_io, sizeof key_io));
    plist_dict_set_item(dict.get(), "authTag", new_data(tag_io, sizeof tag_io));
    return answer(dict.get(), reply, body, length);
}

}  // namespace

void raop_handler_pair_pin_start(raop_conn *conn, rtsp_msg *, rtsp_reply *reply, char **,
                                 int *) {
    raop_t *raop = conn->raop;
    airlog_write(raop->log, AIRLOG_INFO, "client sent PAIR-PIN-START request");
    if (!raop->pin_set) {
        // Without PIN mode nobody is there to read a PIN: nothing is drawn
        // or shown, and the program hears nothing of it.
        airlog_write(raop->log, AIRLOG_INFO, "PIN pairing is off: PAIR-PIN-START refused");
        refuse(reply);
        return;
    }
    // Each random PIN drawn is one SRP try at a four-digit secret, so draws
    // count like failed answers, of this address and of all together.
    if (const int64_t left = raop_auth_wait_left(raop, conn, true); left > 0) {
        airlog_write(raop->log, AIRLOG_INFO, "PAIR-PIN-START delayed after too many PIN draws");
        raop_auth_busy(reply, left);
        return;
    }
    if (raop->pin < 10000) {
        const int pin = pair_random_pin();
        if (pin < 0) {
            // Never fall back to an old or predictable PIN.
            raop->pin = 0;
            airlog_write(raop->log, AIRLOG_ERR, "Failed to generate random pin");
            refuse(reply);
            return;
        }
        raop->pin = static_cast<uint16_t>(pin);
        raop_auth_count_failure(raop, conn, true);
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(raop->pin % 10000));
    if (raop->callbacks.show_pin != nullptr) {
        raop->callbacks.show_pin(raop->callbacks.context, text);
    }
    OPENSSL_cleanse(text, sizeof text);
    airlog_write(raop->log, AIRLOG_INFO, "*** the PIN shown by the receiver is to be entered on the sender");
}

void raop_handler_pair_setup_pin(raop_conn *conn, rtsp_msg *request, rtsp_reply *reply,
                                 char **body, int *length) {
    airlog *log = conn->raop->log;
    size_t size = 0;
    const char *data = rtsp_msg_body(request, &size);
    airlog_write(log, AIRLOG_INFO, "client requested pair-setup-pin, datalen = %d",
                 static_cast<int>(size));
    const char *type = rtsp_msg_header(request, "Content-Type");
    if (data == nullptr || size == 0 || type == nullptr ||
        std::strstr(type, "apple-binary-plist") == nullptr) {
        airlog_write(log, AIRLOG_INFO,
                     "did not receive expected plist from client, request_datalen = %d",
                     static_cast<int>(size));
        pair_pin_abort(conn->pairing);
        refuse(reply);
        return;
    }
    const Plist owner = plist_util::parse_dict(data, size);
    plist_t root = owner.get();
    bool ok = false;
    if (root != nullptr) {
        using plist_util::item;
        plist_t method = item(root, "method", PLIST_STRING);
        plist_t user = item(root, "user", PLIST_STRING);
        plist_t pk = item(root, "pk", PLIST_DATA);
        plist_t client_proof = item(root, "proof", PLIST_DATA);
        plist_t epk = item(root, "epk", PLIST_DATA);
        plist_t tag = item(root, "authTag", PLIST_DATA);
        if (method != nullptr && user != nullptr) {
            ok = begin(conn, method, user, reply, body, length);
        } else if (pk != nullptr && client_proof != nullptr) {
            ok = proof(conn, pk, client_proof, reply, body, length);
        } else if (epk != nullptr && tag != nullptr) {
            ok = confirm(conn, epk, tag, reply, body, length);
        }
    }
    if (!ok) {
        pair_pin_abort(conn->pairing);
        std::free(*body);
        *body = nullptr;
        *length = 0;
        refuse(reply);
    }
}
