/*
 * Puts a TLS session over the plain stream socket and falls back to the base class wherever the
 * socket is not secured. A client goes through StartClientHandshake and repeated ContinueHandshake
 * calls, which verify the certificate and then set secured, stop for the owner's decision, or tear
 * the session down through failHandshake. From then on Receive, Peek and Send run on the session,
 * and tlsResult turns OpenSSL's outcomes into return values and last_error. OpenSSL's error queue
 * belongs to the thread and SSL_get_error reads it, so it is cleared before the SSL calls whose
 * result is examined.
 */
#include "net/SecureSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace tarn {

namespace {

// Takes errors oldest first until the queue is empty, because an entry left behind would make
// SSL_get_error misjudge a later call on this thread. An empty queue still yields a text.
std::string tlsErrorQueueText() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        if (!text.empty())
            continue; // keep the first reason, drain the rest
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof(buffer));
        // Null when OpenSSL has no text for the code; the formatted code in buffer is used then.
        const char* reason = ERR_reason_error_string(e);
        text = reason ? reason : buffer;
    }
    return text.empty() ? "TLS handshake failed" : text;
}

bool isIpAddress(const std::string& name) {
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, name.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

// The SSL ex_data slot that points back at the socket.
int socketIndex() {
    // Allocated once, on first use; setting and reading must use the same slot, or onNewSession
    // would not find its socket.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

} // namespace

// ContinueHandshake compares this text character for character with the trusted list, so a change
// of case or separator would stop trusted entries from matching. SHA-256 gives 32 bytes, hence 64
// digits and 31 colons, 95 characters. A null certificate or a failed digest gives an empty
// string.
std::string certificateFingerprint(X509* certificate) {
    if (!certificate)
        return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(certificate, EVP_sha256(), md, &len) != 1)
        return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        if (i)
            out += ':';
        // High half first: the byte 0x3A gives 3 and then 10, written "3A".
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 0xF];
    }
    return out;
}

namespace {

std::string nameText(const X509_NAME* name) {
    if (!name)
        return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    // Taking ESC_MSB out of the one-line flags leaves non-ASCII letters readable instead of
    // turning them into backslash escapes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, which has no terminator: the length is needed,
    // and the copy must be made before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(bio);
    return out;
}

std::string timeText(const ASN1_TIME* time) {
    if (!time)
        return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    ASN1_TIME_print(bio, time);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n > 0 ? static_cast<std::size_t>(n) : 0);
    BIO_free(bio);
    return out;
}

} // namespace

// Leaves problem empty, since a certificate alone does not tell why it failed;
// GetPeerCertificateDetails adds that. A null certificate gives empty fields throughout.
CertificateDetails describeCertificate(X509* certificate) {
    CertificateDetails d;
    if (!certificate)
        return d;
    d.subject = nameText(X509_get_subject_name(certificate));
    d.issuer = nameText(X509_get_issuer_name(certificate));
    d.not_before = timeText(X509_get0_notBefore(certificate));
    d.not_after = timeText(X509_get0_notAfter(certificate));
    d.fingerprint = certificateFingerprint(certificate);
    return d;
}

XSOCKET_impl_secured::XSOCKET_impl_secured(int h, int f, int tlsMode)
    : XSOCKET_impl(h, f, tlsMode) {}

XSOCKET_impl_secured::~XSOCKET_impl_secured() {
    // Skipped when CloseNotify has already tried to send the close, and for a session whose
    // handshake did not end in secured.
    if (secured && session && valid() && !secured_closed)
        SSL_shutdown(session); // best effort close_notify; never waits for the peer's
    freeTls();
}

// Can run repeatedly: the pointers are nulled, so the destructor after a failed handshake frees
// nothing twice. The settings, tls_error and peer_fingerprint stay, which lets the owner read them
// after a failure.
void XSOCKET_impl_secured::freeTls() {
    if (session)
        SSL_free(session);
    if (context)
        SSL_CTX_free(context); // a server context; the client's is shared
    if (peer_certificate)
        X509_free(peer_certificate);
    session = nullptr;
    context = nullptr;
    peer_certificate = nullptr;
    secured = false;
    in_question = false;
}

