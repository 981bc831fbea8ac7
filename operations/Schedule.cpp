/*
 * Keeps the record that a worker, the connections' threads and the front ends share. Each accessor
 * takes the record's lock for a single step and hands out copies or references of its own, so a
 * caller never holds a pointer into the maps; two calls in a row may still see different states.
 * During a run the left-out and failed entries pile up here, and addPlaced can turn an earlier
 * run's failed entries into the entries of a new record. Log lines go to the front end outside the
 * lock.
 */
#include "operations/Schedule.h"

namespace tarn {

Schedule::Schedule(OperationKind k) {
    kind = k;
}

Schedule::Schedule(OperationDescription description)
    : OperationDescription(std::move(description)) {}

Schedule::~Schedule() = default;

// The cast copies the description part alone, without connections or run state, and the copy is
// made before the lock is let go.
OperationDescription Schedule::description() const {
    LockGuard lock(*this);
    return static_cast<const OperationDescription&>(*this);
}

void Schedule::noteConnectionError(int code, const std::string& text) {
    LockGuard lock(*this);
    // Once the run is over its outcome stays in lastStatus.
    if (!finished.load())
        lastStatus_ = text;
    lastError_ = text;
    lastErrorCode_ = code;
}

// The old connection is let go of after the record's lock: its destructor
// takes the connection's lock, which comes first in the lock order.
void Schedule::setSourceConnection(Ref<CConnection> connection) {
    LockGuard lock(*this);
    // The swap leaves the old reference in the parameter, which outlives the guard; a plain
    // assignment could release it under the lock.
    std::swap(source_, connection);
}

void Schedule::setDestinationConnection(Ref<CConnection> connection) {
    LockGuard lock(*this);
    std::swap(destination_, connection);
}

Ref<CConnection> Schedule::sourceConnection() const {
    LockGuard lock(*this);
    return source_;
}

Ref<CConnection> Schedule::destinationConnection() const {
    LockGuard lock(*this);
    return destination_;
}

std::size_t Schedule::fileCount() const {
    LockGuard lock(*this);
    return files.size();
}

void Schedule::addFile(const FileDetails& entry) {
    LockGuard lock(*this);
    files[entry.index] = entry;
}

// All three maps are cleared together, or a later entry under the same key would inherit the old
// name or place.
void Schedule::removeFile(std::uint32_t key) {
    LockGuard lock(*this);
    files.erase(key);
    destinationNames.erase(key);
    places.erase(key);
}

// When the key is missing, out keeps what the caller had in it.
bool Schedule::getFile(std::uint32_t key, FileDetails& out) const {
    LockGuard lock(*this);
    const auto it = files.find(key);
    if (it == files.end())
        return false;
    out = it->second;
    return true;
}

std::map<std::uint32_t, FileDetails> Schedule::filesCopy() const {
    LockGuard lock(*this);
    return files;
}

void Schedule::setDestinationName(std::uint32_t key, std::string newName) {
    LockGuard lock(*this);
    destinationNames[key] = std::move(newName);
}

std::string Schedule::destinationName(std::uint32_t key) const {
    LockGuard lock(*this);
    const auto it = destinationNames.find(key);
    return it == destinationNames.end() ? std::string() : it->second;
}

std::optional<EntryPlace> Schedule::placeOf(std::uint32_t key) const {
    LockGuard lock(*this);
    const auto it = places.find(key);
    if (it == places.end())
        return std::nullopt;
    return it->second;
}

void Schedule::addPlaced(const std::vector<FailedEntry>& entries) {
    LockGuard lock(*this);
    // Keys after the ones in use; directories keep directory keys, so that
    // they still come first.
    std::uint32_t directoryKey = kFirstDirectoryIndex;
    // The map runs in key order, so the loop below ends with each counter one past the highest key
    // of its sort. The failed entries' own indexes are dropped, since entries of different folders
    // may share one.
    std::uint32_t fileKey = kFirstFileIndex;
    for (const auto& [key, entry] : files)
        (isDirectoryIndex(key) ? directoryKey : fileKey) = key + 1;
    for (const FailedEntry& failed : entries) {
        FileDetails entry = failed.entry;
        entry.index = isDirectoryIndex(entry.index) ? directoryKey++ : fileKey++;
        files[entry.index] = entry;
        places[entry.index] = failed.place;
        if (!failed.destinationName.empty() && failed.destinationName != entry.name)
            destinationNames[entry.index] = failed.destinationName;
    }
}

std::string Schedule::lastStatus() const {
    LockGuard lock(*this);
    return lastStatus_;
}

void Schedule::setLastStatus(std::string text) {
    LockGuard lock(*this);
    lastStatus_ = std::move(text);
}

std::string Schedule::lastError() const {
    LockGuard lock(*this);
    return lastError_;
}

void Schedule::setLastError(std::string text) {
    LockGuard lock(*this);
    lastError_ = std::move(text);
    // Without this reset the code of an earlier connection error would stand beside the engine's
    // own text.
    lastErrorCode_ = 0;
}

int Schedule::lastErrorCode() const {
    LockGuard lock(*this);
    return lastErrorCode_;
}

void Schedule::setFrontEnd(Ref<OperationFrontEnd> frontEnd) {
    LockGuard lock(*this);
    frontEnd_ = std::move(frontEnd);
}

Ref<OperationFrontEnd> Schedule::frontEnd() const {
    LockGuard lock(*this);
    return frontEnd_;
}

namespace {

// The leading letter keeps equal paths of the two sides apart in one map and puts each side's
// directories next to each other, which leftOutBelow needs.
std::string leftOutKey(bool source, const std::string& directory) {
    return (source ? 'S' : 'D') + directory;
}

} // namespace

void Schedule::noteLeftOut(bool source, const std::string& directory,
                           const ListingLeftOut& leftOut) {
    if (leftOut.count == 0)
        return;
    {
        LockGuard lock(*this);
        // emplace keeps the first count when the directory is listed again, and the failed
        // insertion also suppresses a second log line.
        if (!leftOut_.emplace(leftOutKey(source, directory), leftOut.count).second)
            return;
    }
    log(directory + ": " + std::to_string(leftOut.count) +
        (leftOut.count == 1 ? " entry" : " entries") + " left out, " + leftOut.why +
        (leftOut.count == 1 ? ": " : " (the first: ") + leftOut.first +
        (leftOut.count == 1 ? "" : ")"));
}

std::size_t Schedule::leftOutIn(bool source, const std::string& directory) const {
    LockGuard lock(*this);
    const auto it = leftOut_.find(leftOutKey(source, directory));
    return it == leftOut_.end() ? 0 : it->second;
}

// Keys that begin with the prefix sort directly after it, so the sum can stop at the first that
// does not. With start "/a/", counts of 2 in "/a/b/" and 3 in "/a/b/c/" give 5, while "/a/" itself
// is passed over. The closing slash in start is what keeps "/ab/" out.
std::size_t Schedule::leftOutBelow(bool source, const std::string& start) const {
    const std::string prefix = leftOutKey(source, start);
    LockGuard lock(*this);
    std::size_t n = 0;
    for (auto it = leftOut_.upper_bound(prefix); it != leftOut_.end(); ++it) {
        if (!it->first.starts_with(prefix))
            break;
        n += it->second;
    }
    return n;
}

void Schedule::clearLeftOut() {
    LockGuard lock(*this);
    leftOut_.clear();
    failed_entries_.clear();
}

void Schedule::noteFailed(FailedEntry failed) {
    LockGuard lock(*this);
    failed_entries_.push_back(std::move(failed));
}

std::size_t Schedule::failedMark() const {
    LockGuard lock(*this);
    return failed_entries_.size();
}

void Schedule::dropFailedFrom(std::size_t mark) {
    LockGuard lock(*this);
    // A mark past the end is ignored, because resize would otherwise fill the list with blank
    // entries. With a mark of 4 and 6 entries, the last two go.
    if (mark < failed_entries_.size())
        failed_entries_.resize(mark);
}

std::vector<FailedEntry> Schedule::failedEntries() const {
    LockGuard lock(*this);
    return failed_entries_;
}

void Schedule::log(const std::string& text) {
    // The local reference keeps the front end alive through the call even if another thread
    // replaces it. With no front end the line is dropped.
    if (const Ref<OperationFrontEnd> f = frontEnd())
        f->engineLine(*this, text);
}

bool Schedule::canStart() const {
    LockGuard lock(*this);
    return source_ || destination_ || !sourceProfile.empty();
}

} // namespace tarn
