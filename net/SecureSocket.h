#pragma once

// The stream socket with TLS on top (OpenSSL 3). In explicit mode it stays a
// plain socket until the owner runs ClientHandshake; from a successful
// handshake on, Receive, Peek and Send go through the TLS session.

#include "net/Socket.h"

#include <functional>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace tarn {

// A TLS session another connection may resume; shared, freed with its last
// holder.
using TlsSession = std::shared_ptr<SSL_SESSION>;
// A client TLS context with its loaded trust store, shared by the sockets of
// one connection so that the store is read once, not at every handshake.
using TlsContext = std::shared_ptr<SSL_CTX>;

// Receives every new session the server gives a client socket (under TLS 1.3
// the tickets that arrive after the handshake).
using TlsSessionSink = std::function<void(TlsSession)>;

// A session in words for the protocol log: its TLS version and the first
// bytes of its identifier ("TLS 1.3 session 3f2a9c1e"); never its keys.
std::string describeTlsSession(const SSL_SESSION* session);

// Where key updates start: after this many bytes read or written (TLS 1.3
// only, and only on sockets that keep them on).
inline constexpr int kKeyUpdateThreshold = 999999;

// The SHA-256 fingerprint of a certificate: upper-case hex pairs joined by ':'.
std::string certificateFingerprint(X509* certificate);

// What a certificate says of itself, for a user asked whether to trust it.
struct CertificateDetails {
    std::string subject; // one-line distinguished names
    std::string issuer;
    std::string not_before; // "Jan  2 03:04:05 2026 GMT"
    std::string not_after;
    std::string fingerprint; // as certificateFingerprint
    std::string problem;     // why verification failed
};
CertificateDetails describeCertificate(X509* certificate);

class XSOCKET_impl_secured : public XSOCKET_impl {
public:
    XSOCKET_impl_secured(int handle, int flags, int tlsMode);
    ~XSOCKET_impl_secured() override;

    bool Connect(const sockaddr_in& addr) override;
    using XSOCKET_impl::Connect;
    Ref<XSOCKET> Accept(sockaddr_in* peer) override;
    bool ConnectTo(const NetAddress& addr) override;
    Ref<XSOCKET> AcceptFrom(NetAddress* peer) override;
    Ref<XSOCKET> Duplicate() override;
    bool SetOption(int option, const void* value, socklen_t length, int level) override;
    bool IsSecured() const override { return secured; }
    int Receive(void* buffer, int size, int counter, int flags, sockaddr_in* sender) override;
    int Peek(void* buffer, int size, sockaddr_in* sender) override;
    int Send(const void* data, int length, int counter, int flags,
             const sockaddr_in* receiver) override;
    bool ServerHandshake(const char* keyFile, const char* certificateFile) override;
    // BLOCKING: the caller puts the socket in blocking mode first. Verifies
    // the server's chain against the system's trusted authorities and its
    // name against the peer name; a certificate that fails is accepted only
    // when its fingerprint is one of the trusted fingerprints.
    bool ClientHandshake() override;
    // The same, driven step by step from socket readiness on a
    // non-blocking socket: Start sets the session up (false on failure),
    // then Continue runs until Done or Failed, and in between says what the
    // socket must become ready for.
    enum class HandshakeStep { Done, WantRead, WantWrite, Failed };
    bool StartClientHandshake();
    HandshakeStep ContinueHandshake();
    // With questions on, a certificate that fails verification and is not
    // trusted by fingerprint stops the handshake short of Done: Continue
    // answers Failed with CertificateInQuestion() true and the session kept.
    // The owner then calls TrustPeerCertificate (the socket is secured and
    // Continue answers Done) or RefusePeerCertificate (the handshake fails).
    void SetCertificateQuestions(bool on) { certificate_questions = on; }
    bool CertificateInQuestion() const { return in_question; }
    // The peer's certificate; empty fields before the handshake.
    CertificateDetails GetPeerCertificateDetails() const;
    void TrustPeerCertificate();
    void RefusePeerCertificate();
    // The client context to use (made on first use when none is given).
    void SetContext(TlsContext c) { shared_context = std::move(c); }
    TlsContext GetContext() {
        clientContext();
        return shared_context;
    }
    int BufferedBytes() override;
    XSOCKET_impl_secured* AsSecured() override { return this; }

