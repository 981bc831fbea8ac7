/*
 * Works on SMB network shares through libsmbclient, which is loaded at run time. An operation on a
 * path moves to the access's worker thread by onWorker, turns the path into a percent-encoded URL
 * and hands its library calls to withLogon. That makes the context on first use, holds the
 * process-wide library lock during the attempt and, when access is refused, asks for a logon once
 * and tries again. Logons stay in logons_, where the library's callback authenticate looks them
 * up. One transfer at a time lives in file_, from openRead or openWrite until close. A failure
 * leaves its code and text through fail.
 */
#include "local/SmbAccess.h"

#include "local/SmbLogon.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>

namespace tarn {
namespace {

constexpr std::string_view kScheme = "smb://";
// Each request to a server, the connection to it included, ends after this.
constexpr int kRequestTimeoutMs = 30000;
// Nobody answering the logon question is a refusal after this.
constexpr auto kLogonAnswerTimeout = std::chrono::minutes(5);
// A server listing more than this is cut short.
constexpr std::size_t kMaxEntries = 200000;
// In bytes. boundedName keeps one byte more than this, so that an over-long name fails
// acceptableName instead of passing as a shortened one.
constexpr std::size_t kMaxNameLength = 1024;
// browseServers makes one more listing for each workgroup, so this bounds how many requests a
// browse can lead to.
constexpr std::size_t kMaxWorkgroups = 256;
constexpr const char* kReadPastSize = "The server sent more than the file's size of ";
constexpr const char* kAccessDenied =
    "Access denied: the server refused the user name and password, or this user's access";

// libsmbclient and the hundred libraries it pulls in are loaded the first
// time an smb:// path is used: linked into the programs, their loading cost
// every start of Tarn and of tarn-cli some 50 ms, SMB or not. Loaded once,
// never unloaded; the types still come from its header. The list below
// names each function this file calls once, for the table and its binding.
#define TARN_SMB_FUNCTIONS(X)                                                                      \
    X(smbc_free_context)                                                                           \
    X(smbc_getFunctionClose)                                                                       \
    X(smbc_getFunctionClosedir)                                                                    \
    X(smbc_getFunctionFtruncate)                                                                   \
    X(smbc_getFunctionLseek)                                                                       \
    X(smbc_getFunctionMkdir)                                                                       \
    X(smbc_getFunctionOpen)                                                                        \
    X(smbc_getFunctionOpendir)                                                                     \
    X(smbc_getFunctionRead)                                                                        \
    X(smbc_getFunctionReaddir)                                                                     \
    X(smbc_getFunctionReaddirPlus2)                                                                \
    X(smbc_getFunctionRename)                                                                      \
    X(smbc_getFunctionRmdir)                                                                       \
    X(smbc_getFunctionStat)                                                                        \
    X(smbc_getFunctionUnlink)                                                                      \
    X(smbc_getFunctionUtimes)                                                                      \
    X(smbc_getFunctionWrite)                                                                       \
    X(smbc_getOptionUserData)                                                                      \
    X(smbc_init_context)                                                                           \
    X(smbc_new_context)                                                                            \
    X(smbc_setDebug)                                                                               \
    X(smbc_setFunctionAuthDataWithContext)                                                         \
    X(smbc_setLogCallback)                                                                         \
    X(smbc_setOptionUserData)                                                                      \
    X(smbc_setTimeout)

// One pointer for each function in the list above, typed from the header's declaration. The
// pointers may be used only while error is empty: after a failed load some or all of them are
// null.
struct SmbLibrary {
#define TARN_SMB_MEMBER(name) decltype(&::name) name = nullptr;
    TARN_SMB_FUNCTIONS(TARN_SMB_MEMBER)
#undef TARN_SMB_MEMBER
    // Why it could not be loaded; empty when it was.
    std::string error;
};

// Returns the table with every pointer bound, or with error set to a text fit to show to the user.
SmbLibrary loadSmbLibrary() {
    SmbLibrary lib;
    // The library's soname: the ABI it has kept since Samba 3.
    constexpr const char* kSoname = "libsmbclient.so.0";
    // RTLD_NOW resolves the library's functions here, so an unusable installation fails at this
    // point and not in the middle of a transfer. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded later. The handle is not kept, as nothing closes it.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    // With a null handle dlsym is not called, so dlerror below still tells why dlopen failed.
    const auto bind = [&](const char* name, auto& to) {
        to = reinterpret_cast<std::remove_reference_t<decltype(to)>>(handle ? dlsym(handle, name)
                                                                            : nullptr);
        return to != nullptr;
    };
#define TARN_SMB_BIND(name) &&bind(#name, lib.name)
    // Expands to true && bind("smbc_free_context", lib.smbc_free_context) && and so on. The chain
    // stops at the first function that is missing, so the text from dlerror is about that one.
    const bool bound = true TARN_SMB_FUNCTIONS(TARN_SMB_BIND);
#undef TARN_SMB_BIND
    if (!bound) {
        const char* why = dlerror();
        lib.error = std::string("SMB needs the libsmbclient library (") + kSoname +
                    "), which could not be loaded" + (why ? std::string(": ") + why : "");
    }
    return lib;
}

#undef TARN_SMB_FUNCTIONS

// The static is initialized once even when several threads arrive together. A failed load is
// remembered too: installing the library later helps only after a restart of the program.
const SmbLibrary& smb() {
    static const SmbLibrary library = loadSmbLibrary();
    return library;
}

// The parts of an smb:// path: the authority ("[user@]server[:port]") and
// the components after it.
struct SmbPath {
    std::string authority;
    std::vector<std::string> parts;
};

SmbPath splitPath(const std::string& path) {
    SmbPath out;
    std::string_view rest = std::string_view(path).substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    out.authority = std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos)
        return out;
    rest.remove_prefix(slash + 1);
    while (!rest.empty()) {
        const std::size_t next = rest.find('/');
        const std::string_view part = rest.substr(0, next);
        if (!part.empty() && part != ".") {
            if (part == "..") {
                if (!out.parts.empty())
                    out.parts.pop_back();
            } else {
                out.parts.emplace_back(part);
            }
        }
        if (next == std::string_view::npos)
            break;
        rest.remove_prefix(next + 1);
    }
    return out;
}

std::string joinPath(const SmbPath& p) {
    std::string out(kScheme);
    out += p.authority;
    for (const std::string& part : p.parts)
        out += "/" + part;
    return out;
}

// The key under which logons are kept: "bob@NAS:445" gives "nas", so one logon serves every
// spelling, user and port of a server. Without an "@", find returns npos, and npos + 1 is 0, which
// keeps the whole text.
std::string serverOf(const std::string& authority) {
    std::string server = authority.substr(authority.find('@') + 1);
    server = server.substr(0, server.find(':'));
    std::transform(server.begin(), server.end(), server.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return server;
}

std::string userOf(const std::string& authority) {
    const std::size_t at = authority.find('@');
    return at == std::string::npos ? std::string() : authority.substr(0, at);
}

// The URL libsmbclient takes: the path's components percent-encoded, so
// that "%", "?" and the like in a name stay part of the name. An authority
// that could carry a password or options is refused (empty result).
std::string encodeUrl(const std::string& path) {
    const SmbPath p = splitPath(path);
    // The authority goes into the URL unencoded, so a character that would end it or start an
    // escape is refused, as are spaces and control characters. Bytes from 0x80 up pass, and so
    // does an empty authority, which browsing needs.
    for (const char c : p.authority) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7f || c == '?' || c == '#' || c == '%' || c == '/')
            return {};
    }
    // A colon before the "@" would be a password.
    const std::size_t at = p.authority.find('@');
    if (at != std::string::npos && p.authority.substr(0, at).find(':') != std::string::npos)
        return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kScheme);
    out += p.authority;
    for (const std::string& part : p.parts) {
        out += '/';
        for (const char c : part) {
            // Unsigned, because a plain char above 0x7f may be negative, which isalnum does not
            // accept and which would index outside kHex. Each byte is encoded by itself: a space
            // (0x20) becomes "%20", and "é" in UTF-8 (0xC3 0xA9) becomes "%C3%A9".
            const auto u = static_cast<unsigned char>(c);
            if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += c;
            } else {
                out += '%';
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            }
        }
    }
    return out;
}

