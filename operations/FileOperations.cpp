// Remove, rename and chmod: commands on the source side only. A refusal is
// an answer: the operation goes on with the next entry but does not end as
// a success. Only a command that gets no answer fails its entry, which the
// worker retries after a reconnect.

#include "operations/Engine.h"

namespace tarn::engine {
namespace {

// Commands here act on a bare name in the current directory, so the connection has to be moved
// there first.
Outcome enter(OperationRun& run, CConnection& connection, const std::string& directory) {
    return runCommand(
        run, Side::Source, [&] { return connection.ChangeDirectory(directory); }, kCommandWaitMs,
        "Entering " + directory);
}

void showCurrent(Schedule& record, const std::string& text) {
    if (const Ref<OperationFrontEnd> f = record.frontEnd())
        f->currentFile(record, text);
}

// Runs a command of these operations on the entry name inside directory.
Outcome onEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                const std::string& what, const std::function<bool()>& start) {
    // Entered before every command, not once per walk: work on a subdirectory or a reconnect
    // leaves the connection somewhere else.
    if (const Outcome o = enter(run, connection, directory); o != Outcome::Done)
        return o;
    return runCommand(run, Side::Source, start, kLongCommandWaitMs, what);
}

} // namespace

// Works from the inside out, since a directory must be empty before it can go. For a in /www/
// holding b.txt, it lists /www/a, deletes b.txt there, then goes back to /www/ and removes a.
Outcome removeEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                    const FileDetails& entry, int depth) {
    Schedule& record = run.record();
    const std::string dir = normalizeDirectory(directory);
    const std::string path = dir + entry.name;
    // A link is removed itself, whatever it points to: the tree it may
    // point into is not part of what is removed.
    if (!isDirectoryIndex(entry.index) || entry.is_link) {
        showCurrent(record, path);
        return onEntry(run, connection, dir, "Deleting " + path,
                       [&] { return connection.DeleteFile(entry.name); });
    }
    // Counts directories only: a file at this depth was already deleted above. Refused rather than
    // Failed, because a reconnect would not make the tree any flatter.
    if (depth >= kMaxTreeDepth) {
        record.setLastError(path + " lies deeper than " + std::to_string(kMaxTreeDepth) +
                            " directories");
        record.log(record.lastError());
        return Outcome::Refused;
    }
    Listing listing;
    if (const Outcome o = listDirectory(run, Side::Source, connection, path, listing);
        o != Outcome::Done)
        return o;
    Outcome result = Outcome::Done;
    for (const auto& [index, inner] : listing) {
        // Following the entry for the parent would lead the walk up and out of the tree, and
        // delete what lies beside it.
        if (index == kParentIndex || inner.name == "." || inner.name == "..")
            continue;
        if (!isSafeName(inner.name)) {
            record.log("Skipped " + path + "/" + inner.name +
                       ": a name that is not a single path component");
            result = Outcome::Refused;
            continue;
        }
        const Outcome o = removeEntry(run, connection, path, inner, depth + 1);
        // No answer came, so the walk ends at once. The worker's retry starts again from the top
        // and lists only what is still there.
        if (o == Outcome::Failed)
            return o;
        if (o == Outcome::Refused)
            result = o;
    }
    showCurrent(record, path);
    const Outcome o = onEntry(run, connection, dir, "Removing " + path,
                              [&] { return connection.RemoveDirectory(entry.name); });
    // Removing the directory is tried even after a refusal inside. If that succeeds, the earlier
    // refusal still stands as the result.
    return o == Outcome::Done ? result : o;
}

// Both names are taken within the same directory; nothing is moved elsewhere.
Outcome renameEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                    const std::string& name, const std::string& newName) {
    Schedule& record = run.record();
    const std::string dir = normalizeDirectory(directory);
    showCurrent(record, dir + name);
    return onEntry(run, connection, dir, "Renaming " + dir + name,
                   [&] { return connection.Rename(name, newName); });
}

// Changes the entry itself first and then, if recursive, its contents, so a retry after a lost
// connection applies the mode again from the top.
Outcome chmodEntry(OperationRun& run, CConnection& connection, const std::string& directory,
                   const FileDetails& entry, const std::string& mode, bool recursive, int depth) {
    Schedule& record = run.record();
    const std::string dir = normalizeDirectory(directory);
    const std::string path = dir + entry.name;
    showCurrent(record, path);
    Outcome result = onEntry(run, connection, dir, "Changing the mode of " + path,
                             [&] { return connection.Chmod(mode, entry.name); });
    // A refused directory is still walked, as its contents may accept the mode; the result stays
    // Refused. A link's target is not walked, since it may lie outside the tree.
    if (result == Outcome::Failed || !recursive || !isDirectoryIndex(entry.index) || entry.is_link)
        return result;
    // By now the directory itself has been handled; only its contents are left as they were.
    if (depth >= kMaxTreeDepth) {
        record.log(path + " lies deeper than " + std::to_string(kMaxTreeDepth) + " directories");
        return Outcome::Refused;
    }
    Listing listing;
    if (const Outcome o = listDirectory(run, Side::Source, connection, path, listing);
        o != Outcome::Done)
        return o;
    for (const auto& [index, inner] : listing) {
        if (index == kParentIndex || inner.name == "." || inner.name == "..")
            continue;
        if (const std::string why = skipReason(inner); !why.empty()) {
            record.log("Skipped " + path + "/" + inner.name + ": " + why);
            // Every skipped entry is logged, but only an unsafe name counts against the result.
            if (!isSafeName(inner.name))
                result = Outcome::Refused;
            continue;
        }
        const Outcome o = chmodEntry(run, connection, path, inner, mode, true, depth + 1);
        if (o == Outcome::Failed)
            return o;
        // One refusal sticks: Done, Refused, Done gives Refused.
        if (o == Outcome::Refused)
            result = o;
    }
    return result;
}

} // namespace tarn::engine
