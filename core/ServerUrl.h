#pragma once

// Server addresses written as URLs: ftp://, ftpes:// (explicit TLS),
// ftps:// (implicit TLS), sftp:// and smb://, each with an optional user,
// password, port and path. tarn-cli and the quick-connect dialog read them
// the same way.

#include "core/ConnectionFactory.h"

#include <string>
#include <string_view>
#include <variant>

namespace tarn {

struct ServerUrl {
    // smb:// is served by the local connection: kind Local with smb set.
    ConnectType kind = ConnectType::Ftp;
    bool smb = false;
    std::string host; // IPv6 addresses without their brackets
    int port = 0;     // the URL's, else the scheme's (0 for smb://)
    bool portGiven = false;
    std::string user; // empty when the URL names none
    std::string password;
    bool passwordGiven = false;
    // Percent-escapes decoded; empty when the URL ends at the host. For
    // smb:// the path as written.
    std::string path;
    // smb:// only: the URL without its password, for the local connection.
    std::string location;
};

// Why a text was refused, in words for the user. It never repeats the text,
// which may hold a password.
struct ServerUrlError {
    std::string text;
};

// Whether text begins with one of the schemes above (in any letter case).
bool hasServerUrlScheme(std::string_view text);

// The port a kind listens on unless told otherwise: 21, 990 or 22; 0 for
// the local kind.
int defaultPort(ConnectType kind);

[[nodiscard]] std::variant<ServerUrl, ServerUrlError> parseServerUrl(std::string_view text);

// text with the password of its user part left out ("ftp://ann:pw@h/x"
// gives "ftp://ann@h/x"); any other text unchanged.
std::string withoutUrlPassword(std::string_view text);

} // namespace tarn