// Outside explicit mode, true means that both the connection and the handshake succeeded. In
// explicit mode the socket comes back plain and the owner starts TLS later.
bool XSOCKET_impl_secured::Connect(const sockaddr_in& addr) {
    if (!XSOCKET_impl::Connect(addr))
        return false;
    if (tls_mode & kTlsExplicit)
        return true;
    return ClientHandshake();
}

Ref<XSOCKET> XSOCKET_impl_secured::Accept(sockaddr_in* peer) {
    Ref<XSOCKET> s = XSOCKET_impl::Accept(peer);
    if (!s || (tls_mode & kTlsExplicit))
        return s;
    // The listener's own key and certificate paths are used for the accepted connection.
    s->ServerHandshake(key_file.c_str(), certificate_file.c_str());
    return s;
}

bool XSOCKET_impl_secured::ConnectTo(const NetAddress& addr) {
    if (!XSOCKET_impl::ConnectTo(addr))
        return false;
    if (tls_mode & kTlsExplicit)
        return true;
    return ClientHandshake();
}

Ref<XSOCKET> XSOCKET_impl_secured::AcceptFrom(NetAddress* peer) {
    Ref<XSOCKET> s = XSOCKET_impl::AcceptFrom(peer);
    if (!s || (tls_mode & kTlsExplicit))
        return s;
    s->ServerHandshake(key_file.c_str(), certificate_file.c_str());
    return s;
}

Ref<XSOCKET> XSOCKET_impl_secured::Duplicate() {
    if (!valid())
        return nullptr;
    // A new descriptor for the same connection, closed on exec; the two handles are closed
    // independently.
    const int h = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (!record(h >= 0))
        return nullptr;
    auto s = makeRef<XSOCKET_impl_secured>(h, flags, tls_mode);
    copyStateTo(*s);
    // An OpenSSL session cannot be shared by two handles; the copy starts
    // plain with the same settings.
    s->certificate_file = certificate_file;
    s->key_file = key_file;
    s->cipher_list = cipher_list;
    s->peer_name = peer_name;
    s->trusted = trusted;
    // Lets a handshake on the copy try to resume this session; null when there is none, and then a
    // full handshake follows.
    s->resume_session = GetSession();
    // Sharing the context spares the copy a second read of the trust store.
    s->shared_context = shared_context;
    return s;
}

bool XSOCKET_impl_secured::SetOption(int option, const void* value, socklen_t length, int level) {
    auto text = [&] {
        // The value is read up to its terminating zero and length is not consulted, so callers
        // must pass a C string. Null gives an empty text, and anything over 255 bytes is cut.
        std::string t = value ? static_cast<const char*>(value) : "";
        if (t.size() > 255)
            t.resize(255);
        return t;
    };
    switch (option) {
    case kOptionKeyFile:
        key_file = text();
        return true;
    case kOptionCertificateFile:
        certificate_file = text();
        return true;
    // Only stored here; ServerHandshake applies it when it builds its context.
    case kOptionCipherList:
        cipher_list = text();
        return true;
    default:
        return XSOCKET_impl::SetOption(option, value, length, level);
    }
}

// Must directly follow the SSL call that gave n, with no other OpenSSL call between, as
// SSL_get_error looks at the state that call left. Returns the byte count, 0 for the peer's
// orderly TLS close, or -1 with last_error set.
int XSOCKET_impl_secured::tlsResult(int n) {
    if (n > 0) {
        last_error = 0;
        return n;
    }
    const int e = SSL_get_error(session, n);
    switch (e) {
    case SSL_ERROR_ZERO_RETURN:
        last_error = 0;
        return 0;
    // Either direction can be wanted by a read or a write, since TLS has its own messages to
    // exchange; callers see both as an ordinary would-block.
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        last_error = EWOULDBLOCK;
        return -1;
    case SSL_ERROR_SYSCALL:
        // With errno at 0 there would be no error to report beside the -1, so a reset stands in
        // for it.
        last_error = errno != 0 ? errno : ECONNRESET;
        ERR_clear_error();
        return -1;
    default:
        last_error = EPROTO;
        tls_error = tlsErrorQueueText();
        return -1;
    }
}

