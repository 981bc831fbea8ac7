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

} // namespace tarn
