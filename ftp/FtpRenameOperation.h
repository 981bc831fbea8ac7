#pragma once

#include "ftp/FtpOperation.h"

#include <string>

namespace tarn {

// Rename: RNFR with the old path, then, after 350, RNTO with the new one.
class FtpRenameOperation final : public FtpOperation {
public:
    FtpRenameOperation(CFTPConnection& connection, std::string from, std::string to);

    bool start() override;
    void onReply(const FtpReply& reply) override;

private:
    enum class Step { Rnfr, Rnto };
    static const char* stepName(Step s);
    void setStep(Step next);

    Step step = Step::Rnfr;
    std::string from_;
    std::string to_;
};

} // namespace tarn
