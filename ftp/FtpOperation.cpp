/*
 * Writes a step change to the lcFtp category as debug output.
 */
#include "ftp/FtpOperation.h"

namespace tarn {

void FtpOperation::logStep(const char* from, const char* to) {
    qCDebug(lcFtp) << "step" << from << "->" << to;
}

} // namespace tarn
