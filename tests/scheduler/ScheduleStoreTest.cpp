/*
 * Checks how schedules are turned into bytes and kept in enciphered files. Most tests take records
 * from everyKind() or a byte stream from handMadeStream(), pass them through serializeSchedule,
 * deserializeSchedule or a ScheduleStore, and compare bytes as well as fields. The hand-made
 * stream fixes the layout independently of the serializer, so a mistake made alike in writing and
 * reading still shows. The fixture gives each test its own temporary directory and gathers the
 * store's log lines in logged. An identifier is part of the stream but is not taken over on
 * reading, so tests copy it across before they compare streams.
 */
#include "scheduler/ScheduleStore.h"

#include "config/SafeFile.h"

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Pattern = CFPSRecurringDates;

// Files must be read with the key they were written with; one test flips a single bit of a copy to
// get a key that does not fit.
const FileKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Reads in binary up to the end of the file. A path that cannot be opened gives an empty string,
// not an error.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The directory flag is not a parameter: isDirectoryIndex derives it from the index, so a caller
// picks the kind of entry by its number, such as 5 for "dir" and 1000000 for "big.iso". The
// modified time is the same for each entry.
FileDetails entry(std::uint32_t index, std::string name, std::int64_t size,
                  std::string linkTarget = {}) {
    FileDetails e;
    e.index = index;
    e.name = std::move(name);
    e.size = size;
    e.modified = 1141200000;
    e.is_directory = isDirectoryIndex(index);
    e.link_target = std::move(linkTarget);
    return e;
}

