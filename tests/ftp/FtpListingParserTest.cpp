/*
 * Checks how FTP listing text becomes numbered entries, at three levels. Single lines go through
 * FtpListingParser::ParseLine with a fixed "now" and zone, whole texts go through parseFtpListing,
 * and the date helpers are compared with the C library's calendar. Rows pairing a printed line
 * with its expected entry serve the line tests, the one-listing test and the random-edit test, so
 * a new row in the first table takes part in all three. Expected times are built from utc or
 * local, which must agree with the zone given to the parser. The whole-listing tests compare index
 * and name together, since the index tells parent, directories and files apart.
 */
#include "core/FtpListingParser.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "ftp/ListingSettings.h"
#include "tests/ftp/ListingRow.h"
#include "tests/support/TimeZone.h"

#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarn {
namespace {

// An independent oracle for dates: the C library's UTC conversion.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0) {
    // The struct tm counts years from 1900 and months from 0, so 2024-03-03 goes in as 124, 2, 3.
    // timegm reads the fields as UTC whatever the process's zone is, which mktime would not, so
    // the tests that switch zones can use the same helper.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&t));
}

// Zones of a fixed offset, whatever the process's time zone.
std::int64_t utcZone(std::int64_t) {
    return 0;
}
std::int64_t oneHourAhead(std::int64_t) {
    // Seconds to add to UTC to get local time. Reading a printed local time therefore subtracts
    // them.
    return 3600;
}

// The table runs as if the local clock were one hour ahead of UTC, so every
// printed time is shifted by an hour, except the EPLF time, which is UTC
// already.
constexpr UtcOffsetAt kZone = oneHourAhead;
// A pinned clock keeps the year guess stable. Seen from 15 June 2024, "Jun 14" is yesterday, while
// "Sep  1" without a year belongs to 2023. Moving this date means recomputing the rows that print
// no year.
const std::int64_t kNow = utc(2024, 6, 15, 12, 0);

// The UTC value of a time printed under kZone: 12:00 on 3 March 2024 is expected as 11:00 UTC. The
// 3600 must match oneHourAhead, or every row built with it fails together.
std::int64_t local(int year, int month, int day, int hour = 0, int minute = 0) {
    return utc(year, month, day, hour, minute) - 3600;
}

// The listing of text, which must build.
Listing build(std::string_view text, const ListingOptions& options) {
    // A failed build is recorded with EXPECT, because ASSERT returns without a value and so cannot
    // be used in a function that returns a listing. The caller then goes on with whatever listing
    // came back.
    ListingResult built = parseFtpListing(text, options);
    EXPECT_TRUE(built.ok()) << built.error;
    // A member of a local object is not moved on return by itself, so without std::move the whole
    // listing would be copied.
    return std::move(built.listing);
}

using Row = test::ListingRow;
using test::expectEntry;