    // Client settings, given before ClientHandshake.
    // The name (or IP address text) the certificate must carry.
    void SetPeerName(const std::string& name) { peer_name = name; }
    void SetTrustedFingerprints(std::vector<std::string> list) { trusted = std::move(list); }
    // A session of another connection to resume (data connections resume
    // their control connection's session).
    void SetResumeSession(TlsSession s) { resume_session = std::move(s); }
    void SetNewSessionSink(TlsSessionSink sink) { session_sink = std::move(sink); }
    // Key updates after kKeyUpdateThreshold bytes; on by default. A data
    // connection turns them off: a server that never reads its data
    // connection while it sends closes it with the update unread, and the
    // kernel then resets the connection under data still in flight.
    void SetKeyUpdates(bool on) { key_updates_on = on; }
    // For a reader that calls Receive until it would block (a download's
    // Read), never one driven by readiness events: records read ahead from
    // the socket leave it without readiness. Given before the handshake,
    // bufferBytes sizes OpenSSL's read buffer; StartBulkReads (after the
    // handshake) then lets OpenSSL read ahead into it, and a Receive hands
    // out as many records as it holds and the buffer takes: fewer system
    // calls and fewer, larger blocks for the reader.
    void SetBulkReadBuffer(int bufferBytes) { bulk_buffer = bufferBytes; }
    void StartBulkReads();
    // Sends the TLS close (close_notify), waiting up to ms for room to send
    // it; never waits for the peer's. BLOCKING up to ms.
    void CloseNotify(int ms);
    // Reads TLS records that carry no data (session tickets) without
    // blocking, so that their sessions reach the sink. Data read on the way
    // is dropped: call it only when no data is expected.
    void ProcessPendingRecords();

    // The current session, to be resumed by another socket; none before the
    // handshake. Under TLS 1.3 it is the one from the server's latest ticket.
    TlsSession GetSession() const;
    bool SessionReused() const;
    // The reason of the last failed handshake.
    const std::string& GetTlsErrorText() const { return tls_error; }
    // The server certificate's fingerprint, also after a refused certificate.
    const std::string& GetPeerFingerprint() const { return peer_fingerprint; }
    // How many TLS 1.3 key updates the byte threshold asked for.
    int KeyUpdatesRequested() const { return key_updates; }
    const std::string& GetCertificateFile() const { return certificate_file; }
    const std::string& GetKeyFile() const { return key_file; }
    const std::string& GetCipherList() const { return cipher_list; }

private:
    static int onNewSession(SSL* ssl, SSL_SESSION* session);
    SSL_CTX* clientContext();
    void freeTls();
    void failHandshake(const std::string& text);
    // Adds n to the byte count; past the threshold a TLS 1.3 session asks
    // for new keys (TLS 1.2 has no safe way: renegotiation is refused by
    // today's servers) and the count starts again.
    void countForKeyUpdate(int n);
    // Maps the result of an SSL call to the socket's error and return value.
    int tlsResult(int n);

    bool secured = false;
    std::string certificate_file = "cert.pem";
    std::string key_file = "key.pem";
    std::string cipher_list;
    SSL_CTX* context = nullptr; // a server's own context
    TlsContext shared_context;  // the client's
    SSL* session = nullptr;
    X509* peer_certificate = nullptr;
    int bytes_since_renegotiation = 0;

    std::string peer_name;
    std::vector<std::string> trusted;
    TlsSession resume_session;
    TlsSessionSink session_sink;
    std::string tls_error;
    std::string peer_fingerprint;
    std::string verify_problem;
    bool certificate_questions = false;
    bool in_question = false;
    int key_updates = 0;
    bool key_updates_on = true;
    bool secured_closed = false; // close_notify sent
    int bulk_buffer = 0;         // OpenSSL's read buffer, 0: its default
    bool bulk_reads = false;
    // The end or failure a bulk Receive met after it had data: the next
    // Receive reports it (with its error) without reading.
    bool deferred_end = false;
    int deferred_result = 0;
    int deferred_error = 0;
};

} // namespace tarn
