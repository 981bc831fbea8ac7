// tarn-cli: a command-line front over the same connections the windows use.
// The connections live on a thread with an event loop; the command runs on
// the main thread as a worker that waits on their events, the way the
// operation engine drives them.

#include "app/cli/TerminalHostKeys.h"
#include "config/Configuration.h"
#include "config/TransferModes.h"
#include "core/Connection.h"
#include "core/ConnectionFactory.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "platform/EventLoopThread.h"
#include "sftp/KeyFile.h"
#include "sftp/SftpConnection.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tarn::cli {
namespace {

constexpr int kCommandWaitMs = 30000;
constexpr int kLongCommandWaitMs = 60000;
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr char kAnonymousPassword[] = "tarn@";

const char kUsage[] =
    "usage: tarn-cli [--active] [--ascii|--binary] [--log] [--key FILE] [--batch] COMMAND ARGS\n"
    "  ls URL               list a directory\n"
    "  get URL FILE         download\n"
    "  put FILE URL         upload\n"
    "  mkdir URL | rmdir URL | rm URL\n"
    "  mv URL NEWNAME       rename within the directory\n"
    "  chmod MODE URL\n"
    "  quote URL COMMAND    send a raw command\n"
    "URL: ftp://[user@]host[:port]/path, ftpes://... (explicit TLS), ftps://... (implicit\n"
    "     TLS, port 990),\n"
    "     sftp://[user@]host[:port]/path, or a local path.\n"
    "The password comes from TARN_PASSWORD, else from a prompt on the terminal.\n"
    "SFTP: --key FILE logs in with that private key (its passphrase is the password);\n"
    "the ssh-agent is used when SSH_AUTH_SOCK is set. Host keys are checked against\n"
    "~/.ssh/known_hosts; an unknown or changed key is asked about on the terminal,\n"
    "and refused without one or with --batch (which never prompts).\n";

struct Target {
    bool remote = false;
    ConnectType connectType = ConnectType::Local;
    std::string host;
    int port = 21;
    std::string user;
    std::string path;
};

std::string loginName() {
    if (const passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

// sftp://[user@]host[:port]/path; the user defaults to the login name, as
// with ssh.
std::optional<Target> parseSftpTarget(const QString& q) {
    const QUrl url(q, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    Target t;
    t.remote = true;
    t.connectType = ConnectType::Sftp;
    t.host = url.host().toStdString();
    t.port = url.port(22);
    t.user = url.userName().isEmpty() ? loginName() : url.userName().toStdString();
    t.path = url.path(QUrl::FullyDecoded).toStdString();
    if (t.path.empty())
        t.path = "/";
    return t;
}

std::optional<Target> parseTarget(const std::string& text) {
    Target t;
    const QString q = QString::fromStdString(text);
    if (q.startsWith("sftp://"))
        return parseSftpTarget(q);
    if (q.startsWith("ftp://") || q.startsWith("ftpes://") || q.startsWith("ftps://")) {
        const QUrl url(q, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            return std::nullopt;
        t.remote = true;
        const bool implicit = q.startsWith("ftps://");
        t.connectType = implicit                   ? ConnectType::FtpImplicitTls
                        : q.startsWith("ftpes://") ? ConnectType::FtpOverTls
                                                   : ConnectType::Ftp;
        t.host = url.host().toStdString();
        t.port = url.port(implicit ? 990 : 21);
        t.user = url.userName().isEmpty() ? "anonymous" : url.userName().toStdString();
        t.path = url.path(QUrl::FullyDecoded).toStdString();
        if (t.path.empty())
            t.path = "/";
        return t;
    }
    if (q.contains("://"))
        return std::nullopt;
    t.path = QFileInfo(q).absoluteFilePath().toStdString();
    return t;
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return {"/", p};
    return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

// The length of the UTF-8 sequence at the start of text, or 0 when it is not
// one (stray continuation bytes, overlong forms, surrogates, past U+10FFFF,
// cut short).
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80; // bounds of the second byte
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    }
    return length;
}

// Server text made safe for a terminal: control characters (C0, DEL and the
// C1 range, which some terminals obey even as UTF-8) and bytes that are not
// UTF-8 become \xNN, so that a server cannot move the cursor, set the
// title or change colours. Tabs, blanks and UTF-8 text stay as they are.
std::string printable(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char c) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text.substr(i));
        const bool c1Control =
            c == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        if (length == 0 || c1Control) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Prints text from a server line by line (a multi-line reply holds several),
// each made printable: the first after first, the others after rest.
void printLines(std::FILE* to, std::string_view first, std::string_view rest,
                std::string_view text) {
    std::string_view prefix = first;
    for (;;) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::fprintf(to, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(),
                     printable(line).c_str());
        if (end == std::string_view::npos || end + 1 == text.size())
            return;
        text.remove_prefix(end + 1);
        prefix = rest;
    }
}

// The prompt for the secret of target, or empty when none is to be asked:
// an SFTP login with a key file that is not encrypted needs none.
std::string secretPrompt(const Target& t, const std::string& keyFile) {
    if (t.connectType != ConnectType::Sftp)
        return "Password for " + t.user + "@" + t.host + ": ";
    if (keyFile.empty())
        return "Password for " + t.user + "@" + t.host + ": ";
    if (isEncryptedKeyFile(keyFile))
        return "Passphrase for " + keyFile + ": ";
    return {};
}

std::string readPassword(const Target& t, const std::string& keyFile, bool batch) {
    if (const char* env = std::getenv("TARN_PASSWORD"))
        return env;
    if (t.connectType != ConnectType::Sftp && (t.user == "anonymous" || t.user == "ftp"))
        return kAnonymousPassword;
    const std::string prompt = secretPrompt(t, keyFile);
    if (batch || prompt.empty())
        return {};
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return {};
    std::fprintf(tty, "%s", prompt.c_str());
    std::fflush(tty);
    termios old{};
    const int fd = fileno(tty);
    const bool haveTermios = tcgetattr(fd, &old) == 0;
    if (haveTermios) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    char buffer[1024] = {};
    const bool got = std::fgets(buffer, sizeof(buffer), tty) != nullptr;
    if (haveTermios)
        tcsetattr(fd, TCSAFLUSH, &old);
    std::fprintf(tty, "\n");
    std::fclose(tty);
    std::string password = got ? buffer : "";
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r'))
        password.pop_back();
    return password;
}

// Records the events of one connection for the waiting command; prints the
// protocol log on request. Events arrive on the connection's thread.
class Waiter : public Notifier {
public:
    struct Outcome {
        bool done = false;
        bool ok = false;
        int code = 0;
        std::string text;
    };

    explicit Waiter(bool log) : log_(log) {}

    void OnTransferBegun(CConnection&, OperationCode op, const std::string&) override {
        std::lock_guard lock(mutex_);
        begun_[static_cast<int>(op)] = true;
        cond_.notify_all();
    }
    void OnBegin(CConnection&, OperationCode, std::int64_t) override {}
    void OnProgress(CConnection&, OperationCode, std::int64_t, const std::string&,
                    std::int64_t) override {}
    void OnEnd(CConnection&, OperationCode op, std::int64_t) override {
        finish(op, {true, true, 0, {}});
    }
    void OnError(CConnection&, OperationCode op, int code, const std::string& text) override {
        finish(op, {true, false, code, text});
    }
    void OnCancel(CConnection&, OperationCode op) override {
        finish(op, {true, false, 0, "Cancelled"});
    }
    void OnProtocolLine(Direction d, CConnection&, const std::string& text) override {
        std::lock_guard lock(mutex_);
        if (d == Direction::Received)
            received_.push_back(text);
        if (log_) {
            const char* prefix = d == Direction::Sent ? "> " : "< ";
            printLines(stderr, prefix, prefix, text);
        }
    }

    void expect(OperationCode op) {
        std::lock_guard lock(mutex_);
        outcomes_.erase(static_cast<int>(op));
        begun_.erase(static_cast<int>(op));
        received_.clear();
    }

    // BLOCKING up to ms.
    Outcome wait(OperationCode op, int ms) {
        std::unique_lock lock(mutex_);
        const int key = static_cast<int>(op);
        if (!cond_.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return outcomes_[key].done; }))
            return {true, false, 0, "Timed out"};
        return outcomes_[key];
    }

