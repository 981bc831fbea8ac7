/*
 * Waits for the greetings owed after the control connection is up: a preliminary reply changes
 * nothing, each 2xx lowers the count, and the last one marks the link connected and completes the
 * operation.
 */
#include "ftp/FtpConnectOperation.h"

#include "ftp/FtpConnection.h"

namespace tarn {

FtpConnectOperation::FtpConnectOperation(CFTPConnection& connection, int greetings)
    : FtpOperation(connection), greetings_expected(greetings) {}

void FtpConnectOperation::onReply(const FtpReply& reply) {
    switch (reply.kind()) {
    case 1:
        return; // "120 ready in n minutes": the greeting follows
    case 2:
        if (--greetings_expected > 0)
            return;
        c.link_state = LinkState::Connected;
        c.complete();
        return;
    default:
        // Fails before disconnecting, because Disconnect would abort a running operation and
        // report a cancel instead of the server's reply.
        c.fail(reply.code, replyEventText(reply));
        c.Disconnect();
        return;
    }
}

} // namespace tarn
