#pragma once

// Why a connect or a login failed, in the words the window shows, from the
// connection's failure report.

#include "core/Connection.h"

#include <string>

namespace tarn::ui {

enum class ConnectProblem {
    Refused,
    TimedOut,
    HostNotFound,
    Unreachable,
    Tls,
    LoginRefused,
    Other
};

// op is the operation that reported the failure (Connect or Login); code an
// errno value for a connect, a reply code for a login, or 0.
ConnectProblem classifyConnectProblem(OperationCode op, int code, const std::string& text);

// One or two sentences naming server ("host:port"), what went wrong and
// what may help; detail is the connection's own text.
std::string connectProblemText(ConnectProblem problem, const std::string& server,
                               const std::string& detail);

} // namespace tarn::ui
