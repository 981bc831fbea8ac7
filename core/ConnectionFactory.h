#pragma once

// Makes a connection from a profile by its "connect_type". Each connection
// library registers its own kinds, so the core knows none of them:
// registerLocalConnection() in local/, registerFtpConnections() in ftp/, and
// so on, called once at start-up by the executable (and by tests).

#include "core/RefCounter.h"

#include <functional>

namespace tarn {

class CConnection;
class ServerConfiguration;

// FtpImplicitTls: FTP inside TLS from the first byte ("ftps://", port 990).
enum class ConnectType : int { Local = 0, Ftp = 1, FtpOverTls = 2, Sftp = 3, FtpImplicitTls = 4 };

class ConnectionFactory {
public:
    using Creator = std::function<Ref<CConnection>(ServerConfiguration& profile)>;

    // Replaces any creator registered for the type. Thread-safe.
    static void registerType(ConnectType type, Creator creator);

    // A new connection holding a reference to profile, or none when the type
    // is unknown or nothing registered it.
    static Ref<CConnection> create(int type, ServerConfiguration& profile);
};

} // namespace tarn
