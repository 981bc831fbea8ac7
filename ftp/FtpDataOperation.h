#pragma once

#include "core/Connection.h"
#include "ftp/FtpOperation.h"

#include <string>

namespace tarn {

class FtpTransferOperation;

// What a listing and a transfer share: the commands that prepare and open
// the data connection (TYPE, SIZE, PBSZ and PROT, PASV or EPSV, PORT or
// EPRT), the command that moves the data, and the 1xx reply that says the
// server is going to. The data connection's socket and its events are the
// connection's; it tells the operation when the data connection is ready
// and when it ended.
class FtpDataOperation : public FtpOperation {
public:
    // path: the file moved, or the directory listed.
    FtpDataOperation(CFTPConnection& connection, OperationCode code, std::string path);

    FtpDataOperation* asData() override { return this; }
    virtual FtpTransferOperation* asTransfer() { return nullptr; }
    OperationCode code() const { return code_; }

    // The one reply handler: one switch on the step.
    void onReply(const FtpReply& reply) final;
    // Over TLS the server starts its handshake only once it has said it will
    // transfer (the 1xx reply); a client that started earlier would wait for
    // nothing when the command is refused.
    bool dataOpenDue() const;
    // The data connection is open (and secured): it is handed over.
    virtual void onDataReady() = 0;
    // The data connection ended in order (its reader saw the end); the
    // operation completes after this.
    virtual void onDataEnded() = 0;

protected:
    enum class Step {
        Begin,
        Type,
        Size,
        Pbsz,
        Prot,
        Pasv,
        Epsv,
        Port,
        Eprt,
        Rest,
        Transfer,   // RETR, STOR, MLSD or LIST sent
        ProbeLink,  // CWD into a listed link: does it lead to a directory?
        ProbeEmpty, // CWD into a directory that listed empty: does it exist?
    };
    static const char* stepName(Step s);
    void setStep(Step next);

    // Sends the begin event; false (and the operation failed) without a
    // control connection.
    [[nodiscard]] bool begin();
    // After TYPE: SIZE when the transfer asks for it, then the protection
    // level over TLS, then the data connection.
    void continueAfterType();
    void continueAfterSize();
    void openDataConnection();
    // SIZE before the transfer: only a binary download asks.
    virtual bool asksSize() const { return false; }
    virtual void onSizeReply(const FtpReply&) {}
    // The data connection is set up: REST, RETR, STOR, MLSD or LIST.
    virtual void sendTransferCommand() = 0;
    // The 1xx reply to the transfer command came (transfer_started is set).
    virtual void onTransferStarted(const FtpReply& reply) = 0;
    // A refusal of the transfer command that the operation answers with
    // another try: true when it did.
    virtual bool retryRefused(const FtpReply&) { return false; }
    // The replies of the steps only one kind has (Rest, ProbeLink,
    // ProbeEmpty): true when handled.
    virtual bool onOwnStepReply(const FtpReply&) { return false; }

    Step step = Step::Begin;
    const std::string path;
    TransferMode wanted_type = TransferMode::Binary; // asked with TYPE
    bool transfer_started = false;                   // a 1xx reply came

private:
    OperationCode code_;
};

} // namespace tarn
