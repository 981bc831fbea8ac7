// tarn-cli: a command-line front over the same connections and operation
// engine the windows use. This file reads the command line; the commands
// themselves are in CliCommands.cpp.

#include "app/cli/CliShared.h"
#include "app/cli/TerminalHostKeys.h"
#include "app/cli/TerminalSmbLogon.h"
#include "config/Configuration.h"
#include "config/TransferModes.h"
#include "core/Connection.h"
#include "core/ConnectionFactory.h"
#include "core/ServerUrl.h"
#include "ftp/FtpConnection.h"
#include "local/LocalConnection.h"
#include "platform/EventLoopThread.h"
#include "sftp/KeyFile.h"
#include "sftp/SftpConnection.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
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

// What readPassword hands over for the users "anonymous" and "ftp" on connections other than SFTP,
// so that such a login never stops at a prompt.
constexpr char kAnonymousPassword[] = "tarn@";
// The ranges of the numeric options: the profile dialog's retries, the
// scheduling dialog's tolerance and the search dialog's depth.
constexpr std::int64_t kMaxRetries = 1000;
// Like the limits around it, this lies far inside the range of int, so main can narrow the parsed
// 64-bit number without losing anything.
constexpr std::int64_t kMaxTolerance = 10000;
// The lower bound passed with it is 0, which is a meaningful value here: it lifts the depth limit
// instead of searching nothing.
constexpr std::int64_t kMaxDepth = 10000;

} // namespace

// Goes to standard output with exit code 0 for --help, and to standard error with kExitUsage when
// no argument is left or an option is not recognised. The text is kept by hand: an option added to
// the chain in main, or a limit changed there, has to be changed here too.
const char kUsage[] =
    "usage: tarn-cli [OPTIONS] COMMAND ARGS (options may also follow the arguments;\n"
    "       -- ends the options)\n"
    "  ls URL               list a directory\n"
    "  get URL FILE         download\n"
    "  put FILE URL         upload\n"
    "  cp [-r] SRC DST      copy a file, or with -r a directory tree, between any two\n"
    "                       URLs or local paths; a missing DST becomes the copy\n"
    "  rm [-r] URL          delete a file, or with -r a directory tree\n"
    "  mv URL NEWNAME|URL   rename or move within one server or the local disk\n"
    "  chmod [-R] MODE URL  change the mode, with -R of a whole tree\n"
    "  mkdir URL | rmdir URL\n"
    "  quote URL COMMAND    send a raw command\n"
    "  schedule add NAME cp|sync|rm SRC [DST] [--every day|weekday|N-days|\n"
    "         week:mon,wed,...|month:DAY|month:last-fri|month:first-mon|year:MM-DD]\n"
    "         [--at HH:MM] [--start PHRASE] [--until PHRASE | --times N]\n"
    "                       a stored schedule (without --every: Manual); cp settles now,\n"
    "                       as cp -r does, whether SRC goes into DST or becomes it; sync\n"
    "                       takes both top levels' names, and needs --yes when its first\n"
    "                       run would delete what is only on DST\n"
    "  schedule list | show NAME | rm NAME | run NAME | skip NAME\n"
    "  scheduler            run due schedules in the foreground until stopped\n"
    "  sync SRC DST [--tolerance MIN] [--state FILE] [--dry-run] [--yes]\n"
    "       [--max-delete PERCENT]\n"
    "                       two-way synchronization; what both sides agreed on is\n"
    "                       kept in FILE (default: one per pair in the data directory).\n"
    "                       A FIRST sync DELETES what is only on DST: it lists that\n"
    "                       and goes on only with --yes or a yes on the terminal\n"
    "                       (else exit 5); --dry-run prints the plan, one action a\n"
    "                       line, on standard output and changes nothing; a run that\n"
    "                       would delete more than PERCENT (default 50) of a side's\n"
    "                       entries, and more than 10, stops before deleting\n"
    "  find URL REGEX [--depth N] [-o FILE]\n"
    "                       search names (case-insensitive); results to FILE or\n"
    "                       standard output; depth 0 = no limit, 1 = URL's entries\n"
    "Options: --help, --version, --active (FTP active mode), --ascii|--binary, --log\n"
    "(protocol log on standard error), --key FILE, --batch (never prompt), --retries N\n"
    "(reconnect and resume up to N times; a connect or login that broke off is tried\n"
    "as often), --on-exists overwrite|skip|append|ask (an existing destination file; without\n"
    "it a terminal is asked, else the system default).\n"
    "Exit codes: 0 done, 1 the operation failed, 2 wrong command line,\n"
    "3 no connection or login, 4 the source does not exist, 5 not confirmed.\n"
    "URL: ftp://[user@]host[:port]/path, ftpes://... (explicit TLS), ftps://... (implicit\n"
    "     TLS, port 990),\n"
    "     sftp://[user@]host[:port]/path, or a local path.\n"
    "The password comes from TARN_PASSWORD, else from a prompt on the terminal.\n"
    "SFTP: --key FILE logs in with that private key (its passphrase is the password);\n"
    "the ssh-agent is used when SSH_AUTH_SOCK is set. Host keys are checked against\n"
    "~/.ssh/known_hosts; an unknown or changed key is asked about on the terminal,\n"
    "and refused without one or with --batch (which never prompts).\n"
    "SMB: smb://[user@]server[:port]/share/path; the password is asked for (or taken\n"
    "from TARN_PASSWORD) only when the server refuses without one.\n";