// One record of each kind, with the pattern forms and fields each kind uses.
std::vector<std::pair<const char*, StoredSchedule>> everyKind() {
    // The order of the add calls below matters: tests fetch records by position, such as [0] for
    // the large file, [2] for the manual one and [4] for the monthly offset form. A new kind
    // belongs at the end.
    std::vector<std::pair<const char*, StoredSchedule>> records;
    const auto add = [&](const char* what, OperationKind kind,
                         const std::function<void(StoredSchedule&)>& f) {
        // The common values are set first and f runs after them, so a kind can override any of
        // these, as the manual record does with its mode and next run.
        StoredSchedule s;
        s.id = 7;
        s.kind = kind;
        s.recurrenceMode = RecurrenceMode::Recurring;
        // A hex escape swallows every hex digit that follows it. These literals work because
        // "server" and "port" begin with letters outside a to f; a field beginning with one of
        // those would need the literal split after \x0B.
        s.sourceProfile = "name=Src\x0Bserver=ftp.example.org\x0Bport=21\x0B";
        s.destinationProfile = "name=SYSTEM\x0B";
        s.storeFileName = "schd1234.schedule";
        s.sourceLabel = "ftp.example.org";
        s.destinationLabel = "local";
        s.lastStatus = "Finished OK";
        s.name = what;
        s.sourceDirectory = "/pub/";
        s.destinationDirectory = "/home/me/";
        s.recurrence.setStartDateText("2026-03-02");
        s.recurrence.setStartTimeText("08:00");
        s.recurrence.setEndDateText("2026-12-31");
        s.recurrence.setPosition(COleDateTimeEx(QDate(2026, 3, 1)));
        s.nextRun = COleDateTimeEx(QDate(2026, 3, 2), QTime(8, 0));
        s.runCount = 3;
        f(s);
        records.emplace_back(what, std::move(s));
    };
    add("copy, daily, a file over 4 GiB", OperationKind::Copy, [](StoredSchedule& s) {
        s.files[5] = entry(5, "dir", 0);
        // 5 << 30 is 5368709120, more than 32 bits can hold. Its low 32 bits alone would be
        // 1073741824, a believable 1 GiB, which is the wrong answer a later test rules out.
        s.files[1000000] = entry(1000000, "big.iso", 5ll << 30);
        // 300 characters do not fit a one-byte length, so this name exercises the longer length
        // prefix.
        s.files[1000001] = entry(1000001, std::string(300, 'n'), 12);
        s.useDefaultAction = true;
        s.defaultAction = 32776;
        s.successCommand = "notify-send done";
        s.failureCommand = "notify-send failed";
    });
    add("synch, weekly, synchronised after 2038", OperationKind::Synch, [](StoredSchedule& s) {
        // 0xF0000000 is 4026531840, above the signed 32-bit limit of 2147483647; read as signed it
        // would come back as -268435456.
        s.lastSyncTime = 0xF0000000ll;
        s.recurrence.setPatternType(Pattern::PatternType::Weekly);
        s.recurrence.setWeeklyInterval(2);
        s.recurrence.setWeekdayFlag(2, true);
        s.recurrence.setWeekdayFlag(4, true);
        s.recurrence.setEndCondition(Pattern::EndCondition::EndsAfter);
        s.recurrence.setOccurrenceLimit(9);
    });
    add("remove, monthly day form, manual", OperationKind::Remove, [](StoredSchedule& s) {
        s.recurrenceMode = RecurrenceMode::Manual;
        // A manual schedule has no next run, so the invalid date must survive the stream too.
        s.nextRun = COleDateTimeEx::invalid();
        s.recurrence.setPatternType(Pattern::PatternType::Monthly);
        s.recurrence.setMonthlyDay(31);
        s.recurrence.setMonthlyDayInterval(2);
    });
    add("rename, monthly ordinal form", OperationKind::Rename, [](StoredSchedule& s) {
        // For a rename the link target field carries the new name.
        s.files[1000000] = entry(1000000, "old.txt", 5, "new.txt");
        s.recurrence.setPatternType(Pattern::PatternType::Monthly);
        s.recurrence.setMonthlyVariant(Pattern::MonthlyVariant::Ordinal);
        s.recurrence.setMonthlyOrdinal(4);
        s.recurrence.setMonthlyDayKind(1);
    });
    add("search, monthly offset form", OperationKind::Search, [](StoredSchedule& s) {
        // A search uses entries 0 to 2 for its pattern, its directory and its result file, not the
        // indexes from 1000000 on that the file entries use.
        s.files[0] = entry(0, "\\.iso$", 0);
        s.files[1] = entry(1, "/pub", 0);
        s.files[2] = entry(2, "/tmp/found.txt", 0);
        s.filesChecked = 1234;
        s.directoriesChecked = 56;
        s.searchStartTime = 0xFFFFFFFFll;
        s.searchDepth = 3;
        s.recurrence.setPatternType(Pattern::PatternType::Monthly);
        s.recurrence.setMonthlyVariant(Pattern::MonthlyVariant::OrdinalWithOffset);
        // These values are written in a block after the last ordinary field. The 2 days set below
        // differ from the default of 1, so losing the block cannot pass unnoticed.
        s.recurrence.setOffsetOrdinal(4);
        s.recurrence.setOffsetDayKind(6);
        s.recurrence.setOffsetInterval(3);
        s.recurrence.setOffsetSign(1);
        s.recurrence.setOffsetDays(2);
    });
    add("chmod, yearly date form, ends by", OperationKind::Chmod, [](StoredSchedule& s) {
        // The link target field is used once more for a value that is no link, here the mode
        // "755".
        s.files[1000000] = entry(1000000, "run.sh", 10, "755");
        s.recurrence.setPatternType(Pattern::PatternType::Yearly);
        s.recurrence.setYearlyMonth(2);
        // 29 February exists only in leap years; the stream has to keep the day as it was entered.
        s.recurrence.setYearlyDay(29);
        s.recurrence.setEndCondition(Pattern::EndCondition::EndsBy);
    });
    add("copy, yearly ordinal form, null next run", OperationKind::Copy, [](StoredSchedule& s) {
        // Null is a status of its own, distinct from the invalid date of the manual record, and
        // the stream has to keep the two apart.
        s.nextRun = COleDateTimeEx::fromOleDate(0, COleDateTimeEx::Status::Null);
        s.recurrence.setPatternType(Pattern::PatternType::Yearly);
        s.recurrence.setYearlyVariant(Pattern::YearlyVariant::Ordinal);
        s.recurrence.setYearlyOrdinal(2);
        s.recurrence.setYearlyDayKind(5);
        s.recurrence.setYearlyOrdinalMonth(11);
    });
    return records;
}

class ScheduleStoreTest : public ::testing::Test {
protected:
    // The path is only composed here, not created. Tests that write files without going through
    // save() create the directory first.
    fs::path dir() const { return fs::path(tmp.path().toStdString()) / "schedules"; }
    ScheduleStore store() {
        // The callback holds a pointer to the fixture, so a store made here must not outlive the
        // test.
        return ScheduleStore(dir(), kKey,
                             [this](const std::string& line) { logged.push_back(line); });
    }

