#pragma once

// One operation of an FTP connection, from its first command to its end:
// its own step (the command whose reply comes next), its own fields and one
// reply handler. The connection holds the running operation; it goes when
// the operation ends, and the next operation starts from a new object.
//
// Threads: every call is made under the connection's lock, which also
// guards the operation's fields.

#include "core/OperationCode.h"

#include <QLoggingCategory>

namespace tarn {

Q_DECLARE_LOGGING_CATEGORY(lcFtp)

class CFTPConnection;
class FtpDataOperation;
class FtpTransferOperation;
struct FtpReply;

class FtpOperation {
public:
    explicit FtpOperation(CFTPConnection& connection) : c(connection) {}
    virtual ~FtpOperation() = default;
    FtpOperation(const FtpOperation&) = delete;
    FtpOperation& operator=(const FtpOperation&) = delete;

    // Sends the first command; the operation may end here already. False
    // when that command could not be sent (the operation then failed).
    virtual bool start() = 0;
    // A reply to one of the operation's commands (replies owed to ended
    // operations never come here).
    virtual void onReply(const FtpReply& reply) = 0;
    // The control connection's TLS handshake is done.
    virtual void onControlSecured() {}
    // The last owed part is done and nothing failed: true when the operation
    // sent another command and goes on instead of ending.
    virtual bool goesOn() { return false; }
    // The operation that moves data on a data connection; none for others.
    virtual FtpDataOperation* asData() { return nullptr; }

protected:
    // Logs a change of step by name.
    static void logStep(const char* from, const char* to);

    CFTPConnection& c;
};

} // namespace tarn
