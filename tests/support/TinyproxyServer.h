#pragma once

// tinyproxy on a free port of 127.0.0.1, allowing CONNECT to any port of
// 127.0.0.1; with a user name, it asks for HTTP Basic authorisation.

#include "tests/support/ServerProcess.h"

#include <fstream>
#include <string>

namespace tarn::test {

class TinyproxyServer {
public:
    explicit TinyproxyServer(const std::string& user = {}, const std::string& password = {}) {
        const std::string d = process_.dir();
        port = freeLocalPort();
        const std::string conf = d + "/tinyproxy.conf";
        std::ofstream out(conf);
        out << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
            << "Allow 127.0.0.1\nLogLevel Info\n";
        if (!user.empty())
            out << "BasicAuth " << user << " " << password << "\n";
        out.close();
        started_ = process_.start("tinyproxy", {"-d", "-c", QString::fromStdString(conf)}, port);
    }

    bool started() const { return started_; }
    std::uint16_t port = 0;

private:
    ServerProcess process_;
    bool started_ = false;
};

} // namespace tarn::test