void XSOCKET_impl_secured::countForKeyUpdate(int n) {
    if (n <= 0 || !key_updates_on)
        return;
    // The count is at most 999999 on entry and at most 999999 is added, so the sum stays within
    // 1999998 and cannot overflow. A count of exactly 999999 does not trigger; one more byte does.
    bytes_since_renegotiation += std::min(n, kKeyUpdateThreshold);
    if (bytes_since_renegotiation <= kKeyUpdateThreshold)
        return;
    bytes_since_renegotiation = 0;
    // NOT_REQUESTED renews only this side's sending keys and does not ask the peer to renew its
    // own. The new keys come into use with a later write.
    if (SSL_version(session) == TLS1_3_VERSION &&
        SSL_key_update(session, SSL_KEY_UPDATE_NOT_REQUESTED) == 1)
        ++key_updates;
}

// Once secured, one call is one SSL_read, or in bulk mode as many as fill the buffer. Data already
// gathered is returned before any end or error met behind it.
int XSOCKET_impl_secured::Receive(void* buffer, int size, int counter, int flags_,
                                  sockaddr_in* sender) {
    if (!secured)
        return XSOCKET_impl::Receive(buffer, size, counter, flags_, sender);
    if (!valid() || size < 0)
        return -1;
    // Reported once, without touching the session. If a bulk read got 3000 bytes and then the
    // peer's close, that call returned 3000 and this one returns 0.
    if (deferred_end) {
        deferred_end = false;
        last_error = deferred_error;
        return deferred_result;
    }
    ERR_clear_error();
    int n = tlsResult(SSL_read(session, buffer, size));
    if (bulk_reads && n > 0) {
        // One record per SSL_read: the rest of what was read ahead goes out
        // in this call too, until the socket has no more for now.
        while (n < size) {
            ERR_clear_error();
            const int more = SSL_read(session, static_cast<char*>(buffer) + n, size - n);
            if (more > 0) {
                n += more;
                continue;
            }
            const int e = SSL_get_error(session, more);
            // Wanting more input just means the socket is drained for now. Any other outcome has
            // to be kept, because this call returns its n bytes and could not report it as well.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                deferred_result = tlsResult(more);
                deferred_error = last_error;
                deferred_end = true;
            }
            break;
        }
        // Clears what tlsResult may have stored for the deferred end; this call succeeded.
        last_error = 0;
    }
    countReceived(counter, n);
    countForKeyUpdate(n); // the bytes that came, not the room offered
    return n;
}

void XSOCKET_impl_secured::StartBulkReads() {
    if (!session)
        return;
    SSL_set_read_ahead(session, 1);
    bulk_reads = true;
}

// The bytes stay in the session for the next Receive, so they are not counted here; counting them
// would count them twice.
int XSOCKET_impl_secured::Peek(void* buffer, int size, sockaddr_in* sender) {
    if (!secured)
        return XSOCKET_impl::Peek(buffer, size, sender);
    if (!valid() || size < 0)
        return -1;
    ERR_clear_error();
    return tlsResult(SSL_peek(session, buffer, size));
}

int XSOCKET_impl_secured::Send(const void* data, int length, int counter, int flags_,
                               const sockaddr_in* receiver) {
    if (!secured)
        return XSOCKET_impl::Send(data, length, counter, flags_, receiver);
    if (!valid() || !data)
        return -1;
    // A length of -1 means a zero-terminated string; other negative values become 0 and send
    // nothing.
    const int len = length == -1 ? static_cast<int>(std::strlen(static_cast<const char*>(data)))
                                 : std::max(length, 0);
    // Returns before SSL_write, whose result for an empty write tlsResult would take for a failure
    // or a close.
    if (len == 0)
        return 0;
    ERR_clear_error();
    // Partial writes are not switched on, so a success covers all len bytes. After a would-block
    // the caller must offer the same data again.
    const int n = tlsResult(SSL_write(session, data, len));
    countSent(counter, n);
    countForKeyUpdate(n);
    return n;
}

