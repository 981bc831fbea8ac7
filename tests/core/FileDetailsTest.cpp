/*
 * Covers the texts a FileDetails makes of itself and the indexes a ListingBuilder hands out. A
 * listing is ordered by index, and the index alone tells directories from files, so the builder
 * must keep the two ranges apart whatever the order of adding.
 */
#include "core/FileDetails.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace tarn {
namespace {

FileDetails entry(const char* name, bool directory = false) {
    FileDetails d;
    d.name = name;
    d.is_directory = directory;
    return d;
}

TEST(FileDetails, DisplayNameShowsTheLinkTargetWithoutBlanks) {
    FileDetails f = entry("lib");
    f.link_target = "usr/lib";
    EXPECT_EQ(f.displayName(), "lib") << "a non-link keeps its second column out of the name";
    f.is_link = true;
    EXPECT_EQ(f.displayName(), "lib->usr/lib");
}

TEST(FileDetails, SizesAndTimesAreSixtyFourBit) {
    FileDetails f;
    f.size = 5'000'000'000;     // over 4 GiB
    f.modified = 4'102'444'800; // 2100-01-01, after 2038
    FileDetails copy = f;
    EXPECT_EQ(copy.size, 5'000'000'000);
    // The expected texts are in UTC, so the result must not depend on the machine's time zone. The
    // setting stays in force for the rest of the process.
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(copy.dateText(), "Fri Jan  1 00:00:00 2100");
    f.modified = 0;
    EXPECT_EQ(f.dateText(), "Thu Jan  1 00:00:00 1970");
}

// Index 0 is the parent, directories count from 1 and files from 1000000, each in the order added.
// Adding a file first and the parent third shows that the position comes from the kind of entry.
TEST(Listing, IndexesPutParentThenDirectoriesThenFiles) {
    Listing listing;
    ListingBuilder b(listing);
    b.add(entry("a.txt"));
    b.add(entry("src", true));
    b.addParent(entry(".."));
    b.add(entry("b.txt"));
    b.add(entry("docs", true));
    b.add(entry("c.txt"));

    std::vector<std::uint32_t> keys;
    std::vector<std::string> names;
    for (const auto& [key, e] : listing) {
        keys.push_back(key);
        names.push_back(e.name);
        EXPECT_EQ(e.index, key);
        // The parent is matched by name because the test adds it without the directory flag.
        EXPECT_EQ(isDirectoryIndex(key), e.is_directory || e.name == "..");
    }
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, 1, 2, 1000000, 1000001, 1000002}));
    EXPECT_EQ(names, (std::vector<std::string>{"..", "src", "docs", "a.txt", "b.txt", "c.txt"}));
}

TEST(Listing, DirectoriesBeyondTheirRangeNeverOverwriteFiles) {
    Listing listing;
    ListingBuilder b(listing);
    b.add(entry("file"));
    // Only 1 to 999999 are free for directories, so the last of these million is dropped instead
    // of taking the file's index. 999999 directories and one file make the expected 1000000.
    for (int i = 0; i < 1000000; ++i)
        b.add(entry("d", true));
    EXPECT_EQ(listing.at(kFirstFileIndex).name, "file");
    EXPECT_EQ(listing.size(), 1000000u);
}

} // namespace
} // namespace tarn