// Order matters to the test that joins all rows, since it derives each index from the row's
// position. The text after the two flags is the expected link target. For Unix lines that are not
// links it holds the word after the mode column: usually the link count, but "folder" or
// "[R----F--]" where the server prints that instead.
const std::vector<Row>& rows() {
    // Built on first use and kept for the whole run, so the returned reference stays valid. Some
    // conversions to keep in mind: two-digit MS-DOS years 99 and 03 mean 1999 and 2003, 12:15AM is
    // 0:15, and VMS seconds are dropped, so 18:09:01.12 is expected as 18:09:00.
    static const std::vector<Row> table = {
        // UNIX
        {"unix directory, group column, time without year",
         "drwxr-xr-x   2 user     group        4096 Mar  3 12:00 pub", "pub", 4096, true, false,
         "2", local(2024, 3, 3, 12, 0), "user", "drwxr-xr-x"},
        {"unix link splits name and target",
         "lrwxrwxrwx   1 root     root   7 Jan 20  2023 bin -> usr/bin", "bin", 7, false, true,
         "usr/bin", local(2023, 1, 20), "root", "lrwxrwxrwx"},
        {"unix without group column", "-rw-r--r--   1 owner   12345 Jan 10  2004 file", "file",
         12345, false, false, "1", local(2004, 1, 10), "owner", "-rw-r--r--"},
        {"unix device file takes the minor number as size",
         "crw-rw-rw-   1 root     root       1,   3 Jun  1 09:05 null", "null", 3, false, false,
         "1", local(2024, 6, 1, 9, 5), "root", "crw-rw-rw-"},
        {"unix numeric owner, size beyond 4 GiB, leap day",
         "-rw-r--r--   1 1001     1001     5368709120 Feb 29  2024 big.iso", "big.iso", 5368709120,
         false, false, "1", local(2024, 2, 29), "1001", "-rw-r--r--"},
        {"unix name keeps its inner blanks; December goes to last year",
         "-rw-r--r-- 1 user group 10 Dec 31 23:59 my  file.txt", "my  file.txt", 10, false, false,
         "1", local(2023, 12, 31, 23, 59), "user", "-rw-r--r--"},
        {"unix date later in the year is placed in last year",
         "-rw-r--r-- 1 user group 1 Sep  1 10:00 sep", "sep", 1, false, false, "1",
         local(2023, 9, 1, 10, 0), "user", "-rw-r--r--"},
        {"unix one-digit hour", "-rw-r--r-- 1 u g 1 Jun 14 9:05 x", "x", 1, false, false, "1",
         local(2024, 6, 14, 9, 5), "u", "-rw-r--r--"},
        {"unix 'folder' in place of link count and owner",
         "drwxrwxrwx               folder        2 May 10  1996 network", "network", 2, true, false,
         "folder", local(1996, 5, 10), "", "drwxrwxrwx"},
        {"unix year after 2038", "-rw-r--r-- 1 u g 1 Jan 19  2100 future", "future", 1, false,
         false, "1", local(2100, 1, 19), "u", "-rw-r--r--"},
        {"unix padded mode column loses the three pad blanks",
         "- [R----F--] owner 1234 Jan 16  2000    padded", "padded", 1234, false, false,
         "[R----F--]", local(2000, 1, 16), "owner", "-"},
        {"unix named pipe", "prw-r--r-- 1 u g 0 Jun  1  2020 fifo", "fifo", 0, false, false, "1",
         local(2020, 6, 1), "u", "prw-r--r--"},
        {"unix month names ignore case", "-rw-r--r-- 1 u g 5 AUG 2 2019 upper", "upper", 5, false,
         false, "1", local(2019, 8, 2), "u", "-rw-r--r--"},
        // EPLF
        {"eplf file with m and s facts", "+i8388621.48594,m825718503,r,s280,\tdjb.html", "djb.html",
         280, false, false, "", 825718503, "", ""},
        {"eplf directory, m is UTC and not shifted", "+/,m1700000000,\tdocs", "docs", 0, true,
         false, "", 1700000000, "", ""},
        {"eplf without m and s facts", "+i1.2,r,\tnodate", "nodate", 0, false, false, "", 0, "",
         ""},
        {"eplf beyond 4 GiB and after 2038", "+m4102444800,s6000000000,r\tbig", "big", 6000000000,
         false, false, "", 4102444800, "", ""},
        // VMS
        {"vms directory",
         "SUB.DIR;1            1/3        5-MAR-1993 18:09:01.12  [SYSTEM]  (RWED,RWED,RE,)", "SUB",
         0, true, false, "", local(1993, 3, 5, 18, 9), "", ""},
        {"vms file has no size",
         "README.TXT;5        12/15      17-JAN-2024 09:30:00  [USER]  (RWED,RWED,RE,)",
         "README.TXT", 0, false, false, "", local(2024, 1, 17, 9, 30), "", ""},
        {"vms lower-case .dir stays a file", "LOWER.dir;1  1/3  5-MAR-2040 18:09  [USER]",
         "LOWER.dir", 0, false, false, "", local(2040, 3, 5, 18, 9), "", ""},
        // MS-DOS
        {"msdos directory, PM", "12-31-99  11:59PM       <DIR>          Windows", "Windows", 0,
         true, false, "", local(1999, 12, 31, 23, 59), "", ""},
        {"msdos 12 AM is midnight, name keeps its blank",
         "01-05-03  12:15AM                 1024 a b.txt", "a b.txt", 1024, false, false, "",
         local(2003, 1, 5, 0, 15), "", ""},
        {"msdos four-digit year, 12 PM is noon, size beyond 4 GiB",
         "06-15-2024  12:30PM   7000000000 disk.img", "disk.img", 7000000000, false, false, "",
         local(2024, 6, 15, 12, 30), "", ""},
        {"msdos 24-hour clock", "06-15-2024  13:05    <DIR>   Apple", "Apple", 0, true, false, "",
         local(2024, 6, 15, 13, 5), "", ""},
    };
    return table;
}

// A new parser and a new entry for every row keep the fields of one line from hiding a field that
// the next line failed to fill.
TEST(FtpListingParser, ParsesEachLayout) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.label);
        FtpListingParser parser(kNow, kZone);
        FileDetails e;
        // A refused line ends the test here, because comparing an entry that was not filled would
        // only add misleading failures.
        ASSERT_TRUE(parser.ParseLine(row.line, e));
        expectEntry(e, row);
    }
}

// Most of these lines are near misses of a layout that is otherwise accepted. The VMS line that
// stops right after 18:09 is refused, although the same form with an owner behind the time is
// read. The over-long line has a valid Unix start, and its name alone reaches
// kMaxListingLineLength, so its length is the reason for the refusal.
TEST(FtpListingParser, RejectsLinesInNoKnownLayout) {
    const struct {
        const char* label;
        std::string line;
    } rejected[] = {
        {"one character", "d"},
        {"summary line", "total 12"},
        {"VMS header", "Directory DISK$USER:[FOO]"},
        {"eplf without tab", "+i1,r,notab"},
        {"unix ending before the size", "drwxr-xr-x 2 user"},
        {"unix year column shorter than four", "-rw-r--r-- 1 u g 1 Jan 10 99 f"},
        {"vms unknown month", "A.TXT;1 1/3 5-XYZ-1993 18:09:00 [U]"},
        {"vms ending before the time", "A.TXT;1 1/3 5-MAR-1993"},
        {"vms time at the very end", "A.TXT;1 1/3 5-MAR-1993 18:09"},
        {"msdos ending before the name", "12-31-99  11:59PM  <DIR>"},
        {"msdos without a date", "1234 file"},
        {"over-long line",
         "-rw-r--r-- 1 u g 1 Jan 10 2004 " + std::string(kMaxListingLineLength, 'a')},
    };
    for (const auto& r : rejected) {
        SCOPED_TRACE(r.label);
        FtpListingParser parser(kNow, kZone);
        FileDetails e;
        // The return value is all that counts here. What a refused line leaves in the entry is not
        // checked, so callers should not rely on it.
        EXPECT_FALSE(parser.ParseLine(r.line, e));
    }
}