// Decrypted bytes waiting inside OpenSSL do not make the socket readable, so a caller that waits
// for readiness has to ask here first.
int XSOCKET_impl_secured::BufferedBytes() {
    return secured && session ? SSL_pending(session) : 0;
}

// A last_error set by the caller beforehand is kept; EPROTO fills in only when it is 0. The
// session is gone afterwards, so anything to be sent on it must go first.
void XSOCKET_impl_secured::failHandshake(const std::string& text) {
    tls_error = text;
    freeTls();
    if (last_error == 0)
        last_error = EPROTO;
}

bool XSOCKET_impl_secured::ServerHandshake(const char* keyFile, const char* certificateFile) {
    if (!keyFile || !*keyFile || !certificateFile || !*certificateFile)
        return false;
    if (!valid())
        return false;
    key_file = keyFile;
    certificate_file = certificateFile;
    freeTls();
    ERR_clear_error();
    context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        failHandshake(tlsErrorQueueText());
        return false;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // An empty cipher list keeps OpenSSL's defaults. The list governs TLS 1.2 suites; those of TLS
    // 1.3 have a separate setting.
    if (SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, certificate_file.c_str()) != 1 ||
        (!cipher_list.empty() && SSL_CTX_set_cipher_list(context, cipher_list.c_str()) != 1)) {
        failHandshake(tlsErrorQueueText());
        return false;
    }
    session = SSL_new(context);
    if (!session || SSL_set_fd(session, handle) != 1) {
        failHandshake(tlsErrorQueueText());
        return false;
    }
    SSL_set_accept_state(session);
    // Called once with no retry, so the socket should be blocking: a would-block result counts as
    // a failed handshake here.
    if (SSL_accept(session) != 1) {
        last_error = errno;
        failHandshake(tlsErrorQueueText());
        return false;
    }
    secured = true;
    last_error = 0;
    peer_certificate = SSL_get1_peer_certificate(session);
    if (peer_certificate) {
        char issuer[256];
        X509_NAME_oneline(X509_get_issuer_name(peer_certificate), issuer, sizeof(issuer));
        std::printf("Certificate issuer: %s\n", issuer);
    }
    return true;
}

// On a blocking socket the first Continue normally settles it. With certificate questions on,
// false can also mean that a decision is pending, with the session still alive.
bool XSOCKET_impl_secured::ClientHandshake() {
    if (!StartClientHandshake())
        return false;
    for (;;) {
        const HandshakeStep step = ContinueHandshake();
        switch (step) {
        case HandshakeStep::Done:
            return true;
        case HandshakeStep::Failed:
            return false;
        case HandshakeStep::WantRead:
        case HandshakeStep::WantWrite: {
            // Only a non-blocking socket gets here.
            int mask = step == HandshakeStep::WantRead ? waitmask::kRead : waitmask::kWrite;
            if (!Wait(mask, -1)) {
                failHandshake("the wait for the server failed");
                return false;
            }
            break;
        }
        }
    }
}

SSL_CTX* XSOCKET_impl_secured::clientContext() {
    if (shared_context)
        return shared_context.get();
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c)
        return nullptr;
    // TLS 1.2 and 1.3, as OpenSSL 3 offers them; nothing older.
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // The system's authorities; SSL_CERT_FILE and SSL_CERT_DIR are honoured.
    SSL_CTX_set_default_verify_paths(c);
    // The chain is checked by OpenSSL; the decision is taken after the
    // handshake so that a certificate the user trusts by fingerprint passes.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // New sessions are not stored in the context; they reach the owner only through the callback,
    // which passes them to the sink.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, &XSOCKET_impl_secured::onNewSession);
    // Senders keep unsent bytes in buffers that may move between retries.
    SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The shared pointer owns the context from here on; the raw pointer returned is only borrowed.
    // SSL_new takes a reference of its own.
    shared_context = TlsContext(c, SSL_CTX_free);
    return c;
}

