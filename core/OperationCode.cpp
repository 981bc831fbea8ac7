/*
 * Maps an operation code to a fixed lower-case English phrase through one switch; the phrases are
 * string literals, so a caller may keep the pointer and must not free it.
 */
#include "core/OperationCode.h"

namespace tarn {

const char* operationName(OperationCode code) {
    switch (code) {
    case OperationCode::Idle:
        return "idle";
    case OperationCode::Connect:
        return "connect";
    case OperationCode::Disconnect:
        return "disconnect";
    case OperationCode::Login:
        return "login";
    case OperationCode::List:
        return "list";
    case OperationCode::Download:
        return "download";
    case OperationCode::Upload:
        return "upload";
    case OperationCode::ChangeDirectory:
        return "change directory";
    case OperationCode::MakeDirectory:
        return "make directory";
    case OperationCode::RemoveDirectory:
        return "remove directory";
    case OperationCode::DeleteFile:
        return "delete";
    case OperationCode::KeepAlive:
        return "keep-alive";
    case OperationCode::Rename:
        return "rename";
    case OperationCode::SetFileTime:
        return "set file time";
    case OperationCode::Chmod:
        return "change mode";
    case OperationCode::CustomCommand:
        return "custom command";
    }
    // Reached only by a value that names no enumerator, for instance 5 or 13, which the numbering
    // skips. Without a default label, compilers can warn when a new code has no case.
    return "unknown";
}

} // namespace tarn
