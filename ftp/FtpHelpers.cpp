#include "ftp/FtpHelpers.h"

#include <QByteArray>

namespace tarn {

std::string replyEventText(const FtpReply& reply) {
    std::string t = reply.text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    return t;
}

std::string tunnelRequest(const std::string& host, std::uint16_t port, bool withAuth,
                          const std::string& user, const std::string& password,
                          std::string* logged) {
    std::string request = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0\r\n";
    if (logged)
        *logged = request;
    if (withAuth) {
        const std::string credentials = user + ":" + password;
        const QByteArray encoded =
            QByteArray(credentials.data(), static_cast<qsizetype>(credentials.size())).toBase64();
        request += "Proxy-Authorization: Basic " + encoded.toStdString() + "\r\n";
        if (logged)
            *logged += "Proxy-Authorization: Basic *********\r\n";
    }
    return request;
}

std::size_t tunnelAnswerEnd(const std::string& bytes) {
    const std::size_t crlf = bytes.find("\r\n\r\n");
    const std::size_t lf = bytes.find("\n\n");
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
        return crlf + 4;
    return lf == std::string::npos ? std::string::npos : lf + 2;
}

std::string tunnelStatusLine(const std::string& header) {
    std::string status = header.substr(0, header.find('\n'));
    if (!status.empty() && status.back() == '\r')
        status.pop_back();
    return status;
}

int tunnelStatusCode(const std::string& statusLine) {
    const std::size_t blank = statusLine.find(' ');
    return blank == std::string::npos ? 0 : replyCodeOf(statusLine.substr(blank + 1));
}

} // namespace tarn
