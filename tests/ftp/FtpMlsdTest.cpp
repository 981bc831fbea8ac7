// MLSD lines (RFC 3659), the ls -l mode text made from UNIX.mode, the
// features a FEAT reply lists, and how many lines of a listing were left out.

#include "ftp/FtpFeatures.h"
#include "core/FtpListingParser.h"
#include "tests/ftp/ListingRow.h"

#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarn {
namespace {

// Feeds literal server text to the MLSD line parser, the listing parser and the FEAT reader and
// compares what they return. Single lines go through parseMlsdLine into a FileDetails, whole
// listings through parseFtpListing, which also reports what it dropped. Expected times are built
// from UTC calendar fields: std::tm counts years from 1900 and months from 0, and timegm ignores
// the local time zone, so they hold on any machine.
std::int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&t));
}

TEST(MlsdLine, ReadsEveryFactAndKeepsTheNameAsSent) {
    // A row holds label, line, name, size, directory flag, link flag, link target, time, owner and
    // mode text, with 0 or an empty string for a fact that is absent or unusable. The name starts
    // right after the first blank, so "type=file;  lead" keeps its second one. In mode 2755 the
    // leading 2 turns the group's x into s; in 4644 the owner has no x, so the 4 shows as S.
    const test::ListingRow rows[] = {
        {"file with every common fact",
         "type=file;size=6;modify=20240715123456;UNIX.mode=0644;UNIX.uid=1000;UNIX.gid=100;"
         "unique=fe00g1; a.txt",
         "a.txt", 6, false, false, "", utc(2024, 7, 15, 12, 34, 56), "1000", "-rw-r--r--"},
        {"directory: its size is not a file size, owner name beats uid",
         "type=dir;sizd=4096;modify=19991231235959;UNIX.mode=2755;UNIX.owner=bob;UNIX.uid=7;"
         "perm=flcdmpe; pub",
         "pub", 0, true, false, "", utc(1999, 12, 31, 23, 59, 59), "bob", "drwxr-sr-x"},
        {"fact names in any case, fraction of a second, beyond 4 GiB and 2038",
         "TYPE=File;Size=6000000000;Modify=21000101000000.123; big", "big", 6000000000, false,
         false, "", utc(2100, 1, 1, 0, 0, 0), "", ""},
        {"link with its target", "type=OS.unix=slink:/usr/bin;UNIX.mode=0777; bin", "bin", 0, false,
         true, "/usr/bin", 0, "", "lrwxrwxrwx"},
        {"link without target", "type=OS.unix=symlink; l", "l", 0, false, true, "", 0, "", ""},
        {"sticky and setuid bits, without and with x", "type=dir;UNIX.mode=1777; tmp", "tmp", 0,
         true, false, "", 0, "", "drwxrwxrwt"},
        {"setuid without x is S", "type=file;UNIX.mode=4644; s", "s", 0, false, false, "", 0, "",
         "-rwSr--r--"},
        {"unknown facts and facts without value are skipped",
         "x.custom=1;type=file;novalue;media-type=text/plain;size=3; u", "u", 3, false, false, "",
         0, "", ""},
        {"missing type reads as a file, a bad time as none", "size=9;modify=2024071512; m", "m", 9,
         false, false, "", 0, "", ""},
        {"impossible date and a mode that is no octal number",
         "type=file;modify=20241332000000;UNIX.mode=0x1ff; n", "n", 0, false, false, "", 0, "", ""},
        {"name with blanks and semicolons", "type=file;size=1; my file;v1; 2", "my file;v1; 2", 1,
         false, false, "", 0, "", ""},
        {"name starting with a blank keeps it", "type=file;  lead", " lead", 0, false, false, "", 0,
         "", ""},
        {"cdir reads as the current directory", "type=cdir;modify=20240101000000; /pub", ".", 0,
         true, false, "", utc(2024, 1, 1, 0, 0, 0), "", ""},
        {"pdir reads as the parent", "type=pdir; /", "..", 0, true, false, "", 0, "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // A new entry for each row, so a missing fact cannot pass on a value left by the row
        // before.
        FileDetails e;
        ASSERT_TRUE(parseMlsdLine(r.line, e));
        test::expectEntry(e, r);
    }
}

TEST(MlsdLine, LinesWithoutAFactsPartAreRejected) {
    // Lines with no blank, no semicolon before the first blank, no name after it or no facts ahead
    // of it. In the ls -l line the first blank follows the mode text, which is no list of facts.
    for (const std::string line : {"a.txt", "type=file a.txt", "type=file;", "type=file; ",
                                   " a.txt", "-rw-r--r-- 1 u g 1 Jan 10  2004 unix"}) {
        FileDetails e;
        EXPECT_FALSE(parseMlsdLine(line, e)) << line;
    }
}

TEST(MlsdListing, HostileNamesAndUnreadableLinesAreLeftOutAndCounted) {
    // A name that is no single path component would reach outside the
    // directory when joined to it; CR and LF end a line, so "x\rname" is
    // two lines.
    const std::string text = "type=cdir; /pub\r\n"
                             "type=pdir; /\r\n"
                             "type=file;size=1; ../x\r\n"
                             "type=file;size=1; a/b\r\n"
                             "type=file;size=1; a\\b\r\n"
                             "type=file;size=1; evil\rtype=dir; sub\r\n"
                             "garbage without facts\r\n"
                             "type=file;size=2; ok\r\n"
                             "type=file; ..\r\n";
    ListingOptions options;
    options.current_directory = "/pub";
    options.form = ListingForm::Mlsd;
    const ListingResult built = parseFtpListing(text, options);
    // Dropped lines do not fail the listing as a whole.
    ASSERT_TRUE(built.ok()) << built.error;
    std::vector<std::string> names;
    for (const auto& [index, e] : built.listing)
        names.push_back(std::to_string(index) + ":" + e.name);
    // Directories count from 0 and files from 1000000, so the index shows the type too: sub, split
    // off at the CR, is a directory. The cdir line gives no entry, and a backslash is no
    // separator, so that name stays whole.
    EXPECT_EQ(names, (std::vector<std::string>{"0:..", "1:sub", "1000000:a\\b", "1000001:evil",
                                               "1000002:ok"}));
    EXPECT_EQ(built.left_out, 3u);
    // Text and reason belong to the first line dropped; later ones leave them alone.
    EXPECT_EQ(built.first_left_out, "type=file;size=1; ../x");
    EXPECT_EQ(built.left_out_why, kNotOneComponent);
}

TEST(ListingLeftOut, CountsUnreadableListLinesButNotTheTotalLine) {
    ListingOptions options;
    options.current_directory = "/";
    const ListingResult built = parseFtpListing("total 12 \n"
                                                "-rw-r--r-- 1 u g 1 Jan 10  2004 a\n"
                                                "?strange line\n"
                                                "x\n",
                                                options);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built.listing.size(), 1u);
    // The two are "?strange line" and "x".
    EXPECT_EQ(built.left_out, 2u);
    EXPECT_EQ(built.first_left_out, "?strange line");
    EXPECT_EQ(built.left_out_why, kUnreadableLine);

    // Nor do the head and foot of a VMS listing.
    const ListingResult vms = parseFtpListing(
        "Directory DISK$USER:[FOO]\r\n\r\n"
        "SHORT.DIR;1          1/3         5-MAR-1993 18:09:01.12  [SYSTEM]  (RWED,RWED,RE,)\r\n"
        "\r\nTotal of 1 file, 1/3 blocks.\r\n",
        options);
    // The options are those of the ls listing above, so the VMS layout is recognised from the text
    // itself.
    EXPECT_EQ(vms.listing.size(), 1u);
    EXPECT_EQ(vms.left_out, 0u) << vms.first_left_out;

    // The log gets the start of a huge line, not the line.
    const ListingResult huge = parseFtpListing(std::string(1 << 20, '?'), options);
    // 1048576 question marks without a line end still count as one line.
    EXPECT_EQ(huge.left_out, 1u);
    EXPECT_EQ(huge.first_left_out.size(), kMaxLeftOutShown);
}

