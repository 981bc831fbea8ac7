/*
 * Text work for the FTP connection: trims replies for events, builds and reads the HTTP CONNECT
 * exchange with a proxy, and turns CR LF into LF in downloaded text. Only NetworkTextDecoder keeps
 * state, so its calls must follow the data: room before a read, decode after it, finish at the
 * end.
 */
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
    // Copied before the credentials are added, so the log text gets only the masked line.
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
    // Either kind of blank line may end the header; the earlier one counts, as the other may lie
    // in what follows.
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

std::size_t NetworkTextDecoder::decode(char* data, std::size_t length) {
    // The held CR goes into the byte left free at data[0], which length includes.
    if (held_cr_ && length > 0) {
        data[0] = '\r';
        held_cr_ = false;
    }
    // out never passes in, so no unread byte is overwritten. "a\r\nb\r" becomes "a\nb", 3 is
    // returned and the last CR is held; if the next read starts with "\n", the pair becomes one
    // LF.
    std::size_t out = 0;
    for (std::size_t in = 0; in < length; ++in) {
        const char c = data[in];
        if (c == '\r') {
            if (in + 1 == length) {
                held_cr_ = true;
                break;
            }
            if (data[in + 1] == '\n')
                continue;
        }
        data[out++] = c;
    }
    return out;
}

std::size_t NetworkTextDecoder::finish(char* data) {
    if (!held_cr_)
        return 0;
    held_cr_ = false;
    data[0] = '\r';
    return 1;
}

} // namespace tarn
