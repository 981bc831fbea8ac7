#pragma once

#include "ftp/FtpOperation.h"

namespace tarn {

// Connect: once the control connection is up, waits for the server's
// greeting (through a proxy that takes OPEN, for its answer too). It has one
// step: the socket, the tunnel and the TLS handshake of implicit TLS, which
// come before any reply, are the connection's.
class FtpConnectOperation final : public FtpOperation {
public:
    // greetings: the 2xx replies owed before the connect completes.
    FtpConnectOperation(CFTPConnection& connection, int greetings);

    bool start() override { return true; }
    void onReply(const FtpReply& reply) override;

private:
    int greetings_expected;
};

} // namespace tarn
