#pragma once

// Turns the text of an FTP LIST reply, or the long names of an SFTP
// directory's entries, into directory entries. Four layouts
// are understood: the easily parsed listing format (lines starting with "+"),
// the UNIX long listing (also with ISO dates, month names of other languages
// and without owner and group), the VMS listing and the MS-DOS/IIS listing.
// MLSD replies (RFC 3659) are read by their facts.
//
// Nothing a server sends is trusted: lines longer than kMaxListingLineLength
// are dropped whole, numbers saturate instead of overflowing, and an entry
// only reaches a listing when its name is a single path component (see
// isListableName).

#include "core/FileDetails.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

// Longer lines are dropped, not cut: a cut line could yield a different name.
// Names are at most 255 bytes on common servers; a link target may be a path
// of up to 4096.
inline constexpr std::size_t kMaxListingLineLength = 8192;

// Seconds from 1970-01-01 00:00 to 00:00 of the given day, counting days the
// way the proleptic Gregorian calendar does. month runs 0 (January) to 11;
// out-of-range months and days just count on. 64-bit throughout, so years
// after 2038 keep their value.
std::int64_t DaySeconds(std::int64_t year, std::int64_t month, std::int64_t day);

// The local time zone as listings need it: the offset of local wall-clock
// time from UTC, in seconds, at an instant given in seconds since 1970 UTC.
using UtcOffsetAt = std::int64_t (*)(std::int64_t instant);

// The process's time zone (TZ, else the system's), by its rules at that
// instant: summer time applies to summer dates whatever the date today.
// Safe on any thread (localtime_r). 0 for instants the C library cannot
// represent.
std::int64_t systemUtcOffset(std::int64_t instant);

// One parser per listing. Not thread-safe; cheap to make.
class FtpListingParser {
public:
    // now: the current time in seconds since 1970 UTC, for dates printed
    // without a year. offsetAt: the zone the server prints its times in.
    FtpListingParser(std::int64_t now, UtcOffsetAt offsetAt);

    // Parses one line, given without its line end, into entry (which the
    // caller passes default-constructed). False when the line is in none of
    // the known layouts. The name is taken as the server printed it; callers
    // check it with isListableName before using it.
    [[nodiscard]] bool ParseLine(std::string_view line, FileDetails& entry);

    // The local year of now, as the year guess sees it.
    std::int64_t CurrentYear();

private:
    bool parseEplf(std::string_view line, FileDetails& entry) const;
    bool parseUnix(std::string_view line, FileDetails& entry);
    // The layouts the column machine of parseUnix cannot read: ISO and
    // --full-time dates, month names of other languages, lines without
    // owner and group. Tried only for lines parseUnix leaves without a date.
    bool parseUnixByDate(std::string_view line, FileDetails& entry);
    // Sets the name of a UNIX entry: a link's " -> target" split off, the
    // pad of a padded mode column removed.
    static void setUnixName(std::string_view line, std::string_view name, FileDetails& entry);
    bool parseVms(std::string_view line, FileDetails& entry);
    bool parseMsDos(std::string_view line, FileDetails& entry);
    // 00:00 of month/day in the year that puts it less than 350 days before
    // now, as DaySeconds gives it (local wall-clock seconds).
    std::int64_t guessYear(std::int64_t month, std::int64_t day);
    // Seconds since 1970 UTC of a local wall-clock time counted in seconds
    // from 1970-01-01 00:00, by the zone's offset at that date.
    std::int64_t toUtc(std::int64_t wallClock);

    // The zone's offsets a day before and two days after the start of a
    // local day: equal when no change of offset can touch that day.
    struct DayOffsets {
        std::int64_t day = 0;
        std::int64_t before = 0;
        std::int64_t after = 0;
        bool known = false;
    };
    const DayOffsets& offsetsAround(std::int64_t day);

    // A listing's dates crowd on few days; this spares most zone look-ups.
    static constexpr std::size_t kDayCacheSize = 64;

    UtcOffsetAt offsetAt_;
    // now on the local wall clock, counted from 1970-01-01 00:00.
    std::int64_t localNow_;
    std::int64_t currentYear_ = -1;
    DayOffsets dayCache_[kDayCacheSize];
};

