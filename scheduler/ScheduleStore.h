#pragma once

// The schedule store: every stored schedule in a file of its own,
// "schd<number>.schedule" in the schedule directory, enciphered with the
// installation's schedule key (magic "DHCS", the container of
// config/EncipheredFile.h).
//
// Stream of a schedule (DWORD/WORD little-endian, strings and date-times as
// core/Archive.h writes them):
//   id, kind, recurrenceMode; sourceProfile, destinationProfile,
//   storeFileName, sourceLabel, destinationLabel, lastStatus, name,
//   sourceDirectory, destinationDirectory; the recurrence pattern block;
//   lastSyncTime, filesChecked, directoriesChecked, searchStartTime,
//   searchDepth, a reserved 0; nextRun; runCount; the file count and per
//   entry key, name, link target, directory flag, size, modification time;
//   useDefaultAction, defaultAction; successCommand, failureCommand.
// After the last field, only when the pattern's monthly offset form is not
// at its defaults: the tag "OFFS" and its five DWORDs; then, only when a
// copied entry gets another name at the destination: the tag "DNAM", a
// count, and per entry its key and the name. Readers that stop at the last
// field ignore them.

#include "config/EncipheredFile.h"
#include "config/FileKeys.h"
#include "config/SafeFile.h"
#include "config/StoreResult.h"
#include "core/FileDetails.h"
#include "operations/OperationDescription.h"
#include "scheduler/FpsRecurringDates.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarn {

inline constexpr std::int32_t kNoDefaultAction = kReplyNone;
// The last known status of a schedule that has not run yet.
inline constexpr const char* kStatusNeverRun = "Never run";
inline constexpr const char* kScheduleDirectoryName = "schedules";
inline constexpr const char* kScheduleFilePrefix = "schd";
inline constexpr const char* kScheduleFileExtension = ".schedule";
// A size of this value or more was cut to fit the file's 32-bit field: the
// size is unknown and must be taken from the listing when the schedule runs.
inline constexpr std::uint32_t kStoredSizeUnknown = 0xFFFFFFFFu;

// A stored schedule: the operation it runs and when it runs it. Of the
// description the file keeps all but what is marked "not stored" there;
// reading leaves those as they were.
struct StoredSchedule : OperationDescription {
    std::uint32_t id = 0; // written; a read leaves it as it was
    RecurrenceMode recurrenceMode = RecurrenceMode::Manual;
    std::string storeFileName;
    std::string lastStatus = kStatusNeverRun;
    CFPSRecurringDates recurrence;
    COleDateTimeEx nextRun = COleDateTimeEx::invalid();
    std::int32_t runCount = 0;
};

std::vector<std::uint8_t> serializeSchedule(const StoredSchedule& schedule);
// Reads a stream into schedule (all but id); the file list is replaced. False,
// with schedule unchanged, when the stream is short or malformed. Safe on any
// bytes.
[[nodiscard]] bool deserializeSchedule(std::span<const std::uint8_t> stream,
                                       StoredSchedule& schedule);

// Whether name can name a schedule file: a plain "*.schedule" name inside the
// schedule directory (no "/", not hidden, no NUL).
bool isScheduleFileName(const std::string& name);

class ScheduleStore {
public:
    using LogSink = std::function<void(const std::string&)>;

    // Files in directory, enciphered with key; no key (an unusable key file)
    // means nothing is read or written. Log lines default to standard error.
    ScheduleStore(std::filesystem::path directory, std::optional<FileKey> key, LogSink log = {});

    const std::filesystem::path& directory() const { return directory_; }

    // Writes the schedule's file: a new "schd<number>.schedule" (storeFileName
    // set) when it has none, else the file of its storeFileName replaced
    // whole (a private temporary file renamed over it, so a crash at any
    // point leaves the old file or the new one). BLOCKING: file output.
    StoreResult save(StoredSchedule& schedule) const;
    // Reads the file of schedule.storeFileName into schedule. False, with
    // schedule unchanged, when it cannot be read. BLOCKING.
    [[nodiscard]] bool load(StoredSchedule& schedule) const;
    // Reads every "*.schedule" file; a file that cannot be read is skipped
    // with a log line and left on disk as it is. BLOCKING.
    std::vector<StoredSchedule> loadAll() const;
    // Deletes the schedule's file, when it has one.
    bool remove(const StoredSchedule& schedule) const;

    // The lock every process holds around a read, check and write of the
    // schedule files (tarn-cli's commands, the scheduler's saves and its
    // following of the directory), so that none of them loses another's
    // change. Holders keep it only for those file operations. Nothing, with
    // errno set, when it could not be had within wait. BLOCKING up to wait.
    static constexpr std::chrono::milliseconds kLockWait{2000};
    [[nodiscard]] std::optional<FileLock>
    lockFiles(std::chrono::milliseconds wait = kLockWait) const;

    std::filesystem::path fileOf(const std::string& storeFileName) const {
        return directory_ / storeFileName;
    }

    // The store of an installation: "schedules" in its data directory, under
    // its schedule key (none when its key file is unusable).
    static ScheduleStore ofInstallation(const std::filesystem::path& dataDirectory,
                                        const std::optional<FileKeys>& keys, LogSink log = {});

private:
    StoreResult saveNew(StoredSchedule& schedule) const;
    void log(const std::string& line) const;

    std::filesystem::path directory_;
    std::optional<FileKey> key_;
    LogSink log_;
};

} // namespace tarn
