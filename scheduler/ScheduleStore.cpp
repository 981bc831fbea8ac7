/*
 * Turns a schedule into a flat stream and back, and keeps each stream enciphered in its own file.
 * Saving serializes, enciphers and writes; loading reads, deciphers and deserializes into a copy
 * that replaces the caller's schedule only when all required fields were read. A file name is
 * checked by isScheduleFileName before a path is built from it for reading, replacing or deleting.
 * The methods that touch schedule files do not take the lock themselves, so a caller that reads,
 * checks and writes has to hold the result of lockFiles around the whole sequence.
 */
#include "scheduler/ScheduleStore.h"

#include "config/SafeFile.h"
#include "core/Archive.h"
#include "platform/SystemError.h"
#include "scheduler/ArchiveDates.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace tarn {
namespace {

// "OFFS": the block of the monthly offset form after the last field.
constexpr std::uint32_t kOffsetFormTag = 0x5346464F;
// "DNAM": the destination names of copied entries, after it.
constexpr std::uint32_t kDestinationNamesTag = 0x4D414E44;
// Written to hold the field's place in the stream; the reader consumes the value and ignores it.
constexpr std::uint32_t kReserved = 0;
// New file names are tried from the tick count upwards this many times.
constexpr int kMaxNameTries = 1000;
// In the schedule directory; a hidden name no "*.schedule" scan picks up.
constexpr const char* kStoreLockName = ".store.lock";

// A value of 64 bits in a 32-bit unsigned field: cut to the field's range
// rather than wrapped, so a 5 GiB size never reads as 1 GiB.
std::uint32_t toDword(std::int64_t value) {
    // Negative values become 0, and 5 GiB (5368709120) becomes 0xFFFFFFFF, which equals
    // kStoredSizeUnknown, so a cut size can be told from a real one. Times pass through here too.
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 0xFFFFFFFFll));
}

// Milliseconds of the steady clock, reduced to 32 bits, so the value starts again at 0 after about
// 49.7 days. It is therefore only a starting point for finding a free name, not a unique number.
std::uint32_t tickCount() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

} // namespace

// The stream holds no field names or lengths of its parts, so the order of writes here is the
// format: deserializeSchedule has to read the same fields in the same order. New data can only go
// behind the last field as a tagged block, or existing files stop being readable.
std::vector<std::uint8_t> serializeSchedule(const StoredSchedule& s) {
    ArchiveWriter out;
    out.writeDword(s.id);
    out.writeDword(static_cast<std::uint32_t>(s.kind));
    out.writeDword(static_cast<std::uint32_t>(s.recurrenceMode));
    // The same nine members in the same order as the list in deserializeSchedule; swapping two in
    // one place only would still read without an error but put the texts in the wrong fields.
    for (const std::string* text :
         {&s.sourceProfile, &s.destinationProfile, &s.storeFileName, &s.sourceLabel,
          &s.destinationLabel, &s.lastStatus, &s.name, &s.sourceDirectory, &s.destinationDirectory})
        out.writeString(*text);
    s.recurrence.Serialize(out);
    out.writeDword(toDword(s.lastSyncTime));
    out.writeDword(s.filesChecked);
    out.writeDword(s.directoriesChecked);
    out.writeDword(toDword(s.searchStartTime));
    // A negative depth is written as its two's complement, so -1 becomes 0xFFFFFFFF, and the cast
    // back in deserializeSchedule restores -1.
    out.writeDword(static_cast<std::uint32_t>(s.searchDepth));
    out.writeDword(kReserved);
    out.writeDateTime(toArchive(s.nextRun));
    out.writeDword(static_cast<std::uint32_t>(s.runCount));
    // The reader relies on this count to find the end of the list, as the entries have no end
    // mark.
    out.writeDword(static_cast<std::uint32_t>(s.files.size()));
    for (const auto& [key, entry] : s.files) {
        out.writeDword(key);
        out.writeString(entry.name);
        out.writeString(entry.link_target);
        out.writeDword(entry.is_directory ? 1 : 0);
        out.writeDword(toDword(entry.size));
        out.writeDword(toDword(entry.modified));
    }
    out.writeDword(s.useDefaultAction ? 1 : 0);
    out.writeDword(static_cast<std::uint32_t>(s.defaultAction));
    out.writeString(s.successCommand);
    out.writeString(s.failureCommand);
    // Left out at the defaults, which is what the reader ends up with anyway, because reading the
    // pattern block resets these values.
    if (s.recurrence.HasOffsetForm()) {
        out.writeDword(kOffsetFormTag);
        s.recurrence.SerializeOffsetForm(out);
    }
    if (!s.destinationNames.empty()) {
        out.writeDword(kDestinationNamesTag);
        out.writeDword(static_cast<std::uint32_t>(s.destinationNames.size()));
        for (const auto& [key, name] : s.destinationNames) {
            out.writeDword(key);
            out.writeString(name);
        }
    }
    return out.bytes();
}

