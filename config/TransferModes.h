#pragma once

// The transfer mode of a file: the connection's own choice when it is
// Binary or Text; in Automatic, the row of the file's extension in the
// transfer-mode table of the system profile (when the connection's profile
// uses the system's table) or of the connection's profile, else that
// table's default mode. Stored modes: 1 binary, anything else ASCII.

#include "config/Configuration.h"
#include "core/Connection.h"

#include <string_view>

namespace tarn {

// Binary or Text for fileName. profile may be null (then the system's table
// is used).
TransferMode transferModeForFile(const Configuration& store, TransferMode chosen,
                                 const ServerConfiguration* profile, std::string_view fileName);

// The same for a transfer on connection, with the process's store.
TransferMode transferModeForFile(const CConnection& connection, std::string_view fileName);

// The FTP TYPE argument of a mode: "I" for Binary, "A" otherwise.
inline const char* transferTypeArgument(TransferMode mode) {
    return mode == TransferMode::Binary ? "I" : "A";
}

} // namespace tarn