    // BLOCKING up to ms: true once the transfer began, false when it ended first.
    bool waitBegun(OperationCode op, int ms) {
        std::unique_lock lock(mutex_);
        const int key = static_cast<int>(op);
        cond_.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return begun_[key] || outcomes_[key].done; });
        return begun_[key];
    }

    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void finish(OperationCode op, Outcome o) {
        std::lock_guard lock(mutex_);
        outcomes_[static_cast<int>(op)] = std::move(o);
        cond_.notify_all();
    }

    const bool log_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::map<int, Outcome> outcomes_;
    std::map<int, bool> begun_;
    std::vector<std::string> received_;
};

// The reason the connection gave for op failing, when it gave one by now.
std::string failureText(Waiter& waiter, OperationCode op, const std::string& fallback) {
    const Waiter::Outcome o = waiter.wait(op, 0);
    if (o.ok || o.text.empty() || o.text == "Timed out")
        return fallback;
    return o.text;
}

struct Options {
    bool active = false;
    bool log = false;
    bool batch = false;
    std::string keyFile;
    TransferMode mode = TransferMode::Automatic;
};

class Failure {
public:
    explicit Failure(std::string text) : text(std::move(text)) {}
    std::string text;
};

// An SFTP connect may wait for the user to answer a host-key question.
int connectWait(const Target& target) {
    return target.connectType == ConnectType::Sftp ? kSftpConnectTimeoutMs + kHostKeyAnswerTimeoutMs
                                                   : kCommandWaitMs;
}