bool XSOCKET_impl_secured::StartClientHandshake() {
    if (!valid())
        return false;
    // Drops any earlier session first, so a handshake can be started anew on the same socket.
    freeTls();
    tls_error.clear();
    peer_fingerprint.clear();
    ERR_clear_error();
    SSL_CTX* c = clientContext();
    if (!c) {
        failHandshake(tlsErrorQueueText());
        return false;
    }
    session = SSL_new(c);
    if (!session || SSL_set_fd(session, handle) != 1) {
        failHandshake(tlsErrorQueueText());
        return false;
    }
    // onNewSession gets only the SSL pointer and finds this socket through the slot, even when
    // several sockets share one context.
    SSL_set_ex_data(session, socketIndex(), this);
    if (bulk_buffer > 0)
        SSL_set_default_read_buffer_len(session, static_cast<std::size_t>(bulk_buffer));
    if (!peer_name.empty()) {
        // An address is checked against the certificate's IP entries and not sent as a server
        // name, because that TLS extension carries host names only. Both checks become part of
        // OpenSSL's verification, so a mismatch shows in SSL_get_verify_result.
        if (isIpAddress(peer_name)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), peer_name.c_str());
        } else {
            SSL_set_tlsext_host_name(session, peer_name.c_str());
            SSL_set1_host(session, peer_name.c_str());
        }
    }
    // An offer only: the server may decline and do a full handshake, which SessionReused tells.
    // OpenSSL takes its own reference, so resume_session remains usable.
    if (resume_session)
        SSL_set_session(session, resume_session.get());
    SSL_set_connect_state(session);
    return true;
}

// Call again once the socket is ready for what the last step wanted. After Done it keeps answering
// Done without touching the session.
XSOCKET_impl_secured::HandshakeStep XSOCKET_impl_secured::ContinueHandshake() {
    if (!session || !valid())
        return HandshakeStep::Failed;
    if (secured)
        return HandshakeStep::Done;
    if (in_question)
        return HandshakeStep::Failed; // until the owner trusts or refuses
    ERR_clear_error();
    // Keeps an old errno from being reported below; if it is still 0 on failure, failHandshake
    // puts EPROTO.
    errno = 0;
    const int r = SSL_do_handshake(session);
    if (r != 1) {
        switch (SSL_get_error(session, r)) {
        case SSL_ERROR_WANT_READ:
            return HandshakeStep::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return HandshakeStep::WantWrite;
        default:
            last_error = errno;
            failHandshake(tlsErrorQueueText());
            return HandshakeStep::Failed;
        }
    }
    peer_certificate = SSL_get1_peer_certificate(session);
    peer_fingerprint = certificateFingerprint(peer_certificate);
    // The verify callback lets the handshake finish whatever it finds, so the verdict must be read
    // here, before secured is set.
    const long verify = SSL_get_verify_result(session);
    bool accepted = peer_certificate && verify == X509_V_OK;
    // A matching fingerprint overrides any verification problem, whether of chain, date or name.
    if (!accepted && peer_certificate)
        accepted = std::find(trusted.begin(), trusted.end(), peer_fingerprint) != trusted.end();
    if (!accepted) {
        const std::string reason =
            peer_certificate ? X509_verify_cert_error_string(verify) : "no server certificate";
        if (certificate_questions && peer_certificate) {
            in_question = true;
            verify_problem = reason;
            tls_error = "certificate verify failed: " + reason;
            return HandshakeStep::Failed;
        }
        // Tells the server while the session still exists; failHandshake frees it.
        SSL_shutdown(session);
        last_error = EPROTO;
        failHandshake("certificate verify failed: " + reason);
        return HandshakeStep::Failed;
    }
    secured = true;
    last_error = 0;
    return HandshakeStep::Done;
}

CertificateDetails XSOCKET_impl_secured::GetPeerCertificateDetails() const {
    CertificateDetails d = describeCertificate(peer_certificate);
    if (in_question)
        d.problem = verify_problem;
    return d;
}

// The TLS handshake itself is already complete, so setting secured is enough. The fingerprint is
// not added to the trusted list: a new handshake would raise the question again.
void XSOCKET_impl_secured::TrustPeerCertificate() {
    if (!in_question)
        return;
    in_question = false;
    tls_error.clear();
    secured = true;
    last_error = 0;
}

