#pragma once

// The TLS sessions an FTP connection's data connections resume. Servers
// that require it (vsftpd's require_ssl_reuse, ProFTPD's mod_tls) accept a
// data connection only when its handshake resumes a session of the same
// client, and they differ in which sessions they take again: a TLS 1.2
// session lives in the server's cache and resumes any number of times; a
// TLS 1.3 ticket may be good once only (a stateful ticket, or a server
// that refuses replays), and the server then sends a new one on each
// connection that resumed. So every session is kept as it comes, from the
// control connection and from every data connection, and each data
// connection offers one that was never offered before; only when there
// is none does it offer again the session the server last accepted.
// OpenSSL marks a TLS 1.3 session it has resumed as used up, never to be
// offered again, while servers with stateless tickets (vsftpd, ProFTPD)
// take the same ticket any number of times: so the pool hands out copies
// and keeps its own sessions unused.
//
// Not thread-safe: the owning connection guards it with its lock.

#include "net/SecureSocket.h"

#include <deque>

namespace tarn {

class TlsSessionPool {
public:
    // Where an offered session came from, for the protocol log.
    enum class Source { Fresh, Accepted, Control, None };
    struct Offer {
        TlsSession session; // a copy, for one handshake
        TlsSession kept;    // the pool's own, never handed to a handshake
        Source source = Source::None;
    };

    // A session the server gave; one that cannot be resumed is dropped.
    void keep(TlsSession session);
    // The session the next data connection offers: the newest never
    // offered, else the one the server accepted last, else control.
    Offer take(TlsSession control);
    // The server resumed the session of offer on a data connection.
    void accepted(const Offer& offer);
    // A new TLS session on the control connection: the old ones are gone.
    void clear();

    std::size_t fresh() const { return fresh_.size(); }

    // For the log: "a new ticket", "the last accepted session", ...
    static const char* sourceText(Source source);

private:
    static constexpr std::size_t kMaxSessions = 8;
    std::deque<TlsSession> fresh_; // newest last
    TlsSession accepted_;
};

} // namespace tarn
