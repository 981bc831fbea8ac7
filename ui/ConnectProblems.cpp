/*
 * Turns a failed connect or login into a sentence the user can act on, in two steps. The
 * operation, code and text of the failure are first sorted into one ConnectProblem by a chain of
 * tests in which the first match wins. That value, the server and the original text are then
 * worded for the window. Nothing is kept between calls.
 */
#include "ui/ConnectProblems.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarn::ui {
namespace {

// Only text is folded to lower case, so word must already be in lower case or it can never match.
bool mentions(const std::string& text, const char* word) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

} // namespace

ConnectProblem classifyConnectProblem(OperationCode op, int code, const std::string& text) {
    if (mentions(text, "host not found") || mentions(text, "name or service not known"))
        return ConnectProblem::HostNotFound;
    // Must stay ahead of the login test, which matches on the Login operation alone: a Login that
    // reports "TLS handshake failed" gives Tls here and would give LoginRefused further down.
    if (mentions(text, "tls") || mentions(text, "ssl") || mentions(text, "certificate") ||
        mentions(text, "handshake"))
        return ConnectProblem::Tls;
    if (op == OperationCode::Login || code == 530 || mentions(text, "login incorrect") ||
        mentions(text, "authentication failed") || mentions(text, "permission denied"))
        return ConnectProblem::LoginRefused;
    // The code is compared with errno values only for a Connect; for other operations the text
    // alone decides.
    if ((op == OperationCode::Connect && code == ECONNREFUSED) || mentions(text, "refused"))
        return ConnectProblem::Refused;
    if ((op == OperationCode::Connect && code == ETIMEDOUT) || mentions(text, "timed out") ||
        mentions(text, "no answer"))
        return ConnectProblem::TimedOut;
    if (op == OperationCode::Connect && (code == EHOSTUNREACH || code == ENETUNREACH))
        return ConnectProblem::Unreachable;
    return ConnectProblem::Other;
}

std::string connectProblemText(ConnectProblem problem, const std::string& server,
                               const std::string& detail) {
    // With detail "timeout" this is " (timeout)"; with no detail it is empty, so the sentences
    // close up without stray brackets.
    const std::string why = detail.empty() ? std::string() : " (" + detail + ")";
    switch (problem) {
    case ConnectProblem::Refused:
        return "Could not connect to " + server +
               ": the connection was refused. No server listens on that port, or a firewall "
               "turned the connection away" +
               why + ".";
    case ConnectProblem::TimedOut:
        return "Could not connect to " + server + ": no answer" + why +
               ". The server may be down, or the address or port may be wrong.";
    case ConnectProblem::HostNotFound:
        return "Could not connect to " + server +
               ": host not found. Check the server's name in the profile.";
    case ConnectProblem::Unreachable:
        return "Could not connect to " + server + ": the network cannot reach it" + why + ".";
    case ConnectProblem::Tls:
        return "Could not connect to " + server + ": the TLS handshake failed" + why +
               ". Check the profile's encryption: implicit TLS usually listens on port 990, "
               "explicit TLS on port 21.";
    case ConnectProblem::LoginRefused:
        return server + " refused the login" + why +
               ". Type the password again, or edit the profile.";
    // Leaves the switch for the general wording below, where detail "Broken pipe" ends the
    // sentence as ": Broken pipe." and an empty one leaves just the full stop.
    case ConnectProblem::Other:
        break;
    }
    return "Could not connect to " + server + (detail.empty() ? "." : ": " + detail + ".");
}

} // namespace tarn::ui
