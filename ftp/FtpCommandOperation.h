#pragma once

#include "ftp/FtpOperation.h"

#include <string>

namespace tarn {

// An operation of one command (NOOP, DELE, MKD, RMD, SITE CHMOD, MFMT, a
// custom command): it has one step, and its final reply decides, 1xx-3xx
// as done, 4xx and 5xx as failed.
class FtpCommandOperation final : public FtpOperation {
public:
    FtpCommandOperation(CFTPConnection& connection, std::string verb, std::string argument);

    bool start() override;
    void onReply(const FtpReply& reply) override;

private:
    std::string verb_;
    std::string argument_;
};

} // namespace tarn
