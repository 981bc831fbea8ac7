/*
 * Runs a single FTP command as a complete operation: start sends it, and the first reply handed
 * over ends it. Kinds below 3 complete it; 3 and above fail it, since there is no further step
 * that could answer a request for more.
 */
#include "ftp/FtpCommandOperation.h"

#include "ftp/FtpConnection.h"

#include <utility>

namespace tarn {

FtpCommandOperation::FtpCommandOperation(CFTPConnection& connection, std::string verb,
                                         std::string argument)
    : FtpOperation(connection), verb_(std::move(verb)), argument_(std::move(argument)) {}

bool FtpCommandOperation::start() {
    return c.sendCommand(verb_, argument_);
}

void FtpCommandOperation::onReply(const FtpReply& reply) {
    if (reply.kind() >= 3)
        c.fail(reply.code, replyEventText(reply));
    else
        c.complete();
}

} // namespace tarn