// One side of a command: a connection made on the loop thread, logged in.
class Endpoint {
public:
    Endpoint(EventLoopThread& loop, Configuration& store, const Target& target,
             const Options& options)
        : loop_(loop), target_(target) {
        waiter_ = makeRef<Waiter>(options.log && target.remote);
        profile_ =
            target.remote
                ? store.CreateTemporaryProfile(target.host, target.port, target.user,
                                               readPassword(target, options.keyFile, options.batch),
                                               static_cast<int>(target.connectType), {})
                : makeRef<ServerConfiguration>();
        if (!target.remote)
            profile_->Set("connect_type", std::to_string(static_cast<int>(ConnectType::Local)));
        if (options.active)
            profile_->Set("connect.passive", "0");
        if (target.connectType == ConnectType::Sftp && !options.keyFile.empty())
            profile_->Set("keyfile", options.keyFile);
        loop_.invoke([&] { connection_ = profile_->CreateConnection(); });
        if (!connection_)
            throw Failure("no connection for this kind of target");
        try {
            connection_->LoadSettings();
            connection_->setTransferMode(options.mode);
            connection_->AddListener(waiter_.get());
            if (!connection_->isConnected())
                run(
                    OperationCode::Connect, [&] { return connection_->Connect(); },
                    connectWait(target));
            if (!connection_->isLoggedIn())
                run(OperationCode::Login, [&] { return connection_->Login(); });
        } catch (...) {
            // No destructor runs for a half-made endpoint: let go of the
            // connection here, on its own thread.
            release();
            throw;
        }
    }

    ~Endpoint() { release(); }

    // Runs one asynchronous operation and waits for its end; throws with the
    // connection's error text on failure.
    void run(OperationCode op, const std::function<bool()>& start, int ms = kCommandWaitMs) {
        waiter_->expect(op);
        if (!start())
            throw Failure(failureText(*waiter_, op, "The operation did not start"));
        const Waiter::Outcome o = waiter_->wait(op, ms);
        if (!o.ok)
            throw Failure(o.text);
    }

    // Enters the directory of path and answers its last component.
    std::string enterParent(const std::string& path) {
        // No structured binding: Clang before 16 cannot capture one in a lambda.
        const std::pair<std::string, std::string> parts = splitPath(path);
        const std::string& dir = parts.first;
        run(OperationCode::ChangeDirectory, [&] { return connection_->ChangeDirectory(dir); });
        return parts.second;
    }

    CConnection& connection() { return *connection_; }
    Waiter& waiter() { return *waiter_; }
    const Target& target() const { return target_; }

private:
    void release() {
        if (!connection_)
            return;
        connection_->Disconnect();
        connection_->RemoveListener(waiter_.get());
        loop_.invoke([&] { connection_.reset(); });
    }

    EventLoopThread& loop_;
    Target target_;
    Ref<Waiter> waiter_;
    Ref<ServerConfiguration> profile_;
    Ref<CConnection> connection_;
};