    QTemporaryDir tmp;
    std::vector<std::string> logged;
};

// Compares streams instead of single fields, so a field that is written but not read back shows up
// without being named here.
TEST_F(ScheduleStoreTest, EveryKindOfRecordRoundTripsByteForByte) {
    auto s = store();
    for (auto& [what, record] : everyKind()) {
        SCOPED_TRACE(what);
        const auto stream = serializeSchedule(record);
        StoredSchedule read;
        ASSERT_TRUE(deserializeSchedule(stream, read));
        read.id = record.id; // a read record takes its identifier from the scheduler
        EXPECT_EQ(serializeSchedule(read), stream);

        // And through its file: saved, read back, saved again, the same bytes.
        record.storeFileName.clear();
        // With an empty file name, save() picks one and puts it into the record, which is why the
        // record is not const and why fileOf() can be asked afterwards.
        ASSERT_TRUE(s.save(record));
        const fs::path file = s.fileOf(record.storeFileName);
        const std::string first = fileBytes(file);
        StoredSchedule loaded;
        // The file name is the one thing load() needs beforehand; it says which file to read.
        loaded.storeFileName = record.storeFileName;
        ASSERT_TRUE(s.load(loaded));
        loaded.id = record.id;
        ASSERT_TRUE(s.save(loaded));
        // A record that already has a file name is saved over the same file, and equal content
        // gives equal bytes even after enciphering. The test that kills a writer relies on both.
        EXPECT_EQ(loaded.storeFileName, record.storeFileName);
        EXPECT_EQ(fileBytes(file), first);

        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits. What remains must be read and write for the owner
        // alone, since the records hold connection profiles.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(logged.empty());
}

TEST_F(ScheduleStoreTest, TheMonthlyOffsetFormComesBackAsSaved) {
    // Without the trailing block the five values came back as defaults.
    const StoredSchedule saved = everyKind()[4].second;
    const auto stream = serializeSchedule(saved);
    StoredSchedule read;
    ASSERT_TRUE(deserializeSchedule(stream, read));
    const Pattern& p = read.recurrence;
    EXPECT_EQ(p.monthlyVariant(), Pattern::MonthlyVariant::OrdinalWithOffset);
    EXPECT_EQ(p.offsetOrdinal(), 4u);
    EXPECT_EQ(p.offsetDayKind(), 6u);
    EXPECT_EQ(p.offsetInterval(), 3u);
    EXPECT_EQ(p.offsetSign(), 1u);
    EXPECT_EQ(p.offsetDays(), 2u);

    // A reader that stops at the last field of the stream reads the rest as
    // it always did; a stream without the block reads with the defaults.
    const std::vector<std::uint8_t> withoutBlock(stream.begin(), stream.end() - 24);
    // The block is the last 24 bytes, so cutting them off leaves a stream whose last field is
    // failureCommand.
    StoredSchedule old;
    ASSERT_TRUE(deserializeSchedule(withoutBlock, old));
    EXPECT_EQ(old.failureCommand, saved.failureCommand);
    EXPECT_EQ(old.recurrence.offsetDays(), 1u);
    old.id = saved.id;
    EXPECT_EQ(serializeSchedule(old), withoutBlock) << "defaults add no block";
}

TEST_F(ScheduleStoreTest, StoredSizesAndTimesKeepTheirUnsigned32BitMeaning) {
    StoredSchedule read;
    ASSERT_TRUE(deserializeSchedule(serializeSchedule(everyKind()[0].second), read));
    // A size that does not fit is stored as a marker for "unknown" instead of being cut to its low
    // 32 bits.
    EXPECT_EQ(read.files.at(1000000).size, std::int64_t{kStoredSizeUnknown})
        << "5 GiB must not come back as 1 GiB";
    EXPECT_EQ(read.files.at(1000001).name, std::string(300, 'n'));
    ASSERT_TRUE(deserializeSchedule(serializeSchedule(everyKind()[1].second), read));
    EXPECT_EQ(read.lastSyncTime, 0xF0000000ll) << "a time after 2038 is no negative number";
}

// A schedule file's layout written out by hand, field by field.
class HandMade {
public:
    // Writes the low byte first: 1000000 is 0x000F4240 and becomes 40 42 0F 00.
    HandMade& dword(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return *this;
    }
    HandMade& word(std::uint16_t v) {
        bytes.push_back(static_cast<char>(v & 0xFF));
        bytes.push_back(static_cast<char>(v >> 8));
        return *this;
    }
    // A length below 255 takes one byte. From 255 on, the byte FF announces a 16-bit length, so
    // 254 is written as FE and 300 as FF 2C 01. FF can therefore not be a length itself, and texts
    // must stay within 65535 bytes.
    HandMade& text(const std::string& t) {
        if (t.size() < 255) {
            bytes.push_back(static_cast<char>(t.size()));
        } else {
            bytes.push_back('\xFF');
            word(static_cast<std::uint16_t>(t.size()));
        }
        bytes += t;
        return *this;
    }
    // The status comes first, then the eight bytes of the double as they lie in memory, which
    // agree with the byte order of dword() on a little-endian machine.
    HandMade& date(std::uint32_t status, double value) {
        dword(status);
        char raw[8];
        std::memcpy(raw, &value, 8);
        bytes.append(raw, 8);
        return *this;
    }
    std::string bytes;
};

// A Copy schedule, weekly on Monday, with one file; nextRun as given.
std::string handMadeStream(const std::string& storeFileName, std::uint32_t nextRunStatus,
                           double nextRun, std::uint32_t fileCount = 1) {
    // The order of the calls below is the layout itself, so moving one shifts everything after it.
    HandMade h;
    // 99 is the identifier; the two values after it read back as Copy and Recurring.
    h.dword(99).dword(0).dword(1);
    h.text("name=A\x0B").text("").text(storeFileName).text("src").text("local");
    // 255 is the shortest length that needs the long prefix, so this name tests the boundary
    // exactly.
    h.text("Failed").text(std::string(255, 'x')).text("/in/").text("/out/");
    h.word(1).text("08:00").word(1).text("2026-03-02").text("2026-04-01").dword(5);
    h.word(0).dword(1).dword(1);
    // Seven flags, one for each weekday, counted from 1. Only day 2 is set, which is Monday.
    for (int day = 1; day <= 7; ++day)
        h.dword(day == 2 ? 1 : 0);
    h.word(0).dword(1).dword(1).dword(0).dword(0).dword(1);
    h.word(0).dword(3).dword(1).dword(0).dword(0).dword(3);
    // 0x80000000 is the last synchronisation time. It is the first value that a signed 32-bit
    // reading would turn negative.
    h.dword(0x80000000u).dword(0).dword(0).dword(0).dword(0).dword(0);
    h.date(nextRunStatus, nextRun).dword(2);
    // fileCount is written as given, but exactly one entry follows it, so a caller can claim more
    // files than the stream holds.
    h.dword(fileCount).dword(1000000).text("a.txt").text("").dword(0).dword(4096).dword(1141200000);
    // The stream ends with the failure command. It has no trailing block, because the monthly
    // offset values are at their defaults.
    h.dword(1).dword(32775).text("ok-cmd").text("fail-cmd");
    return h.bytes;
}

TEST_F(ScheduleStoreTest, AFileMadeByHandFromTheLayoutReadsBack) {
    const std::string stream = handMadeStream("schd42.schedule", 0, 46083.5);
    fs::create_directories(dir());
    // Writes the file past the store's own save(), so loadAll() is measured against the layout and
    // not against its own writer.
    ASSERT_TRUE(writeEncipheredFile(dir() / "schd42.schedule", stream, kScheduleFileMagic, kKey));

    const auto all = store().loadAll();
    ASSERT_EQ(all.size(), 1u);
    const StoredSchedule& s = all[0];
    EXPECT_EQ(s.kind, OperationKind::Copy);
    EXPECT_EQ(s.recurrenceMode, RecurrenceMode::Recurring);
    EXPECT_EQ(s.sourceProfile, "name=A\x0B");
    EXPECT_EQ(s.storeFileName, "schd42.schedule");
    EXPECT_EQ(s.lastStatus, "Failed");
    EXPECT_EQ(s.name, std::string(255, 'x')) << "the prefix FF FF 00";
    EXPECT_EQ(s.recurrence.patternType(), Pattern::PatternType::Weekly);
    EXPECT_EQ(s.recurrence.endCondition(), Pattern::EndCondition::EndsAfter);
    EXPECT_EQ(s.recurrence.occurrenceLimit(), 5u);
    EXPECT_TRUE(s.recurrence.weekdayFlag(2));
    EXPECT_FALSE(s.recurrence.weekdayFlag(4));
    EXPECT_EQ(s.recurrence.yearlyMonth(), 3u);
    EXPECT_EQ(s.lastSyncTime, 0x80000000ll);
    // Automation dates count days from 30 December 1899: 46083 is 2 March 2026, and the half day
    // makes it noon.
    EXPECT_EQ(s.nextRun.toDateTime(), QDateTime(QDate(2026, 3, 2), QTime(12, 0)));
    EXPECT_EQ(s.runCount, 2);
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files.at(1000000).name, "a.txt");
    EXPECT_EQ(s.files.at(1000000).size, 4096);
    EXPECT_TRUE(s.useDefaultAction);
    EXPECT_EQ(s.defaultAction, 32775);
    EXPECT_EQ(s.failureCommand, "fail-cmd");

    StoredSchedule again = s;
    again.id = 99;
    EXPECT_EQ(serializeSchedule(again), bytesOf(stream)) << "written back byte for byte";
}

