/*
 * Searches a directory tree over one connection for names that match a regular expression. search
 * takes the expression, start directory and result file from fixed keys of the record, lists the
 * start and hands the listing to walkListing. That calls visit for each entry, and visit reports a
 * match, lists a subdirectory and calls walkListing again. A broken connection travels back as
 * false to walkListing, which reconnects and tries the entry again. Directories given up on
 * collect in the walk and make the search fail at its end, though matches found were already
 * reported.
 */
#include "operations/Search.h"

#include <QRegularExpression>
#include <QString>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

namespace tarn::engine {
namespace {

struct SearchWalk {
    OperationRun& run;
    CConnection& connection;
    QRegularExpression expression;
    std::string resultPath;
    int retries = 0;
    // Directories the walk could not list, so their entries were not
    // searched; the search then fails, naming them.
    std::vector<std::string> unlisted;
    // This follows run because members are initialized in declaration order, and it stands last so
    // that the braces in search can leave it to this default.
    Schedule& record = run.record();

    // The match may lie anywhere in the name: "log" also finds "Catalog.txt" unless the expression
    // is anchored.
    bool matches(const std::string& name) const {
        // A rejected expression matches nothing.
        return expression.isValid() &&
               expression.match(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())))
                   .hasMatch();
    }

    // Appends text to the result file; false when it cannot be written.
    bool append(const std::string& text) const {
        std::FILE* out = std::fopen(resultPath.c_str(), "a");
        if (!out)
            return false;
        const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
        // fclose comes first so that the file is closed even after a short write. Its result
        // counts because buffered text may fail to reach the file only then.
        return std::fclose(out) == 0 && written;
    }

    void leaveOut(const std::string& path) {
        const std::string why = record.lastError();
        record.log("Not searched: " + path + " could not be listed" +
                   (why.empty() ? std::string() : ": " + why));
        unlisted.push_back(path);
    }

    // Returns false when the entry's own listing broke off or a stop ended the walk below it.
    // depth counts down the search's own limit and level counts up towards kMaxTreeDepth. A depth
    // of 2 tests the start directory's entries and those one directory down.
    bool visit(const std::string& directory, const FileDetails& entry, int depth, int level);
    // Tests the entries of a listed directory; false when the walk cannot go on.
    bool walkListing(const std::string& directory, const Listing& listing, int depth, int level);
};

bool SearchWalk::walkListing(const std::string& directory, const Listing& listing, int depth,
                             int level) {
    for (const auto& [index, entry] : listing) {
        // Following these would lead the walk back up or round the same directory.
        if (index == kParentIndex || entry.name == "." || entry.name == "..")
            continue;
        // The count is per entry: with 2 retries an entry is visited at most three times, and the
        // next one starts again from 0.
        for (int tries = 0;;) {
            if (visit(directory, entry, depth, level))
                break;
            // Checked before reconnecting, so that a stopped run does not open a connection again.
            if (run.stopRequested())
                return false;
            // This entry is left out; the walk goes on with its siblings.
            if (tries >= retries || !connectOne(run, connection, true)) {
                leaveOut(directory + entry.name + "/");
                break;
            }
            ++tries;
        }
    }
    return true;
}

bool SearchWalk::visit(const std::string& directory, const FileDetails& entry, int depth,
                       int level) {
    if (depth <= 0)
        return true;
    if (matches(entry.name)) {
        if (!resultPath.empty())
            (void)append(searchMatchLine(directory, entry)); // skipped when it cannot be written
        // Matches are reported before the checks below, so a link or a directory too deep to enter
        // can still be found by its name.
        if (const Ref<OperationFrontEnd> f = record.frontEnd())
            f->found(record, directory, entry);
    }
    // The counts are of files tested and of directories searched, as the
    // summary's words say.
    if (!isDirectoryIndex(entry.index)) {
        ++record.filesChecked;
        return true;
    }
    const std::string path = directory + entry.name;
    // A link may lead back up the tree: it is not entered.
    if (entry.is_link) {
        record.log("Not entered: " + path + " is a link");
        return true;
    }
    if (!isSafeName(entry.name)) {
        record.log("Not entered: " + path + " is not a single path component");
        return true;
    }
    // This holds even for an unlimited search and bounds the recursion of visit and walkListing.
    if (level + 1 >= kMaxTreeDepth) {
        record.log("Not entered: " + path + " lies deeper than " + std::to_string(kMaxTreeDepth) +
                   " directories");
        return true;
    }
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->currentFile(record, directory);
    Listing listing;
    switch (listDirectory(run, Side::Source, connection, path + "/", listing)) {
    case Outcome::Done:
        break;
    case Outcome::Refused:
        // The server answered: retrying will not help, the siblings may.
        leaveOut(path + "/");
        return true;
    case Outcome::Failed:
        // The directory is not noted as unlisted yet; walkListing does that once its retries are
        // spent or the reconnect fails.
        return false;
    }
    // Counted after the listing succeeded, so failed attempts add nothing.
    ++record.directoriesChecked;
    return walkListing(path + "/", listing, depth - 1, level + 1);
}

} // namespace