void printListing(const Listing& listing) {
    for (const auto& [index, e] : listing) {
        std::string attributes = e.attributes;
        if (attributes.empty())
            attributes = e.is_directory ? "d---------" : "----------";
        char date[32] = "";
        const std::time_t t = static_cast<std::time_t>(e.modified);
        std::tm local{};
        if (e.modified != 0 && localtime_r(&t, &local))
            std::strftime(date, sizeof(date), "%b %d %Y %H:%M", &local);
        std::printf("%-10s %-10s %14lld %-17s %s\n", printable(attributes).c_str(),
                    e.owner.empty() ? "-" : printable(e.owner).c_str(),
                    static_cast<long long>(e.size), date, printable(e.displayName()).c_str());
    }
}

// Copies one file from source to destination through Read and Write.
void copy(Endpoint& source, const std::string& from, Endpoint& destination, const std::string& to) {
    CConnection& src = source.connection();
    CConnection& dst = destination.connection();
    source.waiter().expect(OperationCode::Download);
    if (!src.OpenRead(from, 0))
        throw Failure("The download did not start: " +
                      failureText(source.waiter(), OperationCode::Download, "no reason given"));
    if (src.isRemote() && !source.waiter().waitBegun(OperationCode::Download, kCommandWaitMs))
        throw Failure(source.waiter().wait(OperationCode::Download, 0).text);
    destination.waiter().expect(OperationCode::Upload);
    if (!dst.OpenWrite(to, true, 0)) {
        const std::string why =
            failureText(destination.waiter(), OperationCode::Upload, "no reason given");
        src.CloseTransfer();
        throw Failure("The upload did not start: " + why);
    }
    if (dst.isRemote() && !destination.waiter().waitBegun(OperationCode::Upload, kCommandWaitMs)) {
        src.CloseTransfer();
        throw Failure(destination.waiter().wait(OperationCode::Upload, 0).text);
    }
    std::vector<char> buffer(kBlockSize);
    std::int64_t total = 0;
    const bool progress = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    auto lastShown = start;
    bool writeFailed = false;
    std::string writeError;
    for (;;) {
        const int n = src.Read(buffer);
        if (n <= 0)
            break;
        int at = 0;
        while (at < n) {
            const int w = dst.Write({buffer.data() + at, static_cast<std::size_t>(n - at)});
            if (w <= 0) {
                writeFailed = true;
                // Taken now: closing the transfer reports its own end later.
                writeError =
                    failureText(destination.waiter(), OperationCode::Upload, "Writing failed");
                break;
            }
            at += w;
        }
        if (writeFailed)
            break;
        total += n;
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - lastShown > std::chrono::milliseconds(200)) {
            lastShown = now;
            const double seconds = std::chrono::duration<double>(now - start).count();
            std::fprintf(stderr, "\r%lld bytes, %.1f MB/s   ", static_cast<long long>(total),
                         seconds > 0 ? static_cast<double>(total) / seconds / 1e6 : 0.0);
        }
    }
    if (progress)
        std::fprintf(stderr, "\r%lld bytes%20s\n", static_cast<long long>(total), "");
    if (writeFailed)
        src.Abort();
    src.CloseTransfer();
    const Waiter::Outcome read = source.waiter().wait(OperationCode::Download, kCommandWaitMs);
    dst.CloseTransfer();
    const Waiter::Outcome written =
        destination.waiter().wait(OperationCode::Upload, kCommandWaitMs);
    // A failed write aborts the download, so its reason comes first.
    if (writeFailed)
        throw Failure(written.ok || written.text.empty() ? writeError : written.text);
    if (!read.ok)
        throw Failure(read.text);
    if (!written.ok)
        throw Failure(written.text.empty() ? "Writing failed" : written.text);
}

