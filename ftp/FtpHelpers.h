#pragma once

// Small pieces shared by the control and data channels of the FTP
// connection: reply texts for events and the HTTP CONNECT tunnel's request
// and answer.

#include "ftp/FtpReplyReader.h"

#include <cstdint>
#include <string>

namespace tarn {

// The reply as one text for events: its lines without the final line end.
std::string replyEventText(const FtpReply& reply);

// "CONNECT host:port HTTP/1.0" and, with credentials, the proxy's Basic
// authorisation, each line ended by "\r\n" (the blank line that ends the
// header is not included). logged gets the same with the credentials masked.
std::string tunnelRequest(const std::string& host, std::uint16_t port, bool withAuth,
                          const std::string& user, const std::string& password,
                          std::string* logged = nullptr);

// Where the proxy's answer header ends in bytes (past its blank line), or
// std::string::npos while it is incomplete.
std::size_t tunnelAnswerEnd(const std::string& bytes);

// The status line of an answer header, and its code (0 when none).
std::string tunnelStatusLine(const std::string& header);
int tunnelStatusCode(const std::string& statusLine);

// A text-mode (TYPE A) download arrives with network line ends (CR LF);
// files here end their lines with LF alone. Turns each CR LF into LF in
// place, across reads: a CR that ends one read is held until the next
// shows whether an LF follows. Any other CR stays.
class NetworkTextDecoder {
public:
    // Room a read must leave at the front of its buffer for the held CR
    // (0 or 1).
    std::size_t room() const { return held_cr_ ? 1 : 0; }
    // Converts data[0, length) in place, where data[0, room()) is the room
    // left for the held CR; returns the new length (0 when the read was a
    // lone CR, now held).
    std::size_t decode(char* data, std::size_t length);
    // At the end of the data a held CR is a CR of the file: writes it to
    // data[0] and returns 1, else 0.
    std::size_t finish(char* data);
    void reset() { held_cr_ = false; }

private:
    bool held_cr_ = false;
};

} // namespace tarn