// True when a VMS server has wrapped an entry: the line holds the name and
// version ("LONG_NAME.TXT;1") and the rest follows on the next line.
bool isWrappedVmsName(std::string_view line);

// A name from a listing may be used as one path component: not empty, not
// "." or "..", and free of "/", NUL, CR and LF. "\" is an ordinary
// character of UNIX names and stays. Entries failing this are left out of
// listings (and counted).
bool isListableName(std::string_view name);

// Reads one line of an MLSD listing (RFC 3659): facts, each ended by ";",
// a blank, then the name as the server sent it. Times ("modify") are UTC;
// "type" tells files, directories and links ("OS.unix=slink:target" gives
// the target); "UNIX.mode" becomes the ls -l mode text; "UNIX.owner" (else
// "UNIX.uid") the owner. Unknown facts are skipped. A "cdir" entry reads as
// "." and a "pdir" entry as "..", so that the listing treats them as LIST
// entries of those names. False when the line has no facts part.
[[nodiscard]] bool parseMlsdLine(std::string_view line, FileDetails& entry);

// The ls -l text of a mode: type ('-', 'd', 'l', ...) then rwx for user,
// group and others, with setuid, setgid and sticky bits shown as s/S and t/T.
std::string unixModeText(char type, std::uint32_t mode);

// Why entries are left out of a listing.
inline constexpr char kUnreadableLine[] = "a listing line in no layout this program reads";
inline constexpr char kNotOneComponent[] = "a name that is not a single path component";

// How much of the first line left out of a listing is kept for the log.
inline constexpr std::size_t kMaxLeftOutShown = 512;

// The log line telling that count lines of a listing gave no entry, showing
// the start of the first of them.
std::string leftOutNotice(std::size_t count, std::string_view first);

// What the data of one listing command is.
enum class ListingForm {
    List, // LIST: the UNIX, MS-DOS, VMS and EPLF layouts
    Mlsd, // MLSD: RFC 3659 facts
};

// A listing is refused past these: a server could otherwise make the client
// hold gigabytes with a short line per entry ("+\tx" is a valid entry of
// four bytes). Real directories stay far below either.
inline constexpr std::size_t kMaxListingEntries = 2'000'000;
inline constexpr std::size_t kMaxListingMemory = std::size_t{512} * 1024 * 1024;

struct ListingOptions {
    // The directory being listed, with "/" separators; "/" gets no "..".
    std::string current_directory;
    // Symbolic links are numbered and flagged as directories.
    bool links_as_directories = false;
    // Seconds since 1970 UTC; dates printed without a year are placed in the
    // year that puts them less than 350 days before this.
    std::int64_t now = 0;
    // The zone the server's local times are read in.
    UtcOffsetAt utc_offset = systemUtcOffset;
    // Bounds of one listing: entries, and the memory its entries take.
    std::size_t max_entries = kMaxListingEntries;
    std::size_t max_memory = kMaxListingMemory;
    ListingForm form = ListingForm::List;
};

// A listing built from the data of one LIST transfer, or why none was.
struct [[nodiscard]] ListingResult {
    Listing listing;   // empty when error is set
    std::string error; // empty when the listing is complete
    // Lines that gave no entry though they were not "." or "..": unreadable,
    // or with a name that is no single path component. The "total" line of
    // a UNIX listing and the head and foot of a VMS listing do not count.
    std::size_t left_out = 0;
    std::string first_left_out; // the start of the first of them, as sent
    std::string left_out_why;   // why the first of them was left out
    bool ok() const { return error.empty(); }
};

// Builds the listing of the complete data of one LIST transfer, bytes as
// received: lines end in CR, LF or both, the last one may lack its end.
// ".." has index 0 and is added when the server sent none and the directory
// is not "/"; "." is left out; directories count from 1, other entries from
// 1000000, in the order the server sent them. A listing past the bounds of
// options fails as a whole: a cut listing would show files as missing.
ListingResult parseFtpListing(std::string_view text, const ListingOptions& options);

} // namespace tarn