std::string searchMatchLine(const std::string& directory, const FileDetails& entry) {
    const std::string size =
        isDirectoryIndex(entry.index) ? std::string("<DIR>") : std::to_string(entry.size);
    return directory + entry.name + "      " + size + "        " + entry.dateText() + "\n";
}

std::string searchSummaryLine(const std::string& expression, std::uint32_t files,
                              std::uint32_t directories, std::int64_t seconds) {
    // The times come from the wall clock, which may be set back during a search; a negative
    // difference is shown as 0.
    return "\n*** Search for " + expression + " finished, " + std::to_string(files) +
           " files and " + std::to_string(directories) + " directories have been checked in " +
           std::to_string(seconds < 0 ? 0 : seconds) + " seconds ***\n";
}

// True only when the start was listed, no directory was given up on, no stop was requested and the
// summary, if there is a result file, was written.
bool search(OperationRun& run, CConnection& connection, bool borrowed) {
    Schedule& record = run.record();
    FileDetails expression;
    FileDetails start;
    FileDetails result;
    (void)record.getFile(kSearchExpressionKey, expression);
    (void)record.getFile(kSearchDirectoryKey, start);
    (void)record.getFile(kSearchResultKey, result);
    record.filesChecked = 0;
    // The start directory is counted here, since visit counts only those below it.
    record.directoriesChecked = 1;
    record.searchStartTime = static_cast<std::int64_t>(std::time(nullptr));

    // The extended syntax ignores plain spaces in the expression and takes # as the start of a
    // comment: "my file" matches "myfile", and a real space must be escaped.
    SearchWalk walk{run,
                    connection,
                    QRegularExpression(QString::fromStdString(expression.name),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::ExtendedPatternSyntaxOption |
                                           QRegularExpression::DotMatchesEverythingOption),
                    result.name,
                    connection.retryCount(),
                    {}};
    if (!walk.expression.isValid())
        record.log("The expression " + expression.name + " is not valid: " +
                   walk.expression.errorString().toStdString() + "; it matches nothing");

    // Read before the first listing, which may change the connection's current directory.
    const std::string remembered = connection.currentDirectory();
    const std::string startDirectory =
        start.name.empty() ? remembered : normalizeDirectory(start.name);
    const int depth = record.searchDepth <= 0 ? kUnlimitedSearchDepth : record.searchDepth;
    Listing listing;
    bool reached = runCommand(
                       run, Side::Source, [&] { return connection.List(startDirectory); },
                       kLongCommandWaitMs, "Listing " + startDirectory) == Outcome::Done;
    std::string directory;
    if (reached) {
        connection.GetListing(listing);
        // Result paths start from where the connection says it is after the listing, not from the
        // text that was asked for.
        directory = normalizeDirectory(connection.currentDirectory());
        // The local and SFTP connections list a missing directory as empty.
        if (listsNothing(listing) &&
            !isListedDirectory(run, Side::Source, connection, startDirectory)) {
            record.setLastError("No such directory: " + startDirectory);
            record.log(record.lastError());
            reached = false;
        }
    }
    if (reached) {
        // The walk of the start directory stops at an entry that still
        // fails after the retries; the summary is written all the same.
        (void)walk.walkListing(directory, listing, depth, 0);
    }
    if (!walk.unlisted.empty()) {
        std::string names;
        for (const std::string& path : walk.unlisted)
            names += (names.empty() ? "" : ", ") + path;
        record.setLastError(std::to_string(walk.unlisted.size()) +
                            (walk.unlisted.size() == 1 ? " directory" : " directories") +
                            " could not be listed and were not searched: " + names);
        record.log(record.lastError());
    }
    if (borrowed && !remembered.empty()) {
        Listing ignored;
        (void)listDirectory(run, Side::Source, connection, remembered, ignored);
    }
    // A stop leaves no directory in unlisted, so it has to be tested by itself.
    const bool whole = reached && walk.unlisted.empty() && !run.stopRequested();
    if (walk.resultPath.empty())
        return whole;
    const std::int64_t seconds =
        static_cast<std::int64_t>(std::time(nullptr)) - record.searchStartTime;
    const bool written = walk.append(searchSummaryLine(expression.name, record.filesChecked,
                                                       record.directoriesChecked, seconds));
    if (!written) {
        // Set last, so this replaces the message about unlisted directories, which has already
        // been logged.
        record.setLastError("The search could not write " + walk.resultPath);
        record.log(record.lastError());
    }
    return whole && written;
}

} // namespace tarn::engine