TEST_F(ScheduleStoreTest, ReadingIsSafeOnAnyBytes) {
    // A date far outside the automation range converted to an integer was
    // undefined behaviour; a damaged date reads as invalid.
    for (const double bad : {1e300, -1e300, double(NAN), double(INFINITY), 2958466.0, -657436.0}) {
        SCOPED_TRACE(bad);
        StoredSchedule s;
        // A date that cannot be used does not make the whole record fail: reading succeeds and
        // only the date becomes invalid, although its stored status is 0. 2958466 is one day past
        // 31 December 9999, the last day of the range.
        ASSERT_TRUE(deserializeSchedule(bytesOf(handMadeStream("schd1.schedule", 0, bad)), s));
        EXPECT_FALSE(s.nextRun.isValid());
        EXPECT_FALSE(s.nextRun.date().isValid());
    }
    // Every cut of a stream fails whole and leaves the record as it was.
    const std::string stream = handMadeStream("schd1.schedule", 0, 46083.5);
    // The loop stops one byte short of the full length. It works for every cut because this stream
    // has no trailing block; with one, the cut just before the block would be a complete older
    // stream and read successfully.
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        StoredSchedule s;
        s.name = "untouched";
        EXPECT_FALSE(deserializeSchedule(bytesOf(stream.substr(0, cut)), s)) << cut;
        EXPECT_EQ(s.name, "untouched");
    }
    // A file count no stream can hold.
    StoredSchedule s;
    // The count claims 4294967295 entries where one follows, and the read must fail instead of
    // trying to hold them.
    EXPECT_FALSE(
        deserializeSchedule(bytesOf(handMadeStream("schd1.schedule", 0, 1, 0xFFFFFFFF)), s));
}

