#pragma once

namespace tarn {

// The kind of operation an event reports. FTP and SFTP connections use the
// same values as the state of their protocol machines.
enum class OperationCode : int {
    Idle = 1,
    Connect = 2,
    Disconnect = 3,
    Login = 4,
    List = 6,
    Download = 7,
    Upload = 8,
    ChangeDirectory = 9,
    MakeDirectory = 10,
    RemoveDirectory = 11,
    DeleteFile = 12,
    KeepAlive = 14,
    Rename = 15,
    SetFileTime = 16,
    Chmod = 17,
    CustomCommand = 18,
};

const char* operationName(OperationCode code);

} // namespace tarn
