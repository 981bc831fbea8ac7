/*
 * Reads a server URL into its parts and strips passwords from URLs. schemeOf finds the scheme in a
 * table, and splitAuthority cuts the text into views without decoding them. parseServerUrl takes
 * the user and password from those views for every scheme; then parseSmb finishes smb URLs by
 * hand, and QUrl checks the others and gives host, port and path. withoutUrlPassword uses the same
 * split, so both agree on where a password begins and ends.
 */
#include "core/ServerUrl.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <array>
#include <cctype>

namespace tarn {

namespace {

constexpr std::string_view kSeparator = "://";
constexpr int kFtpPort = 21;
constexpr int kImplicitTlsPort = 990;
constexpr int kSshPort = 22;
constexpr int kHighestPort = 65535;

struct Scheme {
    std::string_view name;
    ConnectType kind;
    bool smb;
};

// Names must be lower case here, since schemeOf folds only the letters of the given text.
constexpr std::array kSchemes{
    Scheme{"ftp", ConnectType::Ftp, false},
    Scheme{"ftpes", ConnectType::FtpOverTls, false},
    Scheme{"ftps", ConnectType::FtpImplicitTls, false},
    Scheme{"sftp", ConnectType::Sftp, false},
    Scheme{"smb", ConnectType::Local, true},
};

const Scheme* schemeOf(std::string_view text) {
    const std::size_t end = text.find(kSeparator);
    if (end == std::string_view::npos)
        return nullptr;
    const std::string_view name = text.substr(0, end);
    for (const Scheme& s : kSchemes) {
        if (s.name.size() != name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(name[i])) == s.name[i];
        if (same)
            return &s;
    }
    return nullptr;
}

// The parts of "scheme://userinfo@hostport/rest" as written.
struct Authority {
    std::string_view prefix;   // "scheme://"
    std::string_view userInfo; // empty when there is no "@"
    bool hasUserInfo = false;
    std::string_view hostPort;
    std::string_view rest; // from the first "/" on
};

// The text must contain "://", which callers ensure through schemeOf; without it the start offset
// would wrap around. The views point into text, so it must outlive the result.
Authority splitAuthority(std::string_view text) {
    Authority a;
    const std::size_t start = text.find(kSeparator) + kSeparator.size();
    a.prefix = text.substr(0, start);
    std::string_view authority = text.substr(start);
    // "?" and "#" are refused before this matters, but a password holding
    // one must still be found when it is left out of a history.
    const std::size_t end = authority.find('/');
    if (end != std::string_view::npos) {
        a.rest = authority.substr(end);
        authority = authority.substr(0, end);
    }
    // A user name may hold "@" only escaped, so the last one ends it.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        a.hasUserInfo = true;
        a.userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
    }
    a.hostPort = authority;
    return a;
}

// Call this only after splitting: an escaped separator such as %3A or %40 must not turn into a
// real one before the parts are cut.
std::string decoded(std::string_view text) {
    return QUrl::fromPercentEncoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())))
        .toStdString();
}

ServerUrlError refused(std::string text) {
    return ServerUrlError{std::move(text)};
}

// The port text after a host: digits from 1 to 65535.
bool readPort(std::string_view digits, int& port) {
    // Five digits at most keep the sum below within int; 99999 still fits and is refused by the
    // range test.
    if (digits.empty() || digits.size() > 5)
        return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kHighestPort)
        return false;
    // Written only on success, so a refused port leaves the caller's value alone.
    port = value;
    return true;
}

const char kBadPort[] = "The port must be a number from 1 to 65535.";
const char kNoHost[] = "The URL names no server.";