TEST_F(ScheduleStoreTest, AStoredFileNameIsOnlyEverAPlainNameInTheDirectory) {
    fs::create_directories(dir());
    for (const char* stored : {"../../escape.schedule", "/etc/passwd", ".hidden.schedule", ""}) {
        SCOPED_TRACE(stored);
        // Cleared on each pass, so the count below means one log line for each refused name.
        logged.clear();
        ASSERT_TRUE(writeEncipheredFile(dir() / "schd7.schedule", handMadeStream(stored, 1, 0),
                                        kScheduleFileMagic, kKey));
        auto all = store().loadAll();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].storeFileName, "schd7.schedule") << "kept under the name it was found";
        EXPECT_EQ(logged.size(), 1u);
        ASSERT_TRUE(store().save(all[0]));
        // Two steps up from the schedules directory lies outside the temporary directory. Saving
        // the loaded record must not follow the stored path there.
        EXPECT_FALSE(fs::exists(dir().parent_path().parent_path() / "escape.schedule"));
    }
    // A file renamed on disk keeps the name written inside it.
    ASSERT_TRUE(writeEncipheredFile(dir() / "schd8.schedule",
                                    handMadeStream("schd9.schedule", 1, 0), kScheduleFileMagic,
                                    kKey));
    fs::remove(dir() / "schd7.schedule");
    auto all = store().loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].storeFileName, "schd9.schedule");
}

