/*
 * Carries one download or upload through its control commands: TYPE unless that type is already
 * set, REST when resuming, then RETR or STOR. Each step sends one command and returns; the handler
 * of its reply takes the next step. A download's size comes from SIZE or, failing that, from the
 * 1xx reply. That reply and the data connection can become ready in either order, so the handlers
 * of both end in announceIfReady(), which raises the transfer-begun event once.
 */
#include "ftp/FtpTransferOperation.h"

#include "config/TransferModes.h"
#include "ftp/FtpConnection.h"

#include <string>
#include <utility>

namespace tarn {

namespace {

// "213 1234": the size, or -1.
std::int64_t parseSizeReply(const FtpReply& reply) {
    if (reply.code != 213 || reply.text.size() < 5)
        return -1;
    std::int64_t value = 0;
    std::size_t at = 4;
    std::size_t digits = 0;
    while (at < reply.text.size() && reply.text[at] >= '0' && reply.text[at] <= '9') {
        // Eighteen digits always fit in 64 bits; a nineteenth might not, so such a reply counts as
        // giving no size.
        if (++digits > 18)
            return -1;
        value = value * 10 + (reply.text[at] - '0');
        ++at;
    }
    return digits == 0 ? -1 : value;
}

// The size servers put in the 1xx reply to RETR: "... (1234 bytes)"; -1
// when the text has none.
std::int64_t sizeInPreliminaryReply(const std::string& text) {
    // In "150 Opening a.txt (1234 bytes)" the walk back from " bytes)" stops at the '(' and yields
    // 1234. Without the bracket or a digit there is no size.
    const std::size_t end = text.rfind(" bytes)");
    if (end == std::string::npos)
        return -1;
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9')
        --begin;
    if (begin == end || begin == 0 || text[begin - 1] != '(' || end - begin > 18)
        return -1;
    return std::stoll(text.substr(begin, end - begin));
}

} // namespace

FtpTransferOperation::FtpTransferOperation(CFTPConnection& connection, OperationCode code,
                                           std::string path, std::int64_t offset)
    : FtpDataOperation(connection, code, std::move(path)), restart_offset(offset),
      resume(offset != 0) {}

bool FtpTransferOperation::start() {
    if (!begin())
        return true;
    // Binary or Text; Automatic picks it from the file's extension.
    const TransferMode wanted = transferModeForFile(c, path);
    if (c.control_state.current_type == wanted) {
        continueAfterType();
        return true;
    }
    wanted_type = wanted;
    setStep(Step::Type);
    (void)c.sendCommand("TYPE", transferTypeArgument(wanted));
    return true;
}

bool FtpTransferOperation::asksSize() const {
    return code() == OperationCode::Download && c.control_state.features.size &&
           c.control_state.current_type == TransferMode::Binary;
}

void FtpTransferOperation::onSizeReply(const FtpReply& reply) {
    expected_size = parseSizeReply(reply);
    // A refused SIZE leaves -1 here, so the 1xx reply may still supply a size.
    size_asked = expected_size >= 0;
}

bool FtpTransferOperation::sizeBindsData() const {
    // Resuming at 1000 in a file of 5000 bytes, a 1xx reply may say 4000, so that number alone
    // must not decide where the data ends.
    return code() == OperationCode::Download &&
           c.control_state.current_type == TransferMode::Binary && expected_size >= 0 &&
           (size_asked || restart_offset == 0);
}

void FtpTransferOperation::sendTransferCommand() {
    if (resume) {
        // Cleared before sending, so that REST goes out once per transfer.
        resume = false;
        setStep(Step::Rest);
        (void)c.sendCommand("REST", std::to_string(restart_offset));
        return;
    }
    sendRetrOrStor();
}

void FtpTransferOperation::sendRetrOrStor() {
    setStep(Step::Transfer);
    (void)c.sendCommand(code() == OperationCode::Download ? "RETR" : "STOR", path);
}

bool FtpTransferOperation::onOwnStepReply(const FtpReply& reply) {
    // False leaves the reply unhandled here, as for a REST the server refuses; RETR or STOR is
    // then not sent from here.
    if (step != Step::Rest || (reply.code != 350 && reply.code != 200))
        return false;
    sendRetrOrStor();
    return true;
}

void FtpTransferOperation::onTransferStarted(const FtpReply& reply) {
    if (code() == OperationCode::Download && c.control_state.current_type == TransferMode::Binary &&
        expected_size < 0)
        expected_size = sizeInPreliminaryReply(reply.text);
    if (dataOpenDue())
        c.finishDataOpen();
    else if (!c.channel.ready() && !c.channel.hasSocket())
        c.fail(0, ftptext::kConnectionFailed); // the data connection is already gone
    announceIfReady();
}

void FtpTransferOperation::onDataReady() {
    c.channel.handToTransfer(code() == OperationCode::Download);
    announceIfReady();
}

void FtpTransferOperation::onDataEnded() {
    c.channel.forgetSocket();
}

void FtpTransferOperation::announceIfReady() {
    if (begun_announced || !transfer_started || !c.channel.ready())
        return;
    begun_announced = true;
    c.NotifyTransferBegun(code(), path);
}

} // namespace tarn