// Works in two stages. Everything up to the failure command is required, and one short read fails
// the whole call. The tagged blocks after it are optional: a damaged or unknown one ends the
// reading, but the schedule read so far is still accepted.
bool deserializeSchedule(std::span<const std::uint8_t> stream, StoredSchedule& schedule) {
    ArchiveReader in(stream);
    // Reading goes into a copy, so a failure halfway leaves the caller's schedule untouched, and
    // members the stream does not carry keep the caller's values.
    StoredSchedule r = schedule;
    // The entries are inserted by key below, so old ones left here would mix with those of the
    // stream.
    r.files.clear();
    std::uint32_t id = 0;
    std::uint32_t kind = 0;
    std::uint32_t mode = 0;
    // From here on ok is tested before each read, so after the first failure nothing more is taken
    // from the stream. The id is read only to move past it.
    bool ok = in.readDword(id) && in.readDword(kind) && in.readDword(mode);
    for (std::string* text :
         {&r.sourceProfile, &r.destinationProfile, &r.storeFileName, &r.sourceLabel,
          &r.destinationLabel, &r.lastStatus, &r.name, &r.sourceDirectory, &r.destinationDirectory})
        ok = ok && in.readString(*text);
    ok = ok && r.recurrence.Deserialize(in);
    std::uint32_t lastSync = 0;
    std::uint32_t searchStart = 0;
    std::uint32_t depth = 0;
    std::uint32_t reserved = 0;
    ArchiveDateTime nextRun;
    std::uint32_t runCount = 0;
    std::uint32_t fileCount = 0;
    ok = ok && in.readDword(lastSync) && in.readDword(r.filesChecked) &&
         in.readDword(r.directoriesChecked) && in.readDword(searchStart) && in.readDword(depth) &&
         in.readDword(reserved) && in.readDateTime(nextRun) && in.readDword(runCount) &&
         in.readDword(fileCount);
    // Each entry takes at least 18 bytes, so a count the stream cannot hold
    // ends the read before anything is allocated for it.
    constexpr std::size_t kSmallestEntry = 4 + 1 + 1 + 4 + 4 + 4;
    // With 40 bytes remaining, 40 / 18 gives 2, so a count of 3 is refused here without entering
    // the loop.
    ok = ok && fileCount <= in.remaining() / kSmallestEntry;
    for (std::uint32_t i = 0; ok && i < fileCount; ++i) {
        std::uint32_t key = 0;
        std::uint32_t directory = 0;
        std::uint32_t size = 0;
        std::uint32_t modified = 0;
        FileDetails entry;
        ok = in.readDword(key) && in.readString(entry.name) && in.readString(entry.link_target) &&
             in.readDword(directory) && in.readDword(size) && in.readDword(modified);
        entry.index = key;
        entry.is_directory = directory != 0;
        entry.size = size;
        entry.modified = modified;
        // When a key occurs twice, the later entry wins.
        r.files.insert_or_assign(key, std::move(entry));
    }
    std::uint32_t useDefault = 0;
    std::uint32_t action = 0;
    ok = ok && in.readDword(useDefault) && in.readDword(action) &&
         in.readString(r.successCommand) && in.readString(r.failureCommand);
    if (!ok)
        return false;
    // Cleared only now because the block is optional: without it the schedule has no destination
    // names, rather than those the caller's object held before.
    r.destinationNames.clear();
    // Fewer than 4 bytes cannot hold a tag and end the loop. The blocks are accepted in either
    // order, and a repeated one replaces the earlier.
    for (std::uint32_t tag = 0; in.remaining() >= 4 && in.readDword(tag);) {
        if (tag == kOffsetFormTag) {
            if (!r.recurrence.DeserializeOffsetForm(in))
                break;
        } else if (tag == kDestinationNamesTag) {
            std::uint32_t count = 0;
            // Each name takes at least 5 bytes.
            if (!in.readDword(count) || count > in.remaining() / 5)
                break;
            // Collected apart and moved over only when complete, so a block cut short gives no
            // names instead of some of them.
            std::map<std::uint32_t, std::string> names;
            bool whole = true;
            for (std::uint32_t i = 0; whole && i < count; ++i) {
                std::uint32_t key = 0;
                std::string name;
                whole = in.readDword(key) && in.readString(name);
                names[key] = std::move(name);
            }
            if (!whole)
                break;
            r.destinationNames = std::move(names);
        } else {
            // A block carries no length of its own, so an unknown one cannot be skipped, and
            // whatever follows it is not read either.
            break;
        }
    }

    r.kind = operationKindOf(kind);
    // Any stored value other than Recurring is taken as Manual, so an unexpected number never
    // makes a schedule recur.
    r.recurrenceMode = mode == static_cast<std::uint32_t>(RecurrenceMode::Recurring)
                           ? RecurrenceMode::Recurring
                           : RecurrenceMode::Manual;
    r.lastSyncTime = lastSync;
    r.searchStartTime = searchStart;
    r.searchDepth = static_cast<std::int32_t>(depth);
    r.nextRun = fromArchive(nextRun);
    r.runCount = static_cast<std::int32_t>(runCount);
    r.useDefaultAction = useDefault != 0;
    r.defaultAction = static_cast<int>(action);
    schedule = std::move(r);
    return true;
}