// smb:// goes to the SMB client library as a URL, so it is only taken
// apart here, not rewritten; spaces and other characters stay as typed.
std::variant<ServerUrl, ServerUrlError> parseSmb(const Authority& a, ServerUrl url) {
    std::string_view host = a.hostPort;
    std::string_view portText;
    // Tells "nas" from "nas:": both have an empty port text, but only the second is refused for
    // it.
    bool hasPort = false;
    // Brackets are handled first because the colons inside an IPv6 address are not port
    // separators.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos)
            return refused("The IPv6 address lacks its closing bracket.");
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':')
                return refused("Only a port may follow the IPv6 address.");
            // Taken before host is shortened below, as the offset counts from the opening bracket.
            // In "[::1]:445" close is 4, so the port text starts at 6 and the host is "::1".
            portText = host.substr(close + 2);
            hasPort = true;
        }
        host = host.substr(1, close - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        portText = host.substr(colon + 1);
        hasPort = true;
        host = host.substr(0, colon);
    }
    // Tested after the port and brackets are cut off, so ":445" and "[]" also count as naming no
    // server.
    if (host.empty())
        return refused(kNoHost);
    if (hasPort) {
        if (!readPort(portText, url.port))
            return refused(kBadPort);
        url.portGiven = true;
    }
    url.host = decoded(host);
    url.path = std::string(a.rest);
    url.location = withoutUrlPassword(std::string(a.prefix) + std::string(a.userInfo) +
                                      (a.hasUserInfo ? "@" : "") + std::string(a.hostPort) +
                                      std::string(a.rest));
    return url;
}

} // namespace

bool hasServerUrlScheme(std::string_view text) {
    return schemeOf(text) != nullptr;
}

int defaultPort(ConnectType kind) {
    switch (kind) {
    case ConnectType::Ftp:
    case ConnectType::FtpOverTls:
        return kFtpPort;
    case ConnectType::FtpImplicitTls:
        return kImplicitTlsPort;
    case ConnectType::Sftp:
        return kSshPort;
    case ConnectType::Local:
        break;
    }
    return 0;
}

// The scheme test comes first, since splitAuthority relies on it. The port starts as the scheme's
// default and is replaced only when the URL gives one.
std::variant<ServerUrl, ServerUrlError> parseServerUrl(std::string_view text) {
    const Scheme* scheme = schemeOf(text);
    if (!scheme)
        return refused("Not a server URL: it must begin with ftp://, ftpes://, ftps://, sftp:// "
                       "or smb://.");
    // A query or fragment would silently cut a path short.
    if (text.find_first_of("?#") != std::string_view::npos)
        return refused("A URL here holds no \"?\" or \"#\"; write them in a name as %3F and %23.");
    const Authority a = splitAuthority(text);
    ServerUrl url;
    url.kind = scheme->kind;
    url.smb = scheme->smb;
    url.port = defaultPort(scheme->kind);
    if (a.hasUserInfo) {
        const std::size_t colon = a.userInfo.find(':');
        // Without a colon the count is npos, and the whole part is the user name. Decoding follows
        // the split, so "a%3Ab:pw" gives user "a:b" and password "pw".
        url.user = decoded(a.userInfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            // Set even for "ann:@h", which tells an empty password from one that was not given.
            url.passwordGiven = true;
            url.password = decoded(a.userInfo.substr(colon + 1));
        }
    }
    // Must come before the strict QUrl check, which would refuse the spaces that smb URLs may
    // hold.
    if (url.smb)
        return parseSmb(a, std::move(url));

    const QUrl parsed(QString::fromStdString(std::string(text)), QUrl::StrictMode);
    if (!parsed.isValid()) {
        // Only the first part of Qt's message: the rest quotes the text.
        const QString why = parsed.errorString().section(';', 0, 0).trimmed();
        return refused("Not a valid URL" +
                       (why.isEmpty() ? std::string(".") : ": " + why.toStdString() + "."));
    }
    if (parsed.host().isEmpty())
        return refused(kNoHost);
    // -1 means the URL has no port, so the default set above stays. An explicit 0 is refused.
    if (const int port = parsed.port(-1); port != -1) {
        if (port < 1)
            return refused(kBadPort);
        url.port = port;
        url.portGiven = true;
    }
    url.host = parsed.host().toStdString();
    url.path = parsed.path(QUrl::FullyDecoded).toStdString();
    return url;
}

// Text without a known scheme is returned before the split, which needs "://".
std::string withoutUrlPassword(std::string_view text) {
    if (!schemeOf(text))
        return std::string(text);
    const Authority a = splitAuthority(text);
    const std::size_t colon = a.userInfo.find(':');
    if (!a.hasUserInfo || colon == std::string_view::npos)
        return std::string(text);
    return std::string(a.prefix) + std::string(a.userInfo.substr(0, colon)) + "@" +
           std::string(a.hostPort) + std::string(a.rest);
}

} // namespace tarn