// The password database is asked first, by the real user id, and USER is only the fallback for an
// id without an entry. The result is copied into a string at once because getpwuid returns storage
// that a later call may overwrite. With neither source the name is empty.
static std::string loginName() {
    if (const passwd* pw = ::getpwuid(::getuid()))
        return pw->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

// ftp://, ftpes://, ftps://, sftp:// and smb:// URLs, or a local path. A
// password in an FTP or SFTP URL is not taken: it comes from TARN_PASSWORD or
// the prompt. The user defaults to anonymous for FTP and to the login name,
// as with ssh, for SFTP.
std::optional<Target> parseTarget(const std::string& text) {
    // A local target fills in nothing but path; connectType, host, port and user are set only on
    // the server branch, together with remote.
    Target t;
    if (hasServerUrlScheme(text)) {
        const auto parsed = parseServerUrl(text);
        // url points into parsed, so parsed has to live as long as url is used. A null pointer
        // means the variant holds its other alternative, that is, the text had a known scheme but
        // could not be parsed.
        const auto* url = std::get_if<ServerUrl>(&parsed);
        if (!url)
            return std::nullopt;
        // SMB is handed over with the whole original text, before the defaults below, so neither
        // the anonymous user nor the "/" path is applied to it here.
        if (url->smb)
            return parseSmbTarget(text);
        t.remote = true;
        t.connectType = url->kind;
        t.host = url->host;
        t.port = url->port;
        t.user = url->user;
        if (t.user.empty())
            t.user = url->kind == ConnectType::Sftp ? loginName() : "anonymous";
        t.path = url->path.empty() ? "/" : url->path;
        return t;
    }
    if (text.find("://") != std::string::npos)
        return std::nullopt;
    // A relative path is tied to the current directory now, so a later use does not depend on it.
    // The file need not exist: a destination usually does not yet.
    t.path = QFileInfo(QString::fromStdString(text)).absoluteFilePath().toStdString();
    return t;
}

// The length of the UTF-8 sequence at the start of text, or 0 when it is not
// one (stray continuation bytes, overlong forms, surrogates, past U+10FFFF,
// cut short).
static std::size_t utf8SequenceLength(std::string_view text) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative and the
    // comparisons below would fail. byte(0) is read unchecked, so text must not be empty.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80; // bounds of the second byte
    unsigned char high = 0xbf;
    // The leads 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
    // ASCII itself also ends in 0, so callers must deal with it first.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Only the second byte needs narrower bounds. After 0xe0 it starts at 0xa0, so e0 80 80 is
        // rejected as overlong; after 0xed it ends at 0x9f, which shuts out the surrogates from
        // U+D800.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // The same idea for four bytes: f0 80 is overlong, and f4 90 would begin U+110000, one
        // past the last code point.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The size test comes first and, by short-circuit, keeps byte(1) from reading past the end of
    // a sequence that was cut short.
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
    // There is no step in the loop header because each branch moves on by its own amount: one byte
    // for ASCII and escapes, the whole sequence for valid UTF-8.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A line feed is not let through and would come out as \x0a, which is why printLines
        // splits the text before calling this.
        if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text.substr(i));
        // U+0080 to U+009F are encoded as c2 80 to c2 9f. Length 2 guarantees that text[i + 1]
        // exists. Only the lead is escaped in this round; the second byte is then a stray
        // continuation byte and is escaped in the next, so c2 9b prints as \xc2\x9b.
        const bool c1Control =
            c == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
        // Moving on by a single byte after a bad one lets the scan find the next valid character,
        // so one broken byte does not swallow the text behind it.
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
    // With first "tarn-cli: " and an empty rest, "a\r\nb\n" prints "tarn-cli: a" and then "b".
    // Empty text still prints one line holding just the prefix.
    std::string_view prefix = first;
    for (;;) {
        const std::size_t end = text.find('\n');
        // When no line feed is left, end is npos and substr takes all that remains.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::fprintf(to, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(),
                     printable(line).c_str());
        // A line feed at the very end closes the last line and does not open another, so no empty
        // line is printed after it.
        if (end == std::string_view::npos || end + 1 == text.size())
            return;
        text.remove_prefix(end + 1);
        prefix = rest;
    }
}