// The name must be longer than the extension, so "a.schedule" passes and ".schedule" does not. The
// extension is compared with case, so "a.SCHEDULE" fails. The view of "/" and NUL needs its
// explicit length 2, as it would otherwise end before the NUL.
bool isScheduleFileName(const std::string& name) {
    const std::string_view extension = kScheduleFileExtension;
    return name.size() > extension.size() && name.front() != '.' &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

ScheduleStore::ScheduleStore(std::filesystem::path directory, std::optional<FileKey> key,
                             LogSink log)
    : directory_(std::move(directory)), key_(key), log_(std::move(log)) {}

ScheduleStore ScheduleStore::ofInstallation(const std::filesystem::path& dataDirectory,
                                            const std::optional<FileKeys>& keys, LogSink log) {
    return ScheduleStore(dataDirectory / kScheduleDirectoryName,
                         keys ? std::optional<FileKey>(keys->schedule) : std::nullopt,
                         std::move(log));
}

void ScheduleStore::log(const std::string& line) const {
    if (log_)
        log_(line);
    else
        std::fprintf(stderr, "tarn: %s\n", line.c_str());
}

StoreResult ScheduleStore::save(StoredSchedule& schedule) const {
    // Has to come first: both ways of writing below, saveNew included, dereference the key without
    // testing it.
    if (!key_)
        return StoreResult::failure("The key file cannot be used, so the schedule \"" +
                                    schedule.name + "\" was not saved.");
    if (!makeDirectories(directory_, true))
        return StoreResult::failure("The schedule directory " + directory_.string() +
                                    " cannot be made: " + systemErrorText(errno) + ".");
    // An empty name, as a new schedule has, and one that could lead outside the directory both end
    // up here and get a fresh name.
    if (!isScheduleFileName(schedule.storeFileName))
        return saveNew(schedule);
    const auto bytes = serializeSchedule(schedule);
    const auto path = fileOf(schedule.storeFileName);
    if (!writeEncipheredFile(
            path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            kScheduleFileMagic, *key_))
        return StoreResult::failure("The schedule \"" + schedule.name +
                                    "\" could not be saved to " + path.string() + ": " +
                                    systemErrorText(errno) + ".");
    return StoreResult::success();
}

// Tries successive numbers until a file can be created. The caller's schedule gets its name only
// after the file exists, so after a failure it still counts as unsaved.
StoreResult ScheduleStore::saveNew(StoredSchedule& schedule) const {
    const std::uint32_t first = tickCount();
    int error = 0;
    for (int i = 0; i < kMaxNameTries; ++i) {
        StoredSchedule named = schedule;
        // The sum is unsigned 32-bit, so after 4294967295 the next number tried is 0.
        named.storeFileName =
            kScheduleFilePrefix + std::to_string(first + std::uint32_t(i)) + kScheduleFileExtension;
        // Repeated for each try because the file name is itself a field of the stream; bytes made
        // for one name would carry the wrong one under the next.
        const auto bytes = serializeSchedule(named);
        const auto file = encipherText(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            kScheduleFileMagic, *key_);
        if (!file)
            return StoreResult::failure("The schedule \"" + schedule.name +
                                        "\" could not be enciphered.");
        // Made only where no file is yet, so no other schedule, and no file
        // this store could not read, is ever overwritten.
        if (createFilePrivately(fileOf(named.storeFileName), *file)) {
            schedule.storeFileName = named.storeFileName;
            return StoreResult::success();
        }
        // Kept at once, since later calls may change errno. Only a name already taken is worth
        // another try; another error, such as a full disk, would meet the next number too. When
        // all tries are used up, the message reports the last EEXIST.
        error = errno;
        if (error != EEXIST)
            break;
    }
    return StoreResult::failure("The schedule \"" + schedule.name + "\" could not be saved in " +
                                directory_.string() + ": " + systemErrorText(error) + ".");
}

bool ScheduleStore::load(StoredSchedule& schedule) const {
    if (!key_ || !isScheduleFileName(schedule.storeFileName))
        return false;
    // Remembered because deserializing overwrites storeFileName with the name written in the
    // stream.
    const std::string foundAs = schedule.storeFileName;
    const std::string stream = readEncipheredFile(fileOf(foundAs), kScheduleFileMagic, *key_);
    StoredSchedule read = schedule;
    // A valid stream is never empty, as it starts with the id, so an empty result counts as a file
    // that could not be read.
    if (stream.empty() ||
        !deserializeSchedule(
            std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), read))
        return false;
    // The name written inside is kept (a file renamed on disk is saved under
    // its old name again), but only as a plain name inside the directory.
    if (!isScheduleFileName(read.storeFileName)) {
        log("The schedule file " + foundAs + " names its file \"" + read.storeFileName +
            "\", which is no schedule file name; it is kept as " + foundAs + ".");
        read.storeFileName = foundAs;
    }
    schedule = std::move(read);
    return true;
}