TEST(FtpFeatures, ReadsTheFeatureLinesOfA211Reply) {
    const FtpFeatures f =
        FtpFeatures::fromReply(211, "211-Extensions supported:\r\n UTF8\r\n EPRT\r\n mdtm\r\n"
                                    " SIZE\r\n MFMT\r\n REST STREAM\r\n"
                                    " MLST type*;size*;modify*;\r\n PASV\r\n EPSV\r\n211 End.\r\n");
    // The summary has its own order, not the reply's, where UTF8 comes first. Lower-case mdtm is
    // recognised, the MLST line stands for MLSD too, and PASV is not named.
    EXPECT_EQ(f.summary(), "MLSD MLST MFMT MDTM SIZE EPSV EPRT UTF8 REST STREAM");
    // The first name lacks the leading blank and SIZEX merely begins with SIZE; a plain text
    // search would find both.
    EXPECT_EQ(FtpFeatures::fromReply(211, "211-Features:\r\nMLSD at the line start\r\n"
                                          " SIZEX\r\n211 End\r\n")
                  .summary(),
              "none")
        << "only lines starting with a blank name features, by their whole first word";
    // A refused FEAT gives no features, even when the error text contains the name of one.
    EXPECT_EQ(FtpFeatures::fromReply(500, "500 ' MLSD': command not understood\r\n").summary(),
              "none");
}

} // namespace
} // namespace tarn
