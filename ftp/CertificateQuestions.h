#pragma once

// The question an FTP-over-TLS connection asks when the server's
// certificate fails verification, and the front end that answers it. As with
// SSH host keys, protocol code never talks to the user: the question leaves
// as a request and the answer comes back through the reply function, from
// any thread, at most once. With no front end registered nobody can answer,
// and the certificate is refused.

#include "net/SecureSocket.h"

#include <functional>
#include <string>

namespace tarn {

struct CertificateQuestion {
    std::string host;
    int port = 21;
    CertificateDetails certificate;
    // The question in words: the server, subject, issuer, validity, SHA-256
    // fingerprint and why the certificate could not be verified.
    std::string text;
};

// TrustOnce: connect this time. TrustAlways: also add the fingerprint to the
// profile's "connect.trusted_certificates". Refuse: the connect fails.
enum class CertificateAnswer { TrustOnce, TrustAlways, Refuse };

using CertificateReply = std::function<void(CertificateAnswer)>;
using CertificatePrompter = std::function<void(const CertificateQuestion&, CertificateReply)>;

// The process's front end for certificate questions; an empty function
// removes it. Thread-safe. The prompter is called on the connection's thread
// with the connection locked: it hands the question on and returns without
// waiting for the answer.
void setCertificatePrompter(CertificatePrompter prompter);
CertificatePrompter certificatePrompter();

std::string certificateQuestionText(const std::string& host, int port,
                                    const CertificateDetails& certificate);

// How long a connection waits for an answer before its connect fails.
inline constexpr int kCertificateAnswerTimeoutMs = 300000;

} // namespace tarn
