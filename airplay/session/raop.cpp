/*
 * Builds, configures and tears down the object that ties the program's callbacks, the log, the
 * pairing identity and the server together. The calls build on each other: raop_init makes the
 * object and its log, raop_load_identity adds the key and the server, and only then can
 * raop_start_httpd listen. The server gets the object as its context and hands it back to the
 * handlers given in its table.
 */
#include "airplay/session/raop.h"
#include "airplay/discovery/dnssd.h"
#include "airplay/session/raop_internal.h"
#include "airplay/session/raop_video.h"

#include "airplay/base/utils.h"
#include "airplay/net/sockets.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <string_view>

namespace {

// The server knows its context only as void pointers; these two adapters restore the types before
// passing the call on.
void video_tick(void *context) { http_video_event_tick(static_cast<raop_t *>(context)); }

int keep_when_idle(void *context, void *conn) {
    return http_video_keep_when_idle(static_cast<raop_t *>(context), static_cast<raop_conn *>(conn));
}

}  // namespace

extern "C" {

raop_t *raop_init(const raop_callbacks *callbacks) {
    // sock_startup comes last in the condition, so a refused table leaves nothing to clean up;
    // each later failure must undo it with sock_cleanup.
    if (callbacks == nullptr || callbacks->on_audio_packet == nullptr ||
        callbacks->on_video_unit == nullptr || sock_startup() != 0) {
        return nullptr;
    }
    auto *raop = new (std::nothrow) raop_s;
    if (raop == nullptr) {
        sock_cleanup();
        return nullptr;
    }
    raop->log = airlog_new();
    if (raop->log == nullptr) {
        delete raop;
        sock_cleanup();
        return nullptr;
    }
    raop->callbacks = *callbacks;
    return raop;
}

void raop_set_log_level(raop_t *raop, int level) {
    if (raop != nullptr) {
        airlog_set_level(raop->log, level);
    }
}

void raop_set_log_callback(raop_t *raop, raop_log_callback callback, void *context) {
    if (raop != nullptr) {
        airlog_set_sink(raop->log, callback, context);
    }
}

int raop_set_plist(raop_t *raop, const char *name, unsigned int value) {
    if (raop == nullptr || name == nullptr) {
        return -1;
    }
    const std::string_view key(name);
    // A value too large is still stored, cut to the field's width, and reported with 1: a width of
    // 65537 is kept as 1.
    if (key == "width" || key == "height") {
        (key == "width" ? raop->width : raop->height) = static_cast<uint16_t>(value);
        return value > 65535 ? 1 : 0;
    }
    if (key == "refreshRate" || key == "maxFPS") {
        (key == "refreshRate" ? raop->refresh_rate : raop->max_fps) = static_cast<uint8_t>(value);
        return value > 255 ? 1 : 0;
    }
    if (key == "overscanned" || key == "clientFPSdata") {
        (key == "overscanned" ? raop->overscanned : raop->client_fps_data) = value != 0;
        return value > 1 ? 1 : 0;
    }
    // Unlike the sizes above, a refused delay leaves the earlier value in place.
    if (key == "audio_delay_micros") {
        if (value > 10000000) {
            return 1;
        }
        raop->audio_delay_micros = value;
        return 0;
    }
    if (key == "pin") {
        raop->pin = static_cast<uint16_t>(value);
        raop->pin_set = true;
        return 0;
    }
    if (key == "hls") {
        raop->hls = value > 0;
        return 0;
    }
    return -1;
}

int raop_load_identity(raop_t *raop, const char *device_id, const char *key_file) {
    // A second load is refused once a server exists, so the identity is not replaced while
    // connections may be using it. After a failed load the server is still null and the call can
    // be repeated.
    if (raop == nullptr || raop->server != nullptr) {
        return -1;
    }
    int created = 0;
    raop->identity = pair_identity_new(device_id, key_file, &created);
    uint8_t key[32];
    if (raop->identity == nullptr || pair_public_key(raop->identity, key) != 0) {
        airlog_write(raop->log, AIRLOG_ERR, "failed to create new public key for pairing");
        pair_identity_free(raop->identity);
        raop->identity = nullptr;
        return -1;
    }
    static const char digits[] = "0123456789abcdef";
    // Two digits for each byte, high half first: 0xa7 becomes "a7". The 32 bytes fill 64
    // characters, and the terminator goes at index 64.
    for (int i = 0; i < 32; ++i) {
        raop->pk_hex[2 * i] = digits[key[i] >> 4];
        raop->pk_hex[2 * i + 1] = digits[key[i] & 15];
    }
    raop->pk_hex[64] = '\0';
    if (created) {
        airlog_write(raop->log, AIRLOG_INFO, "*** A new Public Key has been created and stored in %s",
                     key_file);
    }
    const srv_ops ops{raop, video_tick, conn_init, conn_request, conn_destroy, keep_when_idle};
    raop->server = srv_new(raop->log, &ops);
    if (raop->server == nullptr) {
        airlog_write(raop->log, AIRLOG_ERR, "failed to initialize http daemon");
        pair_identity_free(raop->identity);
        raop->identity = nullptr;
        return -1;
    }
    return 0;
}

int raop_start_httpd(raop_t *raop, uint16_t *port) {
    if (raop == nullptr || raop->server == nullptr) {
        return -1;
    }
    return srv_start(raop->server, port);
}

// Only records a number for raop_get_port; the server listens on the port given to
// raop_start_httpd.
void raop_set_port(raop_t *raop, uint16_t port) {
    if (raop != nullptr) {
        raop->port = port;
    }
}

uint16_t raop_get_port(raop_t *raop) { return raop != nullptr ? raop->port : 0; }

void raop_set_dnssd(raop_t *raop, dnssd_t *advert) {
    if (raop == nullptr) {
        return;
    }
    raop->dnssd = advert;
    // pk_hex is filled by raop_load_identity, so that call has to come first. Null just drops the
    // link.
    if (advert != nullptr) {
        advert_set_pk(advert, raop->pk_hex);
    }
}

void raop_destroy(raop_t *raop) {
    if (raop == nullptr) {
        return;
    }
    // The server's thread closes every connection before it ends.
    srv_free(raop->server);
    // The identity and the log go after the server, whose connections may use them until its
    // thread ends. The PIN is wiped before the delete, as freed memory keeps its contents.
    pair_identity_free(raop->identity);
    airlog_free(raop->log);
    OPENSSL_cleanse(raop->pin_password, sizeof raop->pin_password);
    delete raop;
    sock_cleanup();
}

}  // extern "C"