// Ends like a refusal without questions: close sent, EPROTO set, the verification text kept,
// session and certificate freed.
void XSOCKET_impl_secured::RefusePeerCertificate() {
    if (!in_question)
        return;
    in_question = false;
    const std::string text = tls_error;
    SSL_shutdown(session);
    last_error = EPROTO;
    failHandshake(text);
}

int XSOCKET_impl_secured::onNewSession(SSL* ssl, SSL_SESSION* s) {
    auto* self = static_cast<XSOCKET_impl_secured*>(SSL_get_ex_data(ssl, socketIndex()));
    if (!self || !self->session_sink)
        return 0; // not kept: OpenSSL frees it
    // Runs inside whichever OpenSSL call processed the ticket, such as SSL_read in Receive, so the
    // sink is entered in the middle of that call.
    self->session_sink(TlsSession(s, SSL_SESSION_free));
    return 1; // the sink holds the reference now
}

void XSOCKET_impl_secured::CloseNotify(int ms) {
    if (!secured || !session || !valid() || secured_closed)
        return;
    // Set before the attempt, so that neither a second call nor the destructor sends the close
    // again.
    secured_closed = true;
    static constexpr int kStepMs = 100;
    // With ms at 250 the waits are 100, 100 and 50; left is then -50, and one last attempt ends
    // the loop. With 0 there is a single attempt and no wait.
    for (int left = ms;; left -= kStepMs) {
        ERR_clear_error();
        const int r = SSL_shutdown(session);
        // SSL_shutdown returns 0 when the close is sent and the peer's has not come, which is all
        // that is wanted here.
        if (r >= 0 || SSL_get_error(session, r) != SSL_ERROR_WANT_WRITE || left <= 0)
            break; // sent (or no way to send it)
        int mask = waitmask::kWrite;
        if (!Wait(mask, std::min(left, kStepMs)))
            break;
    }
    ERR_clear_error();
}

void XSOCKET_impl_secured::ProcessPendingRecords() {
    if (!secured || !session || !valid())
        return;
    const bool wasBlocking = (flags & sockflag::kBlocking) != 0;
    // On a blocking socket SSL_read would process the tickets and then wait for data that is not
    // expected.
    if (wasBlocking)
        SetBlocking(false);
    char scratch[256];
    // Limits the work to 8 reads of 256 bytes, at most 2048 bytes dropped. Usually the first read
    // takes in the tickets, finds no data and ends the loop.
    for (int round = 0; round < 8; ++round) {
        ERR_clear_error();
        if (SSL_read(session, scratch, sizeof(scratch)) <= 0)
            break;
    }
    ERR_clear_error();
    if (wasBlocking)
        SetBlocking(true);
}

std::string describeTlsSession(const SSL_SESSION* s) {
    if (!s)
        return "no TLS session";
    std::string text;
    switch (SSL_SESSION_get_protocol_version(s)) {
    case TLS1_3_VERSION:
        text = "TLS 1.3 session ";
        break;
    case TLS1_2_VERSION:
        text = "TLS 1.2 session ";
        break;
    default:
        text = "TLS session ";
        break;
    }
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    // At most four bytes, eight digits, are shown; a shorter identifier gives fewer.
    for (unsigned int i = 0; i < std::min(length, 4u); ++i) {
        text += kHex[id[i] >> 4];
        text += kHex[id[i] & 0xF];
    }
    if (length == 0)
        text += "without an identifier";
    return text;
}

TlsSession XSOCKET_impl_secured::GetSession() const {
    if (!session)
        return nullptr;
    // get1 adds a reference, which the shared pointer's deleter gives back, so the result can
    // outlive this socket.
    SSL_SESSION* s = SSL_get1_session(session);
    if (!s)
        return nullptr;
    return TlsSession(s, SSL_SESSION_free);
}

bool XSOCKET_impl_secured::SessionReused() const {
    return session && SSL_session_reused(session) == 1;
}

} // namespace tarn
