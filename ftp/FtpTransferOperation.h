#pragma once

#include "ftp/FtpDataOperation.h"

#include <cstdint>

namespace tarn {

// A download (RETR) or an upload (STOR): TYPE as the file's transfer mode
// asks, SIZE before a binary download, REST when it resumes, and the 1xx
// reply that may name the size. The data itself moves through the
// connection's Read and Write.
class FtpTransferOperation final : public FtpDataOperation {
public:
    // code: Download or Upload; offset: where it resumes (0: the whole file).
    FtpTransferOperation(CFTPConnection& connection, OperationCode code, std::string path,
                         std::int64_t offset);

    FtpTransferOperation* asTransfer() override { return this; }
    bool start() override;
    void onDataReady() override;
    void onDataEnded() override;

    // The file's size as SIZE or the 1xx reply gave it (-1: not known).
    std::int64_t expectedSize() const { return expected_size; }
    // The data must end at that size: a binary download whose size came
    // from SIZE (a 1xx reply may name what is left after REST rather than
    // the whole file), or one that does not resume.
    bool sizeBindsData() const;

private:
    bool asksSize() const override;
    void onSizeReply(const FtpReply& reply) override;
    void sendTransferCommand() override;
    void onTransferStarted(const FtpReply& reply) override;
    bool onOwnStepReply(const FtpReply& reply) override;
    void sendRetrOrStor();
    // The transfer-begun event, once the 1xx reply came and the data
    // connection is ready.
    void announceIfReady();

    const std::int64_t restart_offset;
    bool resume;
    std::int64_t expected_size = -1;
    // expected_size came from SIZE, asked just before this transfer.
    bool size_asked = false;
    bool begun_announced = false;
};

} // namespace tarn