// Checks a name sent by a server before it becomes an entry. A "/" or ".." in it would make a path
// built from the entry lead to another place than the directory listed.
bool acceptableName(const char* name, std::size_t length) {
    if (length == 0 || length > kMaxNameLength)
        return false;
    const std::string_view n(name, length);
    return n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

// Copies up to the terminating NUL, but looks at no more than capacity bytes, so a name without a
// NUL is not read past its end.
std::string boundedName(const char* name, std::size_t capacity) {
    return std::string(name, strnlen(name, std::min(capacity, kMaxNameLength + 1)));
}

// explicit_bzero is used because the compiler may drop a plain memset of memory that is not read
// again. It clears the string's current bytes, so it has to run before the string is assigned
// anew.
void wipe(std::string& secret) {
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// Cuts from to what fits and ends it with a NUL, which capacity includes: with a capacity of 4,
// "admin" is stored as "adm".
void copyField(char* to, int capacity, const std::string& from) {
    if (capacity <= 0)
        return;
    const std::size_t n = std::min(from.size(), static_cast<std::size_t>(capacity - 1));
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

// libsmbclient asks for the credentials of each new server connection.
void authenticate(SMBCCTX* context, const char* server, const char*, char*, int, char* user,
                  int userLength, char* password, int passwordLength) {
    // The pointer that ready stored in the context. The callback runs inside a library call, on
    // the thread that holds the library lock, so it only looks up what is known and asks nobody.
    const auto* access = static_cast<const SmbAccess*>(smb().smbc_getOptionUserData(context));
    std::optional<SmbAccess::Logon> logon =
        access ? access->logonFor(serverOf(server)) : std::nullopt;
    // Without a stored logon the library's own values stay in the buffers. If the server refuses
    // those, withLogon asks the user and repeats the call, and this callback then finds the
    // answer.
    if (!logon)
        return;
    // An empty user name keeps the one the library put in the buffer, while the password is copied
    // even when it is empty.
    if (!logon->user.empty())
        copyField(user, userLength, logon->user);
    copyField(password, passwordLength, logon->password);
    // logonFor returned a copy, so this clears the copy and leaves the stored password for the
    // next connection.
    wipe(logon->password);
}

void dropLog(void*, int, const char*) {}

// libsmbclient keeps process-wide state (its configuration, its talloc
// stack frames) that is not safe to use from two threads at once, so every
// call into it is made under this lock. Each call ends within the request
// time-out; no question is asked while it is held.
std::mutex& libraryMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

// Owns the library's context. Destroying it calls into the library, so the library lock must be
// held. The 1 asks for the context to be shut down even if connections or files are still open in
// it.
struct SmbAccess::Context {
    SMBCCTX* ctx = nullptr;
    ~Context() {
        if (ctx)
            smb().smbc_free_context(ctx, 1);
    }
};

SmbAccess::SmbAccess() = default;

SmbAccess::~SmbAccess() {
    // The context may talk to its servers once more as it goes.
    worker_.run([this] {
        // An open transfer is closed first, while its context still exists, and both steps stay
        // under one hold of the library lock.
        std::lock_guard library(libraryMutex());
        if (file_ && context_)
            smb().smbc_getFunctionClose(context_->ctx)(context_->ctx,
                                                       static_cast<SMBCFILE*>(file_));
        context_.reset();
    });
    // The passwords go last: requests made while the context closes can still call authenticate,
    // which reads logons_.
    std::lock_guard lock(logons_mutex_);
    for (auto& [server, logon] : logons_)
        wipe(logon.password);
}

// Runs work on the worker thread and returns its result. A call made on that thread already runs
// directly, since waiting there for the worker would be waiting for itself; browseServers relies
// on this when it calls list. work writes to a local by reference, so run has to return only after
// work has ended, and the result type needs a default value.
template <class Work> auto SmbAccess::onWorker(Work work) -> decltype(work()) {
    if (worker_.onWorker())
        return work();
    decltype(work()) result{};
    worker_.run([&] { result = work(); });
    return result;
}

bool SmbAccess::isSmbPath(std::string_view path) {
    return path.size() >= kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), path.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string SmbAccess::normalize(const std::string& path) {
    return joinPath(splitPath(path));
}

std::string SmbAccess::parentPath(const std::string& path) {
    SmbPath p = splitPath(path);
    if (p.parts.empty())
        return {};
    p.parts.pop_back();
    return joinPath(p);
}

// Makes the context on first use. Runs on the worker thread without the library lock, which it
// takes itself and which is not recursive.
bool SmbAccess::ready() {
    if (context_)
        return true;
    if (!smb().error.empty())
        return fail(ENOSYS, smb().error);
    std::lock_guard library(libraryMutex());
    SMBCCTX* ctx = smb().smbc_new_context();
    if (!ctx)
        return fail(errno ? errno : ENOMEM);
    // The options are set before smbc_init_context, so that the context has its time-out, log sink
    // and logon callback before its first request.
    smb().smbc_setDebug(ctx, 0);
    smb().smbc_setLogCallback(ctx, nullptr, dropLog);
    smb().smbc_setTimeout(ctx, kRequestTimeoutMs);
    smb().smbc_setOptionUserData(ctx, this);
    smb().smbc_setFunctionAuthDataWithContext(ctx, authenticate);
    if (!smb().smbc_init_context(ctx)) {
        // Saved first, because freeing the context may change errno.
        const int code = errno ? errno : EINVAL;
        smb().smbc_free_context(ctx, 1);
        return fail(code);
    }
    // Stored only after the initialization succeeded, so a failed attempt leaves context_ empty
    // and the next operation tries again.
    context_ = std::make_unique<Context>();
    context_->ctx = ctx;
    return true;
}

// Returns false, as the overload below does, so that a caller can write "return fail(code)".
bool SmbAccess::fail(int code) {
    if (code == EACCES || code == EPERM)
        return fail(code, kAccessDenied);
    return fail(code, systemErrorText(code));
}

// A later success does not reset these two, so they mean something only right after an operation
// has reported failure.
bool SmbAccess::fail(int code, std::string text) {
    error_ = code;
    errorText_ = std::move(text);
    return false;
}

// server must be in the form serverOf gives, or the entry is not found. The result is a copy
// holding the password, which the caller has to wipe.
std::optional<SmbAccess::Logon> SmbAccess::logonFor(const std::string& server) const {
    std::lock_guard lock(logons_mutex_);
    const auto it = logons_.find(server);
    if (it == logons_.end())
        return std::nullopt;
    return it->second;
}

// scoped_lock takes both mutexes without a deadlock even when two accesses copy from each other at
// the same moment. other must not be this object, whose mutex would then be locked twice.
void SmbAccess::copyLogonsFrom(const SmbAccess& other) {
    std::scoped_lock lock(logons_mutex_, other.logons_mutex_);
    logons_ = other.logons_;
}

// Asks the front end for a logon to the server of path and stores it for authenticate. Returns
// false when no prompter is set, the user declines or the time runs out. The caller must not hold
// the library lock, as the wait can last minutes.
bool SmbAccess::askLogon(const std::string& path) {
    const SmbLogonPrompter prompter = smbLogonPrompter();
    if (!prompter)
        return false;
    const SmbPath p = splitPath(path);
    SmbLogonQuestion question;
    question.server = serverOf(p.authority);
    question.share = p.parts.empty() ? std::string() : p.parts.front();
    question.user = userOf(p.authority);
    question.text = "Connecting to " + std::string(kScheme) + question.server +
                    (question.share.empty() ? "" : "/" + question.share);

    struct Waiter {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false; // guarded by mutex
        SmbLogonAnswer answer; // guarded by mutex
    };
    // The reply may come after this call gave up; it then only fills the
    // waiter, which it keeps alive.
    auto waiter = std::make_shared<Waiter>();
    // Called with no lock held, so the prompter may reply from another thread or before it
    // returns. In the latter case the predicate of the wait below is already true.
    prompter(question, [waiter](SmbLogonAnswer answer) {
        std::lock_guard lock(waiter->mutex);
        // Either a second reply or one that comes after the wait was given up. It is not used, so
        // its password is cleared at once.
        if (waiter->answered) {
            wipe(answer.password);
            return;
        }
        waiter->answer = std::move(answer);
        waiter->answered = true;
        waiter->done.notify_all();
    });
    std::unique_lock lock(waiter->mutex);
    // BLOCKING until the front end answers, at most kLogonAnswerTimeout.
    waiter->done.wait_for(lock, kLogonAnswerTimeout, [&] { return waiter->answered; });
    const bool accepted = waiter->answered && waiter->answer.accepted;
    // Set after a time-out as well, so that a late reply takes the branch above that discards it.
    waiter->answered = true;
    if (!accepted) {
        wipe(waiter->answer.password);
        return false;
    }
    std::lock_guard logonsLock(logons_mutex_);
    // Creates the entry or reuses the one the server has just refused, whose password is wiped
    // before the new one replaces it.
    Logon& logon = logons_[question.server];
    wipe(logon.password);
    logon.user = waiter->answer.user.empty() ? question.user : waiter->answer.user;
    logon.password = std::move(waiter->answer.password);
    wipe(waiter->answer.password);
    return true;
}

// Runs call under the library lock and turns its result into true, or into fail with the code.
// call reports failure by returning false with errno set. It can run twice, so it must start
// afresh each time and leave nothing open when it fails.
template <class Call> bool SmbAccess::withLogon(const std::string& path, Call call) {
    if (!ready())
        return false;
    // Checked here for every caller: they build their URL beforehand, and an empty one does not
    // reach call.
    if (encodeUrl(path).empty())
        return fail(EINVAL, "Not a usable smb:// path: put no password or options in it");
    // The lock covers one attempt and is released before askLogon, so a question waiting for its
    // answer does not hold up other accesses. errno is cleared first, so a value from an earlier
    // call is not taken for this one's; a failure that sets none counts as EIO.
    const auto attempt = [&](int& code) {
        std::lock_guard library(libraryMutex());
        errno = 0;
        const bool ok = call();
        code = errno ? errno : EIO;
        return ok;
    };
    int code = 0;
    if (attempt(code))
        return true;
    // Only a refusal leads to a question, and only once. If the user declines, code still holds
    // the refusal; if the second attempt fails, code holds the new reason.
    if ((code == EACCES || code == EPERM) && askLogon(path) && attempt(code))
        return true;
    return fail(code);
}

bool SmbAccess::list(const std::string& path, std::vector<FileDetails>& entries) {
    return onWorker([&] {
        entries.clear();
        const SmbPath where = splitPath(path);
        const std::string url = encodeUrl(path);
        // Only below a share do entries have sizes and times, so only there is the call used that
        // returns the attributes along with each name.
        const bool inShare = where.parts.size() >= 1 && !where.authority.empty();
        return withLogon(path, [&] {
            // Cleared again, because a second attempt after a logon would otherwise add to the
            // entries of the first.
            entries.clear();
            SMBCCTX* c = context_->ctx;
            SMBCFILE* dir = smb().smbc_getFunctionOpendir(c)(c, url.c_str());
            if (!dir)
                return false;
            if (inShare) {
                struct stat st {};
                while (entries.size() < kMaxEntries) {
                    const libsmb_file_info* info =
                        smb().smbc_getFunctionReaddirPlus2(c)(c, dir, &st);
                    if (!info || !info->name)
                        break;
                    // The capacity is one above the limit, so a name of 1025 bytes or more arrives
                    // as 1025 bytes and is skipped by the check below.
                    const std::string name = boundedName(info->name, kMaxNameLength + 1);
                    if (!acceptableName(name.data(), name.size()))
                        continue;
                    FileDetails e;
                    e.name = name;
                    e.is_directory = S_ISDIR(st.st_mode);
                    e.modified = static_cast<std::int64_t>(info->mtime_ts.tv_sec);
                    // The server's size is unsigned. One above INT64_MAX is held at that value, as
                    // it would turn negative in the signed field.
                    if (!e.is_directory)
                        e.size = static_cast<std::int64_t>(
                            std::min<std::uint64_t>(info->size, INT64_MAX));
                    entries.push_back(std::move(e));
                }
            } else {
                while (entries.size() < kMaxEntries) {
                    const smbc_dirent* d = smb().smbc_getFunctionReaddir(c)(c, dir);
                    if (!d)
                        break;
                    const std::string name = boundedName(d->name, d->namelen + 1);
                    if (!acceptableName(name.data(), name.size()))
                        continue;
                    FileDetails e;
                    e.is_directory = true;
                    if (d->comment && d->commentlen > 0)
                        e.comment = boundedName(d->comment, d->commentlen + 1);
                    if (d->smbc_type == SMBC_WORKGROUP || d->smbc_type == SMBC_SERVER)
                        e.name = std::string(kScheme) + name;
                    else if (d->smbc_type == SMBC_FILE_SHARE && !where.authority.empty())
                        e.name = joinPath(where) + "/" + name;
                    else
                        continue;
                    entries.push_back(std::move(e));
                }
            }
            smb().smbc_getFunctionClosedir(c)(c, dir);
            return true;
        });
    });
}

// Lists the workgroups, then the servers of each. Browsing is a help and not a request for one
// place, so a failure gives an empty list, and a workgroup that cannot be listed is passed over.
std::vector<FileDetails> SmbAccess::browseServers() {
    return onWorker([&]() -> std::vector<FileDetails> {
        std::vector<FileDetails> servers;
        std::vector<FileDetails> workgroups;
        if (!list(std::string(kScheme), workgroups))
            return servers;
        if (workgroups.size() > kMaxWorkgroups)
            workgroups.resize(kMaxWorkgroups);
        for (const FileDetails& group : workgroups) {
            std::vector<FileDetails> found;
            if (!list(group.name, found))
                continue;
            for (FileDetails& server : found) {
                // A server found in several workgroups is listed once. The names are compared
                // exactly as they were received.
                const bool known = std::any_of(servers.begin(), servers.end(), [&](const auto& s) {
                    return s.name == server.name;
                });
                if (!known && servers.size() < kMaxEntries)
                    servers.push_back(std::move(server));
            }
        }
        return servers;
    });
}

bool SmbAccess::openRead(const std::string& path, std::int64_t offset) {
    return onWorker([&] {
        // One transfer at a time: a second open is refused and the first goes on.
        if (file_)
            return fail(EBUSY);
        const std::string url = encodeUrl(path);
        return withLogon(path, [&] {
            SMBCCTX* c = context_->ctx;
            SMBCFILE* f = smb().smbc_getFunctionOpen(c)(c, url.c_str(), O_RDONLY, 0);
            if (!f)
                return false;
            if (offset != 0 &&
                smb().smbc_getFunctionLseek(c)(c, f, static_cast<off_t>(offset), SEEK_SET) < 0) {
                // Closing may change errno, which withLogon reads after this returns, so the
                // reason for the failed seek is put back.
                const int code = errno;
                smb().smbc_getFunctionClose(c)(c, f);
                errno = code;
                return false;
            }
            file_ = f;
            // The size a server announces bounds what is read: one that keeps
            // sending would fill the disk.
            struct stat st {};
            // -1 stands for no known size, when the attributes cannot be read or the path is not a
            // regular file; read then goes on until the server reports the end.
            read_end_ =
                smb().smbc_getFunctionStat(c)(c, url.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                    ? static_cast<std::int64_t>(st.st_size)
                    : -1;
            // Counted from the start of the file, like read_end_: resuming a file of 1000 bytes at
            // 400 leaves 600 due.
            read_at_ = offset;
            return true;
        });
    });
}

// With create, offset is ignored and the file starts empty at 0. Otherwise, for an existing file
// of 500 bytes, an offset of 200 cuts it to 200 bytes and writes from there, while -1 appends at
// 500. start, which may be null, receives that position and is set only on success.
bool SmbAccess::openWrite(const std::string& path, bool create, std::int64_t offset,
                          std::int64_t* start) {
    return onWorker([&] {
        if (file_)
            return fail(EBUSY);
        const std::string url = encodeUrl(path);
        return withLogon(path, [&] {
            SMBCCTX* c = context_->ctx;
            // Finding the end of an existing file reads its attributes, which a
            // write-only handle may not do.
            const int flags = create ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDWR;
            SMBCFILE* f = smb().smbc_getFunctionOpen(c)(c, url.c_str(), flags, 0644);
            if (!f)
                return false;
            off_t at = 0;
            if (!create) {
                at = offset == -1 ? smb().smbc_getFunctionLseek(c)(c, f, 0, SEEK_END)
                                  : smb().smbc_getFunctionLseek(c)(c, f, static_cast<off_t>(offset),
                                                                   SEEK_SET);
                // Cuts at the position the seek returned, so the file ends exactly where writing
                // begins. After -1 that is the present end and the length stays the same.
                if (at < 0 || smb().smbc_getFunctionFtruncate(c)(c, f, at) != 0) {
                    const int code = errno ? errno : EIO;
                    smb().smbc_getFunctionClose(c)(c, f);
                    errno = code;
                    return false;
                }
            }
            if (start)
                *start = static_cast<std::int64_t>(at);
            file_ = f;
            return true;
        });
    });
}

// Returns the number of bytes read, 0 at the end of the file or with no transfer open, and -1
// after fail. There is no logon question here: the open file already has its connection.
long SmbAccess::read(std::span<char> buffer) {
    return onWorker([&]() -> long {
        if (!file_)
            return 0;
        std::lock_guard library(libraryMutex());
        SMBCCTX* c = context_->ctx;
        // At the size, one byte more tells the end of the file from a surplus.
        char probe[1];
        std::span<char> into = buffer;
        // For a size of 1000 with 900 read and a buffer of 256, 100 bytes are due and the request
        // is cut to 100. The next call has 0 due and asks for one byte into probe: getting none is
        // the normal end, getting one is an error. An offset beyond the size also counts as 0 due.
        if (read_end_ >= 0) {
            const std::int64_t due = std::max<std::int64_t>(read_end_ - read_at_, 0);
            if (due == 0)
                into = probe;
            else if (static_cast<std::uint64_t>(due) < into.size())
                into = into.first(static_cast<std::size_t>(due));
        }
        errno = 0;
        const ssize_t n = smb().smbc_getFunctionRead(c)(c, static_cast<SMBCFILE*>(file_),
                                                        into.data(), into.size());
        if (n < 0) {
            fail(errno ? errno : EIO);
            return -1;
        }
        // The pointer tells that this was the extra request. Its byte stays in probe, so the
        // caller's buffer is not touched.
        if (n > 0 && into.data() == probe) {
            fail(EFBIG, std::string(kReadPastSize) + std::to_string(read_end_) + " bytes");
            return -1;
        }
        // A server claiming more than was asked for is not believed.
        const auto got = std::min<std::size_t>(static_cast<std::size_t>(n), into.size());
        read_at_ += static_cast<std::int64_t>(got);
        return static_cast<long>(got);
    });
}

// Returns true only when the whole buffer was taken. After a failure part of it may already be in
// the file.
bool SmbAccess::write(std::span<const char> data) {
    return onWorker([&] {
        if (!file_)
            return fail(EBADF);
        std::lock_guard library(libraryMutex());
        SMBCCTX* c = context_->ctx;
        std::size_t done = 0;
        while (done < data.size()) {
            errno = 0;
            const ssize_t n = smb().smbc_getFunctionWrite(c)(
                c, static_cast<SMBCFILE*>(file_), data.data() + done, data.size() - done);
            // Zero bytes written counts as a failure too, because the loop would otherwise repeat
            // the same request without end.
            if (n <= 0)
                return fail(n < 0 && errno ? errno : EIO);
            // If 600 of 1000 bytes are taken, the next round sends the other 400. The bound keeps
            // done from passing data.size(), where the unsigned difference would wrap to a huge
            // length.
            done += std::min<std::size_t>(static_cast<std::size_t>(n), data.size() - done);
        }
        return true;
    });
}

// With no transfer open this succeeds, so it can be called twice.
bool SmbAccess::close() {
    return onWorker([&] {
        if (!file_)
            return true;
        std::lock_guard library(libraryMutex());
        SMBCCTX* c = context_->ctx;
        errno = 0;
        const int result = smb().smbc_getFunctionClose(c)(c, static_cast<SMBCFILE*>(file_));
        // Forgotten even when closing failed: the handle must not be used again, and a file_ left
        // set would make every later open fail with EBUSY.
        file_ = nullptr;
        read_end_ = -1;
        return result == 0 || fail(errno ? errno : EIO);
    });
}

bool SmbAccess::remove(const std::string& path) {
    return onWorker([&] {
        const std::string url = encodeUrl(path);
        return withLogon(path, [&] {
            return smb().smbc_getFunctionUnlink(context_->ctx)(context_->ctx, url.c_str()) == 0;
        });
    });
}

bool SmbAccess::removeDirectory(const std::string& path) {
    return onWorker([&] {
        const std::string url = encodeUrl(path);
        return withLogon(path, [&] {
            return smb().smbc_getFunctionRmdir(context_->ctx)(context_->ctx, url.c_str()) == 0;
        });
    });
}

// A directory that already exists counts as made. The test of errno works because withLogon clears
// it before each attempt.
bool SmbAccess::makeDirectory(const std::string& path) {
    return onWorker([&] {
        const std::string url = encodeUrl(path);
        return withLogon(path, [&] {
            return smb().smbc_getFunctionMkdir(context_->ctx)(context_->ctx, url.c_str(), 0755) ==
                       0 ||
                   errno == EEXIST;
        });
    });
}

bool SmbAccess::rename(const std::string& from, const std::string& to) {
    return move(from, to, false);
}

bool SmbAccess::replace(const std::string& from, const std::string& to) {
    return move(from, to, true);
}

// Serves rename and replace. A logon question is about the server of from, the path given to
// withLogon.
bool SmbAccess::move(const std::string& from, const std::string& to, bool replacing) {
    return onWorker([&] {
        const std::string fromUrl = encodeUrl(from);
        const std::string toUrl = encodeUrl(to);
        // withLogon checks only from, so the target is checked here.
        if (toUrl.empty())
            return fail(EINVAL, "Not a usable smb:// path: put no password or options in it");
        return withLogon(from, [&] {
            SMBCCTX* c = context_->ctx;
            const auto renamed = [&] {
                return smb().smbc_getFunctionRename(c)(c, fromUrl.c_str(), c, toUrl.c_str()) == 0;
            };
            if (!replacing) {
                // A rename never takes the place of another entry.
                struct stat st {};
                if (smb().smbc_getFunctionStat(c)(c, toUrl.c_str(), &st) == 0) {
                    // The successful stat set no error, so the reason has to be given for
                    // withLogon to report.
                    errno = EEXIST;
                    return false;
                }
                return renamed();
            }
            errno = 0;
            if (renamed())
                return true;
            // Servers that do not rename over an existing file answer EEXIST; only then is the
            // target deleted and the rename repeated. Any other failure leaves the target where it
            // is.
            if (errno != EEXIST)
                return false;
            return smb().smbc_getFunctionUnlink(c)(c, toUrl.c_str()) == 0 && renamed();
        });
    });
}

bool SmbAccess::setModified(const std::string& path, std::int64_t time) {
    return onWorker([&] {
        const std::string url = encodeUrl(path);
        return withLogon(path, [&] {
            // The first entry is the access time and the second the modification time. The call
            // sets both, so the access time gets the same value, in whole seconds.
            timeval times[2] = {};
            times[0].tv_sec = static_cast<time_t>(time);
            times[1].tv_sec = static_cast<time_t>(time);
            return smb().smbc_getFunctionUtimes(context_->ctx)(context_->ctx, url.c_str(), times) ==
                   0;
        });
    });
}

} // namespace tarn

// libsmbclient keeps process-wide state (the name of its log file, its
// configuration) in talloc memory it never frees; the leak checker of the
// sanitizer builds is told so (its quick stacks end in libtalloc). Weak, so that a
// program with its own list keeps it.
extern "C" __attribute__((weak, visibility("default"))) const char* __lsan_default_suppressions() {
    // One suppression on each line; a leak is left out of the report when a frame of its stack
    // matches one of these names.
    return "leak:libtalloc.so\nleak:libsmbclient.so\n";
}