// The prompt for the secret of target, or empty when none is to be asked:
// an SFTP login with a key file that is not encrypted needs none.
static std::string secretPrompt(const Target& t, const std::string& keyFile) {
    // The key file counts for SFTP only; with any other connection type --key has no influence on
    // the prompt.
    if (t.connectType != ConnectType::Sftp)
        return "Password for " + t.user + "@" + t.host + ": ";
    if (keyFile.empty())
        return "Password for " + t.user + "@" + t.host + ": ";
    if (isEncryptedKeyFile(keyFile))
        return "Passphrase for " + keyFile + ": ";
    return {};
}

// Reads from the controlling terminal itself, so the prompt works while standard input and output
// are redirected. Returns nullopt when there is no terminal or no line could be read, and an empty
// string when the user just presses Enter.
std::optional<std::string> readHiddenLine(const std::string& prompt) {
    FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return std::nullopt;
    std::fprintf(tty, "%s", prompt.c_str());
    // The stream is used for writing and then for reading, and the prompt has no line feed, so it
    // must be flushed before the read.
    std::fflush(tty);
    termios old{};
    const int fd = fileno(tty);
    // If the settings cannot be read, echo is neither switched off nor restored, since old would
    // hold nothing worth putting back.
    const bool haveTermios = tcgetattr(fd, &old) == 0;
    if (haveTermios) {
        termios quiet = old;
        // Only ECHO is cleared. The terminal stays line-oriented, so backspace still works.
        // TCSAFLUSH also throws away what was typed before the prompt appeared.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    char buffer[1024] = {};
    const bool got = std::fgets(buffer, sizeof(buffer), tty) != nullptr;
    // Restored before the result is looked at, so the terminal echoes again even when the read
    // failed.
    if (haveTermios)
        tcsetattr(fd, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    std::fprintf(tty, "\n");
    std::fclose(tty);
    if (!got)
        return std::nullopt;
    std::string line = buffer;
    // explicit_bzero is used because a plain memset on a buffer that is not read again may be
    // optimised away.
    explicit_bzero(buffer, sizeof(buffer));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The order decides: TARN_PASSWORD wins over everything, even for anonymous users and even when
// set to an empty value. Then comes the fixed anonymous password, then the prompt. An empty result
// may mean batch mode, a key that needs no passphrase, no terminal, or a bare Enter; the caller
// cannot tell these apart.
std::string readPassword(const Target& t, const std::string& keyFile, bool batch) {
    if (const char* env = std::getenv("TARN_PASSWORD"))
        return env;
    if (t.connectType != ConnectType::Sftp && (t.user == "anonymous" || t.user == "ftp"))
        return kAnonymousPassword;
    const std::string prompt = secretPrompt(t, keyFile);
    if (batch || prompt.empty())
        return {};
    return readHiddenLine(prompt).value_or(std::string());
}

// Every text that comes from the listing goes through printable, so a file name with a line feed
// or an escape sequence stays on its own row.
void printListing(const Listing& listing) {
    for (const auto& [index, e] : listing) {
        std::string attributes = e.attributes;
        // Without attributes only the type is known, so a placeholder of the usual ten characters
        // keeps the d or - in front and the columns aligned.
        if (attributes.empty())
            attributes = e.is_directory ? "d---------" : "----------";
        // Stays empty when modified is 0 or cannot be converted, which prints as a blank column. A
        // full date such as "Jan 05 2024 13:07" has 17 characters, the width given in the row
        // format.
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

// Works in three stages: sort the words into options and args, send the schedule commands off on
// their own, and set up the store, connections and prompters for everything else. The result is
// the exit code of the process.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    std::vector<std::string> args;
    bool optionsEnded = false;
    // An error thrown as Failure while an option is read, such as by parseNumber, ends the program
    // here with its own exit code, before any store or connection exists.
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // Options are recognised anywhere, so "sync A B --yes" works. A lone "-" and an empty
            // word count as arguments; the empty test must come before a[0].
            if (optionsEnded || a.empty() || a[0] != '-' || a == "-") {
                args.push_back(a);
                continue;
            }
            // Options with a value test i + 1 < argc in their condition, so one that stands last
            // without its value matches nothing and ends as an unknown option. The value is taken
            // as it is, even if it begins with a dash: "-o --yes" names a file "--yes".
            if (a == "--")
                optionsEnded = true;
            else if (a == "-r" || a == "-R" || a == "--recursive")
                options.recursive = true;
            else if (a == "--retries" && i + 1 < argc)
                options.retries = static_cast<int>(parseNumber(a, argv[++i], 0, kMaxRetries));
            else if (a == "--on-exists" && i + 1 < argc) {
                const std::string v = argv[++i];
                if (v == "overwrite")
                    options.onExists = OnExists::Overwrite;
                else if (v == "skip")
                    options.onExists = OnExists::Skip;
                else if (v == "append")
                    options.onExists = OnExists::Append;
                else if (v == "ask")
                    options.onExists = OnExists::Ask;
                else {
                    std::fprintf(stderr,
                                 "tarn-cli: --on-exists takes overwrite, skip, append or ask\n");
                    return kExitUsage;
                }
            } else if (a == "--active")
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
            else if (isScheduleOption(a) && i + 1 < argc)
                options.scheduleOptions.emplace_back(a, argv[++i]);
            else if (a == "--tolerance" && i + 1 < argc)
                options.tolerance = static_cast<int>(parseNumber(a, argv[++i], 0, kMaxTolerance));
            else if (a == "--state" && i + 1 < argc)
                options.stateFile = argv[++i];
            else if (a == "--max-delete" && i + 1 < argc)
                options.maxDelete = static_cast<int>(parseNumber(a, argv[++i], 0, 100));
            else if (a == "--dry-run")
                options.dryRun = true;
            else if (a == "--yes")
                options.yes = true;
            else if (a == "--depth" && i + 1 < argc)
                options.depth = static_cast<int>(parseNumber(a, argv[++i], 0, kMaxDepth));
            else if (a == "-o" && i + 1 < argc)
                options.outputFile = argv[++i];
            else if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            } else if (a == "--version") {
                std::printf("tarn-cli %s\n", TARN_VERSION);
                return 0;
            } else {
                std::fprintf(stderr, "tarn-cli: unknown option %s\n%s", a.c_str(), kUsage);
                return kExitUsage;
            }
        }
    } catch (const Failure& f) {
        printLines(stderr, "tarn-cli: ", "", f.text);
        return f.exitCode;
    }
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Branches off before the temporary store is made and the connections and prompters are
    // registered, so runScheduleCommand starts without any of these.
    if (args[0] == "schedule" || args[0] == "scheduler")
        return runScheduleCommand(options, args);
    // A store of its own in a temporary directory: the command line leaves
    // no files behind, and Automatic uses the default transfer-mode table.
    QTemporaryDir storeDir(QString::fromLocal8Bit(throwAwayStoreTemplate()));
    // storeDir deletes its directory when main returns, so it has to stay in this scope, outliving
    // the command that uses the store inside it.
    if (!storeDir.isValid()) {
        std::fprintf(stderr, "tarn-cli: no temporary directory\n");
        return 1;
    }
    const std::filesystem::path base = storeDir.path().toStdString();
    Configuration& store = Configuration::OpenInstance(base, base / "keys");
    // Connections and prompters are registered before a command runs, since the command may
    // connect at once. Both prompters are told about --batch, so they can keep from asking.
    registerFtpConnections(store);
    registerLocalConnection();
    registerSftpConnection(store);
    installTerminalHostKeyPrompter(options.batch);
    installTerminalSmbLogonPrompter(options.batch);
    int rc = 0;
    try {
        // A Failure is turned into rc rather than returned from the handler, so the success and
        // the failure path both reach the removal of the prompters below.
        rc = isSyncCommand(args[0]) ? runSyncCommand(options, args) : runCommand(options, args);
    } catch (const Failure& f) {
        // The text may be a server's reply.
        printLines(stderr, "tarn-cli: ", "", f.text);
        rc = f.exitCode;
    }
    removeTerminalHostKeyPrompter();
    removeTerminalSmbLogonPrompter();
    return rc;
}

} // namespace tarn::cli

// The program's real entry point has to be in the global namespace; the one above is an ordinary
// function that can use the names of tarn::cli unqualified.
int main(int argc, char** argv) {
    return tarn::cli::main(argc, argv);
}
