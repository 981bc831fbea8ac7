#pragma once

// An FTP connection under test on this thread, with a profile built from
// key/value pairs and a log of every event it raised.

#include "config/Configuration.h"
#include "ftp/FtpConnection.h"
#include "tests/core/RecordingNotifier.h"
#include "tests/support/EventLoop.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::test {

class FtpSession {
public:
    explicit FtpSession(const std::map<std::string, std::string>& settings) {
        profile = makeRef<ServerConfiguration>();
        for (const auto& [k, v] : settings)
            profile->Set(k, v);
        connection = makeRef<CFTPConnection>(profile.get(), Configuration::Instance());
        listener = makeRef<RecordingNotifier>("ftp", log);
        connection->AddListener(listener.get());
    }

    ~FtpSession() {
        connection->Disconnect();
        connection->RemoveListener(listener.get());
    }

    // Waits for an event line starting with prefix ("ftp:end:4", "ftp:error:2:530").
    bool waitFor(const std::string& prefix, int timeoutMs = 5000) {
        return processEventsUntil([&] { return has(prefix); }, timeoutMs);
    }
    // Waits for the end or error event of op and answers which came.
    std::string outcome(OperationCode op, int timeoutMs = 8000) {
        const std::string end = "ftp:end:" + std::to_string(static_cast<int>(op));
        const std::string error = "ftp:error:" + std::to_string(static_cast<int>(op));
        std::string found;
        processEventsUntil(
            [&] {
                for (const auto& l : log) {
                    if (l.rfind(end, 0) == 0 || l.rfind(error, 0) == 0) {
                        found = l;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    bool has(const std::string& prefix) const {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    // Connect, then log in; the outcome of the last step that ran.
    std::string connectAndLogin() {
        if (!connection->Connect())
            return "Connect refused";
        std::string c = outcome(OperationCode::Connect);
        if (c.rfind("ftp:end:", 0) != 0)
            return c;
        if (!connection->Login())
            return "Login refused";
        return outcome(OperationCode::Login);
    }
    // True once the transfer op has begun; false when it failed first.
    bool waitForTransfer(OperationCode op) {
        const std::string code = std::to_string(static_cast<int>(op));
        processEventsUntil([&] { return has("ftp:transfer:" + code) || has("ftp:error:" + code); },
                           10000);
        return has("ftp:transfer:" + code);
    }
    // Writes data to path from offset through Write on a worker thread, as
    // the operation engine does, at most chunk bytes a call; the outcome
    // event ("ftp:end:8:0" when it worked).
    std::string upload(const std::string& path, std::string_view data, std::int64_t offset = 0,
                       std::size_t chunk = std::string_view::npos);
    // Reads path from offset through Read on a worker thread; the bytes
    // read, or "<failed: event>".
    std::string download(const std::string& path, std::int64_t offset = 0);
    std::vector<std::string> sentLines() const {
        std::vector<std::string> out;
        for (const auto& l : log) {
            if (l.rfind("ftp:line:1:", 0) == 0)
                out.push_back(l.substr(11));
        }
        return out;
    }

    std::vector<std::string> log;
    Ref<ServerConfiguration> profile;
    Ref<CFTPConnection> connection;
    Ref<RecordingNotifier> listener;
};

// Writes all of data to c's open transfer, at most chunk bytes a call;
// Write may take part of what it is given. false when it takes nothing.
inline bool writeAll(CConnection& c, std::string_view data,
                     std::size_t chunk = std::string_view::npos) {
    for (std::size_t at = 0; at < data.size();) {
        const int n = c.Write({data.data() + at, std::min(chunk, data.size() - at)});
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

inline std::string FtpSession::upload(const std::string& path, std::string_view data,
                                      std::int64_t offset, std::size_t chunk) {
    CFTPConnection& c = *connection;
    log.clear();
    if (!c.OpenWrite(path, true, offset))
        return "<OpenWrite refused>";
    if (!waitForTransfer(OperationCode::Upload))
        return outcome(OperationCode::Upload, 100);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        (void)writeAll(c, data, chunk);
        c.CloseTransfer();
        done = true;
    });
    processEventsUntil([&] { return done.load(); }, 20000);
    worker.join();
    return outcome(OperationCode::Upload);
}

inline std::string FtpSession::download(const std::string& path, std::int64_t offset) {
    CFTPConnection& c = *connection;
    log.clear();
    if (!c.OpenRead(path, offset))
        return "<OpenRead refused>";
    if (!waitForTransfer(OperationCode::Download))
        return "<failed: " + outcome(OperationCode::Download, 100) + ">";
    std::string data;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        char buf[4024];
        int n;
        while ((n = c.Read(buf)) > 0)
            data.append(buf, static_cast<std::size_t>(n));
        c.CloseTransfer();
        done = true;
    });
    processEventsUntil([&] { return done.load(); }, 20000);
    worker.join();
    const std::string o = outcome(OperationCode::Download);
    return o == "ftp:end:7:0" ? data : "<failed: " + o + ">";
}

} // namespace tarn::test
