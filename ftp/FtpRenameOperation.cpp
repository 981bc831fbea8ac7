/*
 * Renames in two linked commands, sending the new path only once the server has accepted the old
 * one. Only 250 to RNTO completes the operation; any other final outcome reaches the single fail()
 * at the end, with that reply's code and text.
 */
#include "ftp/FtpRenameOperation.h"

#include "ftp/FtpConnection.h"

#include <utility>

namespace tarn {

FtpRenameOperation::FtpRenameOperation(CFTPConnection& connection, std::string from, std::string to)
    : FtpOperation(connection), from_(std::move(from)), to_(std::move(to)) {}

const char* FtpRenameOperation::stepName(Step s) {
    return s == Step::Rnfr ? "RNFR" : "RNTO";
}

void FtpRenameOperation::setStep(Step next) {
    if (next == step)
        return;
    logStep(stepName(step), stepName(next));
    step = next;
}

bool FtpRenameOperation::start() {
    // No setStep() is needed, as step already starts at Rnfr.
    return c.sendCommand("RNFR", from_);
}

void FtpRenameOperation::onReply(const FtpReply& reply) {
    switch (step) {
    case Step::Rnfr:
        if (reply.code == 350) {
            setStep(Step::Rnto);
            (void)c.sendCommand("RNTO", to_);
            return;
        }
        break;
    case Step::Rnto:
        if (reply.code == 250) {
            c.complete();
            return;
        }
        break;
    }
    c.fail(reply.code, replyEventText(reply));
}

} // namespace tarn