// Oversized numbers must not make a line unreadable: each line still parses, with its values held
// at some limit. The limits themselves are not pinned down, so they can change without touching
// this test.
TEST(FtpListingParser, HugeNumbersSaturateInsteadOfOverflowing) {
    // Run under UBSan: a wrapped product would stop the test here.
    const std::string huge = "99999999999999999999999999";
    // The number is beyond the signed 64-bit maximum of about 9.2e18, and it fills the size and
    // date fields of each layout in turn. The second line prints a time in place of the year, so
    // its huge day also passes through the year guess, with 99:99 as the time.
    const std::string lines[] = {
        "-rw-r--r-- 1 u g " + huge + " Jan " + huge + " " + huge + " a",
        "-rw-r--r-- 1 u g " + huge + " Jan " + huge + " 99:99 b",
        "+m" + huge + ",s" + huge + ",\tc",
        "D.TXT;1 1/3 " + huge + "-MAR-" + huge + " " + huge + ":" + huge + ":00 [U]",
        huge + "-" + huge + "-" + huge + "  " + huge + ":" + huge + "PM  " + huge + " e",
    };
    // Dates far outside what the C library represents go through the zone too.
    test::TimeZone zone("Europe/London");
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        FtpListingParser parser(kNow, systemUtcOffset);
        FileDetails e;
        ASSERT_TRUE(parser.ParseLine(line, e));
        // A product that wrapped round would most likely show up as a negative number, so the sign
        // is checked even in builds without the sanitizer.
        EXPECT_GE(e.size, 0);
        EXPECT_GT(e.modified, 0);
    }
}

// The rows that passed one at a time must also pass when the layouts are mixed in one text. This
// shows that a line of one layout does not change how the following lines are read.
TEST(FtpListingParser, AllRowsAtOnceFormOneListing) {
    std::string text;
    for (const Row& row : rows())
        text += row.line + "\r\n";
    // The directory is not the root and no row is named "..", so the builder adds a parent entry
    // itself. That is the one entry beyond the number of rows.
    const Listing listing = build(text, {"/pub", false, kNow, kZone});

    ASSERT_EQ(listing.size(), rows().size() + 1) << "every row plus the added parent";
    // Index 0 belongs to the parent, so directories count from 1. Files have a sequence of their
    // own that starts at kFirstFileIndex.
    std::uint32_t expectedDirectory = 1;
    std::uint32_t expectedFile = kFirstFileIndex;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.label);
        // Both counters advance in the order of the input, not by name. The link row takes a file
        // index because the second option, links as directories, is false here.
        const std::uint32_t key = row.is_directory ? expectedDirectory++ : expectedFile++;
        ASSERT_TRUE(listing.contains(key));
        EXPECT_EQ(listing.at(key).index, key);
        expectEntry(listing.at(key), row);
    }
}

// Builds listings with Unix lines named as given.
std::string unixLines(std::initializer_list<std::pair<char, const char*>> entries,
                      const char* end = "\n") {
    // The type character completes the mode column: 'd' gives "drwxr-xr-x" and '-' gives
    // "-rwxr-xr-x". A link must bring its target along in the name, as in "x/y -> /etc". The date
    // carries a year, so the result does not depend on the "now" of the options.
    std::string text;
    for (const auto& [type, name] : entries) {
        text += type;
        text += "rwxr-xr-x 1 u g 10 Jan 10  2004 ";
        text += name;
        text += end;
    }
    return text;
}

// Writes each entry as index and name, such as "1:src", in the order the listing is iterated. One
// comparison then covers numbering, order and which names were kept.
std::vector<std::string> names(const Listing& listing) {
    std::vector<std::string> out;
    for (const auto& [key, e] : listing)
        out.push_back(std::to_string(key) + ":" + e.name);
    return out;
}

// The adjacent literals join, so the CR after "src" and the LF that starts the next literal form
// one CR LF, followed by a line holding just two blanks. The NUL stands directly before the mode
// column of the last line and must not stop that line from being read.
TEST(FtpListing, NumbersParentThenDirectoriesThenFilesAndSkipsDot) {
    // Mixed line ends, a NUL and blanks between lines, and a last line without its end.
    const std::string text = "-rw-r--r-- 1 u g 1 Jan 10  2004 a.txt\r\n"
                             "drwxr-xr-x 2 u g 0 Jan 10  2004 .\n"
                             "drwxr-xr-x 2 u g 0 Jan 10  2004 src\r"
                             "\n  \r\n"
                             "-rw-r--r-- 1 u g 2 Jan 10  2004 b.txt\n"
                             "lrwxrwxrwx 1 u g 3 Jan 10  2004 lib -> usr/lib\n" +
                             std::string(1, '\0') + "drwxr-xr-x 2 u g 0 Jan 10  2004 docs";
    // The "." line uses up no number, so src is 1 and docs is 2 although a file and a link stand
    // between them. The link is counted among the files, after b.txt.
    const Listing listing = build(text, {"/home/u", false, kNow, utcZone});
    EXPECT_EQ(names(listing), (std::vector<std::string>{"0:..", "1:src", "2:docs", "1000000:a.txt",
                                                        "1000001:b.txt", "1000002:lib"}));
    // No line of the text describes this parent, so its directory flag can only come from the
    // builder.
    EXPECT_TRUE(listing.at(0).is_directory);
}

