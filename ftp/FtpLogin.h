#pragma once

#include "ftp/FtpOperation.h"

namespace tarn {

// Login: AUTH TLS and the handshake when the profile asks for TLS, USER,
// PASS, ACCT, then FEAT, OPTS UTF8 ON when offered, and PWD (not on a
// relogin, which keeps the current directory).
class FtpLogin final : public FtpOperation {
public:
    using FtpOperation::FtpOperation;

    bool start() override;
    void onReply(const FtpReply& reply) override;
    void onControlSecured() override { sendUser(); }

private:
    enum class Step {
        AuthTls,
        TlsHandshake,
        User,
        Pass,
        Acct,
        Feat,
        OptsUtf8,
        Pwd,
    };
    static const char* stepName(Step s);
    void setStep(Step next);
    void sendUser();
    // After 230: FEAT, asked inside TLS when TLS is used (servers may offer
    // more to a client that logged in).
    void askFeatures();
    void afterFeatures();
    // Not logged in: the operation fails and the connection ends.
    void refuse(int code, const char* text);

    Step step = Step::User;
};

} // namespace tarn