int runCommand(EventLoopThread& loop, Configuration& store, const Options& options,
               const std::vector<std::string>& args) {
    auto target = [&](const std::string& text) {
        std::optional<Target> t = parseTarget(text);
        if (!t)
            throw Failure("not a URL or path: " + text);
        return *t;
    };
    auto remote = [&](const std::string& text) {
        Target t = target(text);
        if (!t.remote)
            throw Failure("not an ftp://, ftpes://, ftps:// or sftp:// URL: " + text);
        return t;
    };
    const std::string& command = args[0];
    const std::size_t argc = args.size() - 1;
    auto need = [&](std::size_t n) {
        if (argc != n)
            throw Failure("wrong number of arguments for " + command + "\n" + kUsage);
    };
    if (command == "ls") {
        need(1);
        Endpoint e(loop, store, target(args[1]), options);
        e.run(OperationCode::List, [&] { return e.connection().List(e.target().path); });
        Listing listing;
        e.connection().GetListing(listing);
        if (const auto* ftp = dynamic_cast<const CFTPConnection*>(&e.connection());
            ftp && options.log)
            std::fprintf(stderr, "listing form: %s\n",
                         ftp->lastListingForm() == ListingForm::Mlsd ? "MLSD" : "LIST");
        printListing(listing);
    } else if (command == "get" || command == "put") {
        need(2);
        const Target from = command == "get" ? remote(args[1]) : target(args[1]);
        const Target to = command == "get" ? target(args[2]) : remote(args[2]);
        Endpoint source(loop, store, from, options);
        Endpoint destination(loop, store, to, options);
        copy(source, from.path, destination, to.path);
    } else if (command == "mkdir" || command == "rmdir" || command == "rm") {
        need(1);
        Endpoint e(loop, store, target(args[1]), options);
        const std::string name = e.enterParent(e.target().path);
        CConnection& c = e.connection();
        if (command == "mkdir")
            e.run(
                OperationCode::MakeDirectory, [&] { return c.MakeDirectory(name); },
                kLongCommandWaitMs);
        else if (command == "rmdir")
            e.run(
                OperationCode::RemoveDirectory, [&] { return c.RemoveDirectory(name); },
                kLongCommandWaitMs);
        else
            e.run(
                OperationCode::DeleteFile, [&] { return c.DeleteFile(name); }, kLongCommandWaitMs);
    } else if (command == "mv") {
        need(2);
        Endpoint e(loop, store, target(args[1]), options);
        const std::string name = e.enterParent(e.target().path);
        e.run(
            OperationCode::Rename, [&] { return e.connection().Rename(name, args[2]); },
            kLongCommandWaitMs);
    } else if (command == "chmod") {
        need(2);
        Endpoint e(loop, store, target(args[2]), options);
        const std::string name = e.enterParent(e.target().path);
        e.run(
            OperationCode::Chmod, [&] { return e.connection().Chmod(args[1], name); },
            kLongCommandWaitMs);
    } else if (command == "quote") {
        need(2);
        Endpoint e(loop, store, remote(args[1]), options);
        e.run(OperationCode::CustomCommand, [&] { return e.connection().CustomCommand(args[2]); });
        for (const std::string& line : e.waiter().received())
            printLines(stdout, "", "", line);
    } else {
        throw Failure("unknown command " + command + "\n" + kUsage);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--active")
            options.active = true;
        else if (a == "--ascii")
            options.mode = TransferMode::Text;
        else if (a == "--binary")
            options.mode = TransferMode::Binary;
        else if (a == "--log")
            options.log = true;
        else if (a == "--batch")
            options.batch = true;
        else if (a == "--key" && i + 1 < argc)
            options.keyFile =
                QFileInfo(QString::fromLocal8Bit(argv[++i])).absoluteFilePath().toStdString();
        else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else
            args.push_back(a);
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // A store of its own in a temporary directory: the command line leaves
    // no files behind, and Automatic uses the default transfer-mode table.
    QTemporaryDir storeDir;
    if (!storeDir.isValid()) {
        std::fprintf(stderr, "tarn-cli: no temporary directory\n");
        return 1;
    }
    const std::filesystem::path base = storeDir.path().toStdString();
    Configuration& store = Configuration::OpenInstance(base, base / "keys");
    registerFtpConnections(store);
    registerLocalConnection();
    registerSftpConnection(store);
    installTerminalHostKeyPrompter(options.batch);
    EventLoopThread loop("connections");
    loop.start();
    int rc = 0;
    try {
        rc = runCommand(loop, store, options, args);
    } catch (const Failure& f) {
        // The text may be a server's reply.
        printLines(stderr, "tarn-cli: ", "", f.text);
        rc = 1;
    }
    loop.stop();
    removeTerminalHostKeyPrompter();
    return rc;
}

} // namespace tarn::cli

int main(int argc, char** argv) {
    return tarn::cli::main(argc, argv);
}