TEST(FtpListing, ParentEntryDependsOnTheDirectory) {
    const std::string files = unixLines({{'-', "a"}});
    EXPECT_EQ(names(build(files, {"/", false, kNow, utcZone})),
              (std::vector<std::string>{"1000000:a"}))
        << "the root has no parent";
    EXPECT_EQ(names(build("", {"/pub", false, kNow, utcZone})), (std::vector<std::string>{"0:.."}))
        << "an empty listing outside the root still has a parent";

    // The server's own ".." takes the parent's place, even at the root, and only once.
    const std::string withParent = unixLines({{'d', ".."}, {'d', "x"}, {'d', ".."}});
    // The second ".." is dropped without using a number, which is why x is 1 in both directories.
    // At the root, index 0 exists only because the server printed it.
    for (const char* directory : {"/", "/pub"}) {
        SCOPED_TRACE(directory);
        EXPECT_EQ(names(build(withParent, {directory, false, kNow, utcZone})),
                  (std::vector<std::string>{"0:..", "1:x"}));
    }
}

// The option changes more than the link itself, since numbers are given in input order. With it,
// bin takes 1 and pushes etc to 2, while f moves up from 1000001 to 1000000. An index is therefore
// meaningful only together with the options its listing was built with.
TEST(FtpListing, LinksAsDirectoriesTakeTheDirectorySequence) {
    const std::string text =
        "lrwxrwxrwx 1 u g 7 Jan 20  2023 bin -> usr/bin\n" + unixLines({{'d', "etc"}, {'-', "f"}});
    const Listing plain = build(text, {"/", false, kNow, utcZone});
    EXPECT_EQ(names(plain), (std::vector<std::string>{"1:etc", "1000000:bin", "1000001:f"}));

    const Listing asDirectories = build(text, {"/", true, kNow, utcZone});
    EXPECT_EQ(names(asDirectories), (std::vector<std::string>{"1:bin", "2:etc", "1000000:f"}));
    const FileDetails& bin = asDirectories.at(1);
    EXPECT_TRUE(bin.is_directory);
    // Counting as a directory does not erase that the entry is a link. Both flags are set and the
    // target stays readable.
    EXPECT_TRUE(bin.is_link);
    EXPECT_EQ(bin.link_target, "usr/bin");
}

TEST(FtpListing, NamesThatAreNotOneComponentAreLeftOut) {
    // Such a name, joined to the directory, would reach outside it. A
    // backslash is a character of UNIX names like any other.
    std::string text = unixLines({{'-', "../../etc/passwd"},
                                  {'-', "a/b"},
                                  {'-', "..\\..\\win.ini"},
                                  {'l', "x/y -> /etc"},
                                  {'-', "ok"}});
    // The NUL is appended as a single character because a string literal added with += ends at its
    // first NUL, which would cut off "byte". The expected list holds neither "nul" nor "nulbyte":
    // the line goes as a whole instead of being shortened.
    text += "-rw-r--r-- 1 u g 1 Jan 10  2004 nul";
    text += '\0';
    text += "byte\n";
    text += "-rw-r--r-- 1 u g 1 Jan 10 12:00\n"; // no name at all
    // An EPLF line can name the parent too. It takes index 0 even though ".." is refused as the
    // name of an ordinary entry.
    text += "+/,\t..\n";
    // The dash and the blank after it belong to the name and must not be taken for a separator or
    // for the mode column of another line.
    text += "-rw-r--r-- 1 u g 1 Jan 10  2004 - name starting with a dash\n";
    // Lines left out leave no gaps: the backslash name is 1000000 and "ok" is 1000001, despite the
    // refused names before and between them.
    EXPECT_EQ(names(build(text, {"/", false, kNow, utcZone})),
              (std::vector<std::string>{"0:..", "1000000:..\\..\\win.ini", "1000001:ok",
                                        "1000002:- name starting with a dash"}));
}

TEST(FtpListing, NamesKeepTheirBlanksAndTabsUpToTheLineEnd) {
    // The blanks before CR LF end the name as much as its letters do:
    // "notes " and "notes" are two files.
    for (const ListingForm form : {ListingForm::List, ListingForm::Mlsd}) {
        const bool mlsd = form == ListingForm::Mlsd;
        // Puts the same name behind the fixed part of either form, so both forms are held to one
        // list of expected names. The single blank at the end of each prefix is the separator, and
        // whatever follows it is the name.
        const auto line = [mlsd](const std::string& name) {
            return (mlsd ? "type=file;size=1; " : "-rw-r--r-- 1 u g 1 Jan 10  2004 ") + name;
        };
        // The lines end in CR LF, LF and a lone CR, and the last one has no end at all. Trimming
        // blanks at any of these would turn "notes " into a second "notes" or shorten "last  ".
        const std::string text = line("notes ") + "\r\n" + line("notes") + "\r\n" + line("tab\t") +
                                 "\n" + line("both \t ") + "\r" + line("last  ");
        ListingOptions options{"/", false, kNow, utcZone};
        options.form = form;
        const ListingResult built = parseFtpListing(text, options);
        ASSERT_TRUE(built.ok());
        // A line can be left out without the build failing, so ok() alone would not reveal a lost
        // name.
        EXPECT_EQ(built.left_out, 0u);
        EXPECT_EQ(names(built.listing),
                  (std::vector<std::string>{"1000000:notes ", "1000001:notes", "1000002:tab\t",
                                            "1000003:both \t ", "1000004:last  "}))
            << (mlsd ? "MLSD" : "LIST");
    }
}

