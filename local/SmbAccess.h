#pragma once

// Files and directories of SMB servers, for the local connection's smb://
// paths, through libsmbclient. One libsmbclient context per object, used
// only on the object's own thread (SmbWorker.h): every call below that
// talks to a server runs there, one at a time, and the caller waits for it.
// Those calls are BLOCKING, bounded by the context's time-out; a refusal is
// met by one logon question (SmbLogon.h) and one retry. A caller that must
// not block (a thread with an event loop) queues its work with post()
// instead, and makes the calls from there.
//
// Paths are shown and taken unencoded: "smb://[user@]server[:port]/share/dir".
// "smb://" lists workgroups, "smb://WORKGROUP" its servers, "smb://server"
// its disk shares; those entries are named by their full paths.

#include "core/FileDetails.h"
#include "local/SmbWorker.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

class SmbAccess {
public:
    SmbAccess();
    ~SmbAccess();
    SmbAccess(const SmbAccess&) = delete;
    SmbAccess& operator=(const SmbAccess&) = delete;

    // Queues job for the access's own thread and returns at once; the
    // calls job makes there run at once.
    void post(std::function<void()> job) { worker_.post(std::move(job)); }
    // Runs job on the access's own thread and waits for it (BLOCKING; at
    // once on that thread).
    void run(const std::function<void()>& job) { worker_.run(job); }
    // True on the access's own thread.
    bool onOwnThread() const { return worker_.onWorker(); }

    static bool isSmbPath(std::string_view path);
    // The directory above path: "smb://server/share" gives "smb://server";
    // "smb://server" and "smb://" give "" (the local top level).
    static std::string parentPath(const std::string& path);
    // path with "." and ".." parts resolved and repeated slashes dropped.
    static std::string normalize(const std::string& path);

    // The entries of a directory, a server's shares or a workgroup's
    // servers. false with error() set when it cannot be read.
    bool list(const std::string& path, std::vector<FileDetails>& entries);
    // Servers found by browsing every workgroup, named "smb://server".
    std::vector<FileDetails> browseServers();

    bool openRead(const std::string& path, std::int64_t offset);
    // create: created or emptied; else cut at offset, or appended to when
    // offset is -1. The position reached is in *start.
    bool openWrite(const std::string& path, bool create, std::int64_t offset, std::int64_t* start);
    // -1 on failure.
    long read(std::span<char> buffer);
    // Writes everything or fails.
    bool write(std::span<const char> data);
    bool close();
    bool isOpen() const { return file_ != nullptr; }

    bool remove(const std::string& path);
    bool removeDirectory(const std::string& path);
    // Creating a directory that exists counts as success.
    bool makeDirectory(const std::string& path);
    // Refuses to replace an existing entry.
    bool rename(const std::string& from, const std::string& to);
    // Renames a file over an existing one: a server that refuses to
    // replace it gets the old file removed first.
    bool replace(const std::string& from, const std::string& to);
    bool setModified(const std::string& path, std::int64_t time);

    // The errno value and the text of the last failure; read them on the
    // access's own thread, or after the failed call returned.
    int error() const { return error_; }
    const std::string& errorText() const { return errorText_; }

    // The logons answered here, for a copy of the connection.
    void copyLogonsFrom(const SmbAccess& other);

    // The password given for server (for the logon callback). Lower-cased
    // server names.
    struct Logon {
        std::string user;
        std::string password;
    };
    std::optional<Logon> logonFor(const std::string& server) const;

private:
    // rename, or with replacing, replace.
    bool move(const std::string& from, const std::string& to, bool replacing);
    // Runs work on the access's own thread and gives its result.
    template <class Work> auto onWorker(Work work) -> decltype(work());
    struct Context;
    bool ready();
    bool fail(int code);
    bool fail(int code, std::string text);
    // Runs call; when the server refuses, asks for a logon once and runs
    // it again.
    template <class Call> bool withLogon(const std::string& path, Call call);
    bool askLogon(const std::string& path);

    // First, so that it goes last: the members below are used on it.
    SmbWorker worker_;
    std::unique_ptr<Context> context_;
    void* file_ = nullptr; // SMBCFILE*
    // A download's position and the file's size at its open (-1: not
    // known): no more than that size is read.
    std::int64_t read_at_ = 0;
    std::int64_t read_end_ = -1;
    // Read by the logon callback and by a copy of the connection.
    mutable std::mutex logons_mutex_;
    std::map<std::string, Logon> logons_; // guarded by logons_mutex_
    int error_ = 0;
    std::string errorText_;
};

} // namespace tarn
