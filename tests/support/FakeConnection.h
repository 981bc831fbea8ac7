#pragma once

// A connection that does nothing by itself, for tests of code that holds,
// observes or drives connections. Tests reach its protected state through
// the helpers below.

#include "core/Connection.h"

#include <atomic>

namespace tarn::test {

class FakeConnection : public CConnection {
public:
    explicit FakeConnection(ServerConfiguration* profile = nullptr) : CConnection(profile) {}

    bool LoadSettings() override { return true; }
    bool Connect() override { return true; }
    bool Login() override { return true; }
    bool Reset() override { return false; }
    bool Disconnect() override { return true; }
    bool KeepAlive() override { return true; }
    bool OpenRead(const std::string&, std::int64_t) override { return false; }
    bool OpenWrite(const std::string&, bool, std::int64_t) override { return false; }
    bool DeleteFile(const std::string&) override { return false; }
    bool Rename(const std::string&, const std::string&) override { return false; }
    bool SetFileTime(const std::string&, std::int64_t) override { return false; }
    bool Chmod(const std::string&, const std::string&) override { return false; }
    int Read(std::span<char>) override { return 0; }
    int Write(std::span<const char>) override { return 0; }
    void CloseTransfer() override {}
    bool ChangeDirectory(const std::string&) override { return false; }
    bool MakeDirectory(const std::string&) override { return false; }
    bool RemoveDirectory(const std::string&) override { return false; }
    // Counts the calls; starts (without any event) when listStarts is set.
    bool List(const std::string&) override {
        ++listCalls;
        return listStarts.load();
    }
    void Abort() override {}

    void setListing(Listing l) {
        LockGuard lock(*this);
        listing = std::move(l);
    }
    bool reloginFlag() const {
        LockGuard lock(*this);
        return relogin;
    }

    std::atomic<bool> listStarts{false};
    std::atomic<int> listCalls{0};
};

} // namespace tarn::test