std::vector<StoredSchedule> ScheduleStore::loadAll() const {
    std::vector<StoredSchedule> loaded;
    // The result is not tested: if the directory is still missing, opening the iterator reports it
    // below.
    makeDirectories(directory_, true);
    std::error_code ec;
    std::filesystem::directory_iterator it(directory_, ec);
    if (ec) {
        log("The schedule directory " + directory_.string() + " cannot be read: " + ec.message() +
            ".");
        return loaded;
    }
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        std::error_code typeError;
        // Other files, hidden ones such as the store's lock file, and directories are passed over
        // without a log line.
        if (!isScheduleFileName(name) || entry.is_directory(typeError))
            continue;
        StoredSchedule schedule;
        schedule.storeFileName = name;
        // The type is tested before load, so something like a pipe with a schedule's name is
        // logged and never opened.
        if (entry.is_regular_file(typeError) && load(schedule))
            loaded.push_back(std::move(schedule));
        else
            log("The schedule file " + entry.path().string() +
                " cannot be read (damaged, or written with other keys); it is skipped and left "
                "as it is.");
    }
    return loaded;
}

std::optional<FileLock> ScheduleStore::lockFiles(std::chrono::milliseconds wait) const {
    // The lock file lies in the schedule directory, so the directory must exist before the lock
    // can be taken.
    if (!makeDirectories(directory_, true))
        return std::nullopt;
    return FileLock::acquire(directory_ / kStoreLockName, wait);
}

bool ScheduleStore::remove(const StoredSchedule& schedule) const {
    if (!isScheduleFileName(schedule.storeFileName))
        return false;
    std::error_code ec;
    // With the error code overload nothing is thrown; false covers both a file that was not there
    // and one that could not be deleted.
    return std::filesystem::remove(fileOf(schedule.storeFileName), ec);
}

} // namespace tarn