TEST_F(ScheduleStoreTest, UnreadableFilesAreSkippedWithALogLineAndLeftAlone) {
    fs::create_directories(dir());
    std::ofstream(dir() / "schd1.schedule") << "garbage";
    ASSERT_TRUE(writeEncipheredFile(dir() / "schd2.schedule", "short", kScheduleFileMagic, kKey));
    FileKey other = kKey;
    // One changed bit is enough to make the key wrong, while the file itself is well formed.
    other[0] ^= 1;
    ASSERT_TRUE(writeEncipheredFile(dir() / "schd3.schedule",
                                    handMadeStream("schd3.schedule", 1, 0), kScheduleFileMagic,
                                    other));
    // Opening a FIFO for reading normally blocks until a writer appears, so loadAll() would hang
    // here if it opened each entry without care.
    ASSERT_EQ(::mkfifo((dir() / "schd4.schedule").c_str(), 0600), 0);
    fs::create_directory(dir() / "schd5.schedule");
    const std::string before = fileBytes(dir() / "schd3.schedule");

    EXPECT_TRUE(store().loadAll().empty());
    // Five entries cannot be loaded, but only four lines are expected.
    EXPECT_EQ(logged.size(), 4u);
    EXPECT_EQ(fileBytes(dir() / "schd1.schedule"), "garbage");
    EXPECT_EQ(fileBytes(dir() / "schd3.schedule"), before);

    StoredSchedule manual = everyKind()[2].second;
    // Without a name the store has to choose one, and it must avoid names held by files it could
    // not read.
    manual.storeFileName.clear();
    ASSERT_TRUE(store().save(manual));
    EXPECT_EQ(fileBytes(dir() / "schd3.schedule"), before) << "a new file never replaces one";

    // A store without a key refuses to save and gives a reason, so a schedule is not written in
    // the clear.
    ScheduleStore noKey(dir(), std::nullopt, [](const std::string&) {});
    const auto refused = noKey.save(manual);
    EXPECT_FALSE(refused);
    EXPECT_FALSE(refused.error.empty());
}

TEST_F(ScheduleStoreTest, KillingAWriterAtAnyPointNeverLosesTheOldFile) {
    StoredSchedule a = everyKind()[0].second;
    // Thousands of entries make each save long enough for a kill to land in the middle of one. The
    // indexes start at 1000000, so the two large entries of the original record are replaced.
    for (std::uint32_t i = 0; i < 3000; ++i)
        a.files[1000000 + i] = entry(1000000 + i, "file" + std::to_string(i), i);
    a.storeFileName = "schd1.schedule";
    StoredSchedule b = a;
    b.lastStatus = "Failed";
    auto s = store();
    ASSERT_TRUE(s.save(a));
    // The two records differ only in their last status and share one file, so these two byte
    // strings are the only contents the file may have from here on.
    const std::string bytesA = fileBytes(s.fileOf(a.storeFileName));
    ASSERT_TRUE(s.save(b));
    const std::string bytesB = fileBytes(s.fileOf(a.storeFileName));

    // The seed is fixed, so each run draws the same delays, though where a kill lands still
    // depends on timing. The deadline limits the test on a slow machine.
    std::mt19937 random(12345);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 25 && std::chrono::steady_clock::now() < deadline; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must not leave this block, or it would go on running the test as a second
            // process. It saves b and a in turn until it is killed, and SIGKILL runs no
            // destructors, so the child does not delete the shared temporary directory.
            ScheduleStore writer(dir(), kKey, [](const std::string&) {});
            for (int i = 0;; ++i) {
                StoredSchedule& next = i % 2 ? a : b;
                (void)writer.save(next);
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The child has been waited for by now, so nobody is writing while the file is read.
        const std::string now = fileBytes(s.fileOf(a.storeFileName));
        // Comparing inside ASSERT_TRUE keeps a failure message down to the round number instead of
        // printing two large files.
        ASSERT_TRUE(now == bytesA || now == bytesB) << "round " << round;
        StoredSchedule read;
        read.storeFileName = a.storeFileName;
        // Whatever the killed writer left behind must not keep the next reader out.
        ASSERT_TRUE(s.load(read));
    }
}

} // namespace
} // namespace tarn
