/*
 * Wraps one UDP socket so that its reader gets each datagram with its source and a time stamp, and
 * never blocks when the queue is empty.
 */
#include "airplay/streams/hp_session.h"

#include <cerrno>
#include <new>
#include <unistd.h>

#include "airplay/streams/raop_ntp.h"

struct hp_session_s {
    int socket = -1;  // owned
};

extern "C" {

// The timing client argument is not used; arrival times come from a free function.
hp_session *hp_session_init(raop_ntp_t *, int socket) {
    auto *session = new (std::nothrow) hp_session_s;
    if (session != nullptr) {
        session->socket = socket;
    }
    return session;
}

int hp_session_socket(hp_session *session) { return session != nullptr ? session->socket : -1; }

ssize_t hp_session_recvfrom(hp_session *session, void *buffer, size_t size,
                            struct sockaddr_storage *from, socklen_t *from_length,
                            uint64_t *arrival_ns) {
    if (session == nullptr || session->socket < 0) {
        errno = EBADF;
        return -1;
    }
    sockaddr_storage ignored{};
    socklen_t length = sizeof ignored;
    ssize_t n;
    do {
        // recvfrom overwrites the length, so each retry after a signal must offer the full address
        // size again.
        length = sizeof ignored;
        n = ::recvfrom(session->socket, buffer, size, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(from != nullptr ? from : &ignored), &length);
    } while (n < 0 && errno == EINTR);
    // Zero is an empty datagram and counts as received. The outputs are written only on success,
    // and the incoming value of from_length is not read. The time is taken after the call returns,
    // so it includes any wait in the socket's queue.
    if (n >= 0) {
        if (from_length != nullptr) {
            *from_length = length;
        }
        if (arrival_ns != nullptr) {
            *arrival_ns = raop_ntp_now_ns();
        }
    }
    return n;
}

void hp_session_destroy(hp_session *session) {
    if (session != nullptr) {
        if (session->socket >= 0) {
            ::close(session->socket);
        }
        delete session;
    }
}

}  // extern "C"
