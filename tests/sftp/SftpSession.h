/*
 * Drives one connection and judges it by the events it reports. Each helper that waits notes the
 * log's length, starts its operation, then blocks until an outcome line for that operation appears
 * at or after this mark, so an earlier outcome is not taken for the new one. The connection's
 * events append lines under the log's mutex and wake the waiters, which search again from their
 * mark. Lines are only ever appended, so a mark stays valid as long as the log does.
 */
#pragma once

// An SFTP connection under test against the test sshd, with a thread-safe
// log of its events: they arrive on the connection's own thread while the
// test waits on its main thread.

#include "config/Configuration.h"
#include "sftp/SftpConnection.h"
#include "tests/support/SshdServer.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarn::test {

// Writes every event as one line: "event:op[:detail]".
class EventLog : public Notifier {
public:
    void OnTransferBegun(CConnection&, OperationCode op, const std::string& path) override {
        add("transfer:" + num(op) + ":" + path);
    }
    void OnBegin(CConnection&, OperationCode op, std::int64_t) override { add("begin:" + num(op)); }
    // Progress leaves no line, so the log does not show how far a transfer got.
    void OnProgress(CConnection&, OperationCode, std::int64_t, const std::string&,
                    std::int64_t) override {}
    void OnEnd(CConnection&, OperationCode op, std::int64_t) override { add("end:" + num(op)); }
    void OnError(CConnection&, OperationCode op, int code, const std::string& text) override {
        add("error:" + num(op) + ":" + std::to_string(code) + "," + text);
    }
    void OnCancel(CConnection&, OperationCode op) override { add("cancel:" + num(op)); }
    void OnProtocolLine(Direction d, CConnection&, const std::string& text) override {
        add(std::string(d == Direction::Sent ? "sent:" : "received:") + text);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    // Returns a copy, so a test can walk it while further events come in.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The first end, error or cancel line of op at or after line from.
    std::string outcome(OperationCode op, std::size_t from, int timeoutMs = 20000) {
        const std::string n = num(op);
        std::unique_lock lock(mutex_);
        std::string found;
        // The predicate runs under the lock before the first sleep, so an outcome logged before
        // this call is found at once. On a timeout found is still empty, and the caller gets an
        // empty string.
        cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = from; i < lines_.size(); ++i) {
                const std::string& l = lines_[i];
                // The colon after the number keeps operation 1 from matching "error:12:...". End
                // and cancel lines have no detail and are compared whole.
                if (l == "end:" + n || l == "cancel:" + n || l.rfind("error:" + n + ":", 0) == 0) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    bool contains(const std::string& text, std::size_t from = 0) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    static std::string num(OperationCode op) { return std::to_string(static_cast<int>(op)); }
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        cond_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
};

class SftpSession {
public:
    // A session logging in with the server's plain key; known_hosts is a
    // file of the test's that trusts the server unless trust is false.
    SftpSession(SshdServer& server, const std::string& knownHosts, bool trust = true,
                const std::map<std::string, std::string>& extra = {},
                Configuration& store = Configuration::Instance()) {
        // Appending lets several sessions share one file. The temporary stream closes at the end
        // of the statement, so the line is written out before the connection is given the file's
        // name.
        if (trust)
            std::ofstream(knownHosts, std::ios::app) << server.knownHostsLine();
        profile = makeRef<ServerConfiguration>();
        profile->Set("connect_type", "3");
        profile->Set("server", "127.0.0.1");
        profile->Set("port", std::to_string(server.port));
        profile->Set("user", server.user);
        profile->Set("keyfile", server.clientKey);
        // Set after the defaults, so for a key named in both the test's value comes last.
        for (const auto& [k, v] : extra)
            profile->Set(k, v);
        connection = makeRef<CSFTPConnection>(profile.get(), store);
        connection->SetKnownHostsFile(knownHosts);
        log = makeRef<EventLog>();
        connection->AddListener(log.get());
    }

    // The log still listens during Disconnect and is unhooked before the members go. They are
    // destroyed in reverse order, so the log's reference is dropped before the connection's.
    ~SftpSession() {
        connection->Disconnect();
        connection->RemoveListener(log.get());
    }

    // Connects and answers the outcome line of the connect.
    std::string connect() {
        // Taken before Connect, since the outcome may be logged on the other thread before Connect
        // returns.
        const std::size_t mark = log->size();
        if (!connection->Connect())
            return "Connect refused";
        return log->outcome(OperationCode::Connect, mark);
    }

    // Starts an operation and waits for its outcome.
    template <class F> std::string run(OperationCode op, F start) {
        // op must be the operation that start sets off, else the wait runs its full time and gives
        // an empty string.
        const std::size_t mark = log->size();
        if (!start())
            return "not started";
        return log->outcome(op, mark);
    }

    // Downloads path from offset through Read; the bytes, and the outcome.
    std::string download(const std::string& path, std::int64_t offset, std::string& outcome) {
        const std::size_t mark = log->size();
        std::string data;
        if (!connection->OpenRead(path, offset)) {
            outcome = log->outcome(OperationCode::Download, mark);
            return data;
        }
        std::vector<char> buffer(100000);
        // Zero and negative counts both end the loop, so the data may be only a part of the file;
        // the caller tells by outcome.
        for (;;) {
            const int n = connection->Read(buffer);
            if (n <= 0)
                break;
            data.append(buffer.data(), static_cast<std::size_t>(n));
        }
        connection->CloseTransfer();
        outcome = log->outcome(OperationCode::Download, mark);
        return data;
    }

    std::string upload(const std::string& path, const std::string& data, std::int64_t offset) {
        const std::size_t mark = log->size();
        if (!connection->OpenWrite(path, true, offset))
            return log->outcome(OperationCode::Upload, mark);
        // 100000 bytes go as 65536 and then 34464. Empty data writes nothing, but the file is
        // still opened and closed.
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            const std::size_t n = std::min<std::size_t>(65536, data.size() - at);
            if (connection->Write({data.data() + at, n}) != static_cast<int>(n))
                break;
        }
        connection->CloseTransfer();
        return log->outcome(OperationCode::Upload, mark);
    }

    Ref<ServerConfiguration> profile;
    Ref<CSFTPConnection> connection;
    Ref<EventLog> log;
};

} // namespace tarn::test