// A VMS line with a name and nothing else waits for the line after it, which supplies the date.
// The continuation starts with "4/6" and a date, so it must be joined before any other layout is
// tried on it. The header and the "Total of" line yield no entries.
TEST(FtpListing, WrappedVmsEntryIsJoinedWithItsNextLine) {
    const std::string text =
        "Directory DISK$USER:[FOO]\r\n\r\n"
        "A_VERY_LONG_FILE_NAME_FOR_VMS.TXT;1\r\n"
        "                    4/6        15-MAR-2000 12:00:00  [USER]  (RWED,RWED,RE,)\r\n"
        "SHORT.DIR;1          1/3         5-MAR-1993 18:09:01.12  [SYSTEM]  (RWED,RWED,RE,)\r\n"
        "\r\nTotal of 2 files, 5/9 blocks.\r\n"
        "LAST.TXT;2\r\n";
    const Listing listing = build(text, {"/", false, kNow, utcZone});
    EXPECT_EQ(names(listing),
              (std::vector<std::string>{"1:SHORT", "1000000:A_VERY_LONG_FILE_NAME_FOR_VMS.TXT"}))
        << "the continuation is not read as an MS-DOS line, and a wrapped name at the end "
           "with nothing after it is dropped";
    // This date stands only on the continuation line, so finding it on the first file shows that
    // the two halves were joined.
    EXPECT_EQ(listing.at(kFirstFileIndex).modified, utc(2000, 3, 15, 12, 0));
}

// Damaged text may lose or change entries, but the build itself must still succeed, and what
// remains must keep the numbering rules and have listable names.
TEST(FtpListing, GarbledInputNeverCrashesAndKeepsTheInvariants) {
    std::string valid;
    for (const Row& row : rows())
        valid += row.line + "\n";
    // A constant seed makes every run apply the same edits, so a failing round can be repeated.
    std::mt19937 random(20241215);
    using namespace std::string_literals;
    // The s suffix keeps the length of the literal and with it the NUL in the middle. A string
    // made from a plain pointer would stop there and keep just the blank, tab, CR and LF. The
    // other characters are ones the layouts give a meaning to, so these edits hit the decisions of
    // the parser more often than random bytes do.
    const std::string noise = " \t\r\n\0+-dl;:<>/\\0123456789APM-> "s;
    for (int round = 0; round < 300; ++round) {
        std::string text = valid;
        // Between 1 and 40 edits, on a fresh copy of the valid text each round, so damage does not
        // pile up until nothing readable is left.
        const int edits = 1 + static_cast<int>(random() % 40);
        // The check for empty text protects the modulo below, which would divide by zero if the
        // erasures had removed everything.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const std::size_t at = random() % text.size();
            // The four edits shift columns, swap in a meaningful character, join or shorten
            // fields, and write an arbitrary byte. The position is always inside the text, and
            // erase stops at the end by itself when fewer characters remain than asked for.
            switch (random() % 4) {
            case 0:
                text.insert(at, std::string(1 + random() % 5, ' '));
                break;
            case 1:
                text[at] = noise[random() % noise.size()];
                break;
            case 2:
                text.erase(at, 1 + random() % 8);
                break;
            default:
                // Values above 127 become negative where char is signed, which tests any character
                // classification or table lookup in the parser.
                text[at] = static_cast<char>(random() % 256);
                break;
            }
        }
        // Odd rounds count links as directories, so the rule about index and kind is tried under
        // both settings.
        const Listing listing = build(text, {"/pub", round % 2 == 1, kNow, kZone});
        ASSERT_TRUE(listing.contains(0));
        for (const auto& [key, e] : listing) {
            ASSERT_EQ(e.index, key);
            if (key == 0)
                continue;
            ASSERT_TRUE(isListableName(e.name)) << e.name;
            // Callers can tell a directory from its index alone, so the index range and the flag
            // must not disagree, for links counted as directories as well.
            ASSERT_EQ(isDirectoryIndex(key), e.is_directory) << e.name;
        }
    }
}

// DaySeconds takes months from 0, hence the month minus one in the call. The dates sit around the
// leap rules: 2000 and 2400 have a 29 February, 1900 and 2100 do not. 1969-12-31 must give -86400,
// so days before 1970 count backwards.
TEST(ListingDates, DaySecondsMatchesTheCalendar) {
    const struct {
        int year, month, day;
    } dates[] = {{1970, 1, 1},   {1969, 12, 31}, {1900, 3, 1},  {2000, 2, 29}, {2000, 3, 1},
                 {2023, 12, 31}, {2024, 1, 1},   {2024, 2, 29}, {2038, 1, 19}, {2038, 1, 20},
                 {2100, 2, 28},  {2100, 3, 1},   {2400, 2, 29}, {9999, 12, 31}};
    for (const auto& d : dates) {
        SCOPED_TRACE(testing::Message() << d.year << "-" << d.month << "-" << d.day);
        EXPECT_EQ(DaySeconds(d.year, d.month - 1, d.day), utc(d.year, d.month, d.day));
    }
}

// The year is taken from the local clock, not from UTC: 23:00 on 31 December 2099, one hour ahead,
// is already midnight of 2100. Dividing by an average year length would miss such edges by hours.
TEST(ListingDates, CurrentYearTurnsAtMidnightOfNewYear) {
    const struct {
        std::int64_t now;
        UtcOffsetAt zone;
        std::int64_t year;
    } cases[] = {
        {0, utcZone, 1970},
        {utc(2024, 12, 31, 23, 59), utcZone, 2024},
        {utc(2025, 1, 1, 0, 0), utcZone, 2025},
        {utc(2024, 2, 29, 12, 0), utcZone, 2024},
        {utc(2100, 3, 1), utcZone, 2100},
        {utc(2099, 12, 31, 23, 0), oneHourAhead, 2100}, // local clock already in 2100
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // No line is parsed here. The time and zone given to the constructor are enough to settle
        // the year.
        FtpListingParser parser(c.now, c.zone);
        EXPECT_EQ(parser.CurrentYear(), c.year);
    }
}

