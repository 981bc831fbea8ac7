#pragma once

// The settings an FTP connection reads from its profile, normalised.

#include "core/ServerConfiguration.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

enum class ProxyMethod : int { Direct = 0, FtpProxy = 1, Tunnel = 2 };

// The login forms of an FTP proxy.
enum class ProxyLoginForm : int {
    User = 0,                    // USER user
    UserAtServer = 1,            // USER user@server[:port]
    ProxyUserAtServer = 2,       // USER proxyuser@server[:port] user
    ProxyUserAtUserAtServer = 3, // USER proxyuser@user@server[:port]
    Open = 4,                    // OPEN server[:port] at connect, then USER user
};

struct FtpSettings {
    std::string user;
    std::string password;
    std::string account;
    std::string server;
    std::uint16_t port = 21;
    int connect_type = 1;
    int time_offset = 0;
    bool use_system = false;
    bool passive = true;
    ProxyMethod method = ProxyMethod::Direct;
    std::string proxy_address;
    std::uint16_t proxy_port = 21;
    std::string proxy_user;
    ProxyLoginForm proxy_protocol = ProxyLoginForm::User;
    bool proxy_need_auth = false;
    std::string proxy_password;
    bool port_range = false;
    std::uint16_t port_from = 0;
    std::uint16_t port_to = 0;
    bool enable_retries = false;
    int retries_count = 0;
    bool keep_alives = false;
    int keep_alive_timeout = 0;
    int keep_alive_duration = 0;
    std::vector<std::string> trusted_certificates;

    // ":port", or empty for port 21.
    std::string portSuffix() const;
    // user, server and port all set.
    bool complete() const { return !user.empty() && !server.empty() && port != 0; }
};

// Reads and normalises the settings of profile; the "connect." keys come
// from the system profile when "connect_use_system" is set. system may be
// null (then the profile's own keys serve).
FtpSettings readFtpSettings(const ServerConfiguration& profile, const ServerConfiguration* system);

} // namespace tarn