TEST(ListingDates, YearGuessPutsDatesLessThan350DaysBack) {
    // The limit is counted back from "now". From 5 January 2025, 10:00, the previous 22 January
    // lies 349 days and 10 hours back and stays in 2024. 21 January lies 350 days and 10 hours
    // back, so it is read as 2025, about 16 days ahead. A listing can thus show dates slightly in
    // the future, as with a server whose clock runs fast.
    const struct {
        const char* label;
        std::int64_t now;
        const char* date;
        std::int64_t expected;
    } cases[] = {
        {"last December seen in early January", utc(2025, 1, 5, 10), "Dec 31 23:00",
         utc(2024, 12, 31, 23)},
        {"a date just ahead in January is this year", utc(2025, 1, 5, 10), "Jan 10 10:00",
         utc(2025, 1, 10, 10)},
        {"today", utc(2025, 1, 5, 10), "Jan  5 09:00", utc(2025, 1, 5, 9)},
        {"New Year seen on New Year's Eve is the coming one", utc(2024, 12, 31, 23), "Jan  1 00:00",
         utc(2025, 1, 1)},
        {"349 days back stays in last year", utc(2025, 1, 5, 10), "Jan 22 00:00", utc(2024, 1, 22)},
        {"350 days back moves to the coming year", utc(2025, 1, 5, 10), "Jan 21 00:00",
         utc(2025, 1, 21)},
        {"leap day", utc(2024, 3, 1), "Feb 29 12:00", utc(2024, 2, 29, 12)},
        {"after 2038", utc(2040, 6, 1), "May 31 08:00", utc(2040, 5, 31, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FtpListingParser parser(c.now, utcZone);
        FileDetails e;
        // The date is set into a complete line, because one without a name behind the date would
        // not give an entry. The zone is UTC, so the expected values show the year guess alone.
        ASSERT_TRUE(parser.ParseLine(std::string("-rw-r--r-- 1 u g 1 ") + c.date + " f", e));
        EXPECT_EQ(e.modified, c.expected);
    }
}

TEST(ListingDates, LocalTimesTakeTheZoneOffsetOfTheirOwnDate) {
    // Times used to be shifted by the zone's offset of 1970: an hour off in
    // summer in most zones, and all year in London (on summer time in 1970).
    const std::int64_t winterNow = utc(2024, 12, 1);
    // The summer date seen on 1 December separates the offset of the date from the offset of
    // "now": 14:30 on 15 July is 13:30 UTC even when read in winter. In New York, the skipped
    // 02:30 is read with the five hours valid before the change and gives 07:30 UTC. The 01:30
    // that came twice is read with the four hours of summer time and gives 05:30 UTC.
    const struct {
        const char* zone;
        const char* label;
        std::int64_t now;
        const char* line;
        std::int64_t expected;
    } cases[] = {
        {"Europe/London", "winter, GMT", kNow, "01-15-2024  14:30  1 f", utc(2024, 1, 15, 14, 30)},
        {"Europe/London", "summer, BST", kNow, "07-15-2024  14:30  1 f", utc(2024, 7, 15, 13, 30)},
        {"Europe/London", "summer date without year, seen in winter", winterNow,
         "-rw-r--r-- 1 u g 1 Jul 15 14:30 f", utc(2024, 7, 15, 13, 30)},
        {"Europe/London", "winter date with year", winterNow, "-rw-r--r-- 1 u g 1 Jan 15  2024 f",
         utc(2024, 1, 15)},
        {"Europe/London", "VMS summer time", kNow, "A.TXT;1 1/3 15-JUL-2024 14:30:00 [U]",
         utc(2024, 7, 15, 13, 30)},
        {"Europe/London", "EPLF stays UTC", kNow, "+m1721050200,\tf", 1721050200},
        // At a change of offset: a time that never came is read with the
        // offset before the change (01:30 GMT is 02:30 BST); a time that came
        // twice is its first occurrence.
        {"Europe/London", "clocks forward, 01:30 never came", kNow, "03-31-2024  01:30  1 f",
         utc(2024, 3, 31, 1, 30)},
        {"Europe/London", "clocks back, 01:30 came twice", kNow, "10-27-2024  01:30  1 f",
         utc(2024, 10, 27, 0, 30)},
        {"Europe/London", "clocks back, 02:00 is GMT", kNow, "10-27-2024  02:00  1 f",
         utc(2024, 10, 27, 2, 0)},
        {"America/New_York", "winter, EST", kNow, "01-15-2024  14:30  1 f",
         utc(2024, 1, 15, 19, 30)},
        {"America/New_York", "summer, EDT", kNow, "07-15-2024  14:30  1 f",
         utc(2024, 7, 15, 18, 30)},
        {"America/New_York", "clocks forward, 02:30 never came", kNow, "03-10-2024  02:30  1 f",
         utc(2024, 3, 10, 7, 30)},
        {"America/New_York", "clocks back, 01:30 came twice", kNow, "11-03-2024  01:30  1 f",
         utc(2024, 11, 3, 5, 30)},
        {"UTC", "summer", kNow, "07-15-2024  14:30  1 f", utc(2024, 7, 15, 14, 30)},
        {"Australia/Adelaide", "southern summer, +10:30", kNow, "01-15-2024  14:30  1 f",
         utc(2024, 1, 15, 4, 0)},
        {"Australia/Adelaide", "southern winter, +9:30", kNow, "07-15-2024  14:30  1 f",
         utc(2024, 7, 15, 5, 0)},
        {"Australia/Adelaide", "clocks back, 02:30 came twice", kNow, "04-07-2024  02:30  1 f",
         utc(2024, 4, 6, 16, 0)},
        {"Australia/Adelaide", "clocks forward, 02:30 never came", kNow, "10-06-2024  02:30  1 f",
         utc(2024, 10, 5, 17, 0)},
        {"Asia/Kolkata", "half-hour offset", kNow, "07-15-2024  14:30  1 f",
         utc(2024, 7, 15, 9, 0)},
        {"<+12>-12", "noon on 1970-01-01 twelve hours ahead", kNow, "01-01-70  12:00PM  1 f", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.zone << ": " << c.label);
        // Declared before the parser and kept to the end of the round, so that both the
        // constructor and ParseLine work in the zone of this case. In a POSIX zone string the sign
        // is reversed: "<+12>-12" is twelve hours ahead of UTC, so noon on 1 January 1970 is
        // exactly 0.
        test::TimeZone zone(c.zone);
        FtpListingParser parser(c.now, systemUtcOffset);
        FileDetails e;
        ASSERT_TRUE(parser.ParseLine(c.line, e));
        EXPECT_EQ(e.modified, c.expected) << "off by " << e.modified - c.expected << " s";
    }
}

std::string repeated(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

TEST(FtpListing, ListingsPastTheirBoundsFailWhole) {
    // Without bounds, 64 MiB of "+\tx" lines made 16.8 million entries and 3.9 GB.
    constexpr std::size_t kMiB = 1024 * 1024;
    // The name must fit within kMaxListingLineLength together with its prefix. Otherwise its lines
    // would be left out and the memory bound would not be reached.
    const std::string longName(4000, 'n');
    // The first case ends with 1001 entries under a bound of 1000, so the parent added by the
    // builder is not counted. In the third, 1001 leaves room for one ".." from the server, and the
    // other 3999 extra lines are left out. 300 names of 4000 bytes are 1.2 million bytes, more
    // than 1 MiB. As link targets they fit into 2 MiB once, but a second copy would make 2.4
    // million and fail.
    const struct {
        const char* label;
        std::string text;
        std::size_t max_entries;
        std::size_t max_memory;
        std::string error; // empty: the listing builds
    } cases[] = {
        {"at the entry bound", repeated("+\tx\n", 1000), 1000, kMaxListingMemory, ""},
        {"one entry past it", repeated("+\tx\n", 1001), 1000, kMaxListingMemory,
         "Listing too large: more than 1000 entries"},
        {"lines left out do not count",
         repeated("+\tx\n", 1000) + repeated("total 1\n+\t.\n+\t..\n+\ta/b\n", 1000), 1001,
         kMaxListingMemory, ""},
        {"long names past the memory bound", repeated("+\t" + longName + "\n", 300),
         kMaxListingEntries, kMiB, "Listing too large: its entries need more than 1 MiB"},
        {"a link's name keeps no copy of its target",
         repeated("lrwxrwxrwx 1 u g 1 Jan 10  2004 n -> " + longName + "\n", 300),
         kMaxListingEntries, 2 * kMiB, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ListingOptions options{"/pub", false, kNow, kZone};
        options.max_entries = c.max_entries;
        options.max_memory = c.max_memory;
        const ListingResult built = parseFtpListing(c.text, options);
        // The whole message is compared, so the bound that was passed in must appear in it, in
        // entries or in MiB.
        EXPECT_EQ(built.error, c.error);
        // More than one entry is required, because the added parent alone would also make the
        // listing non-empty.
        if (c.error.empty())
            EXPECT_GT(built.listing.size(), 1u);
        else
            EXPECT_TRUE(built.listing.empty()) << "a cut listing would show files as missing";
    }
}

TEST(ListingSettings, ReadsLinksAsDirectoriesFromTheSystemProfile) {
    // Declared before the store, so it is destroyed after it, and the directory still exists for
    // as long as the store may use it.
    QTemporaryDir dir;
    const std::filesystem::path base = dir.path().toStdString();
    Configuration store(base, base / "keys");
    // With nothing configured yet, links are not directories. This also shows that the later true
    // comes from the value set below and not from a default.
    EXPECT_FALSE(currentListingOptions(store, "/pub").links_as_directories);

    store.GetProfile(keys::kSystem, false)->Set(keys::kLinksAsDirectories.name, "1");
    const ListingOptions options = currentListingOptions(store, "/pub");
    EXPECT_TRUE(options.links_as_directories);
    EXPECT_EQ(options.current_directory, "/pub");
    // The time comes from the real clock, so only a lower bound can be checked. It rules out a
    // field left at 0, which would spoil every year guess.
    EXPECT_GT(options.now, utc(2024, 1, 1));
}

} // namespace
} // namespace tarn

namespace tarn {
namespace {

// Covers lines with ISO dates, month names in other languages, a day before the month, and missing
// owner or group columns. The same pinned clock applies, so "15. Okt" without a year is 2023 and
// "31. Mai" is 2024.
TEST(FtpListingParser, ReadsTheLinesServersPrintToday) {
    // Each of these was dropped without a word, or (the link) shown with
    // its link count as target.
    const std::vector<Row> today = {
        {"ls --time-style=long-iso", "-rw-r--r-- 1 user group 1234 2024-07-15 12:34 iso name.txt",
         "iso name.txt", 1234, false, false, "1", local(2024, 7, 15, 12, 34), "user", "-rw-r--r--"},
        {"ls --full-time names its zone: exact",
         "drwxr-xr-x 2 user group 4096 2024-07-15 12:34:56.123456789 +0200 full", "full", 4096,
         true, false, "2", utc(2024, 7, 15, 10, 34) + 56, "user", "drwxr-xr-x"},
        {"German March in UTF-8", "-rw-r--r-- 1 user group 5 M\xc3\xa4r  3 12:00 maerz", "maerz", 5,
         false, false, "1", local(2024, 3, 3, 12, 0), "user", "-rw-r--r--"},
        {"German March in Latin-1", "-rw-r--r-- 1 user group 5 M\xe4r  3  2020 latin", "latin", 5,
         false, false, "1", local(2020, 3, 3), "user", "-rw-r--r--"},
        {"German May", "-rw-r--r-- 1 user group 6 Mai 10  2021 mai", "mai", 6, false, false, "1",
         local(2021, 5, 10), "user", "-rw-r--r--"},
        {"German October", "-rw-r--r-- 1 user group 7 Okt  1  2022 okt", "okt", 7, false, false,
         "1", local(2022, 10, 1), "user", "-rw-r--r--"},
        {"German December", "-rw-r--r-- 1 user group 8 Dez 24  2023 dez", "dez", 8, false, false,
         "1", local(2023, 12, 24), "user", "-rw-r--r--"},
        {"French February with its dot", "-rw-r--r-- 1 user group 9 f\xc3\xa9vr. 29  2024 fevr",
         "fevr", 9, false, false, "1", local(2024, 2, 29), "user", "-rw-r--r--"},
        {"French August", "-rw-r--r-- 1 user group 9 ao\xc3\xbbt 15 10:00 aout", "aout", 9, false,
         false, "1", local(2023, 8, 15, 10, 0), "user", "-rw-r--r--"},
        {"French July", "-rw-r--r-- 1 user group 9 juil. 14  1999 juil", "juil", 9, false, false,
         "1", local(1999, 7, 14), "user", "-rw-r--r--"},
        {"Italian December", "-rw-r--r-- 1 user group 9 dic  8  2019 dic", "dic", 9, false, false,
         "1", local(2019, 12, 8), "user", "-rw-r--r--"},
        {"Dutch March", "-rw-r--r-- 1 user group 9 mrt  8  2019 mrt", "mrt", 9, false, false, "1",
         local(2019, 3, 8), "user", "-rw-r--r--"},
        {"neither owner nor group", "-rw-r--r-- 1 12345 Jan 10  2004 lonely", "lonely", 12345,
         false, false, "1", local(2004, 1, 10), "", "-rw-r--r--"},
        {"IIS name with a semicolon is no VMS line",
         "07-15-24  12:34PM                 1234 a;b.txt", "a;b.txt", 1234, false, false, "",
         local(2024, 7, 15, 12, 34), "", ""},
        {"symbolic link without its target", "lrwxrwxrwx   1 root     root   7 Jan 20  2023 bin",
         "bin", 7, false, true, "", local(2023, 1, 20), "root", "lrwxrwxrwx"},
        // ls -l under a German locale puts the day first, with a dot.
        {"German day first, time", "-rw-r--r-- 1 user group 1234 15. Okt 12:34 tag.txt", "tag.txt",
         1234, false, false, "1", local(2023, 10, 15, 12, 34), "user", "-rw-r--r--"},
        {"German day first, year", "-rw-r--r-- 1 user group 1234 15. Okt  2022 jahr.txt",
         "jahr.txt", 1234, false, false, "1", local(2022, 10, 15), "user", "-rw-r--r--"},
        {"German day first, one digit, M\xc3\xa4r",
         "drwxr-xr-x 2 user group 4096  3. M\xc3\xa4r 09:05 ordner", "ordner", 4096, true, false,
         "2", local(2024, 3, 3, 9, 5), "user", "drwxr-xr-x"},
        {"German day first, Mrz", "-rw-r--r-- 1 user group 1 1. Mrz  2021 mrz", "mrz", 1, false,
         false, "1", local(2021, 3, 1), "user", "-rw-r--r--"},
        {"German day first, Mai", "-rw-r--r-- 1 user group 1 31. Mai 23:59 mai  2", "mai  2", 1,
         false, false, "1", local(2024, 5, 31, 23, 59), "user", "-rw-r--r--"},
        {"German day first, Dez, no group", "-rw-r--r-- 1 user 9 24. Dez  2023 dez", "dez", 9,
         false, false, "1", local(2023, 12, 24), "user", "-rw-r--r--"},
        {"German month first, Mrz", "-rw-r--r-- 1 user group 1 Mrz  1  2021 mrz", "mrz", 1, false,
         false, "1", local(2021, 3, 1), "user", "-rw-r--r--"},
    };
    for (const Row& row : today) {
        SCOPED_TRACE(row.label);
        FtpListingParser parser(kNow, kZone);
        FileDetails e;
        ASSERT_TRUE(parser.ParseLine(row.line, e));
        expectEntry(e, row);
    }
}

// The near misses are a word that is no month, month 13, a word in place of the time, and day 32.
TEST(FtpListingParser, NamesThatAreNoMonthStayUnread) {
    // A word in the month's place that is no month in any language read.
    for (const std::string line : {"-rw-r--r-- 1 user group 5 Foo  3 12:00 x",
                                   "-rw-r--r-- 1 user group 5 2024-13-01 12:00 x",
                                   "-rw-r--r-- 1 user group 5 2024-07-15 noon x",
                                   "-rw-r--r-- 1 user group 5 Okt 32 12:00 x"}) {
        FtpListingParser parser(kNow, kZone);
        FileDetails e;
        (void)parser.ParseLine(line, e);
        // The result of ParseLine is deliberately not judged. What matters is that no name comes
        // out, since a wrongly read date would shift the columns and show the user a file name
        // made of leftovers.
        EXPECT_TRUE(e.name.empty()) << line << " read as " << e.name;
    }
}

} // namespace
} // namespace tarn
