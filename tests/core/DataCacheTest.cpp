/*
 * Checks how ListingCache stores directory listings by path, with a limit on how many it takes.
 * Each listing holds one file whose name tells which Store it came from, so a Lookup shows whether
 * the old or the new one was kept.
 */
#include "core/Connection.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// The builder writes into the listing it is given, so the temporary may go before the listing is
// returned. With one entry, begin() is that file.
Listing listingOf(const char* name) {
    Listing l;
    FileDetails f;
    f.name = name;
    ListingBuilder(l).add(f);
    return l;
}

TEST(CDataCache, FillLimitRefusesNewDirectoriesAndKeepsTheCachedOnes) {
    ListingCache cache(2);
    // False means only that no listing was replaced. It is returned for a new directory that was
    // stored and for one that was refused, so Lookup has to tell them apart.
    EXPECT_FALSE(cache.Store("/a", listingOf("a1")));
    EXPECT_FALSE(cache.Store("/b", listingOf("b1")));
    EXPECT_FALSE(cache.Store("/c", listingOf("c1")));
    Listing out;
    EXPECT_FALSE(cache.Lookup("/c", out)) << "a full cache takes no new directory";
    ASSERT_TRUE(cache.Lookup("/a", out));
    EXPECT_EQ(out.begin()->second.name, "a1");

    EXPECT_FALSE(cache.Store("/a", listingOf("a2")))
        << "full: not even an existing key is replaced";
    cache.Lookup("/a", out);
    EXPECT_EQ(out.begin()->second.name, "a1");

    // Removing an entry brings the cache below its limit of 2, and the next Store is taken again.
    cache.Remove("/a"); // a modifying command in /a
    EXPECT_FALSE(cache.Lookup("/a", out));
    EXPECT_FALSE(cache.Store("/a", listingOf("a3")));
    cache.Lookup("/a", out);
    EXPECT_EQ(out.begin()->second.name, "a3");
}

TEST(CDataCache, ReplacingAPresentKeyReturnsTrueWhileNotFull) {
    ListingCache cache(10);
    cache.Store("/a", listingOf("old"));
    EXPECT_TRUE(cache.Store("/a", listingOf("new")));
    Listing out;
    cache.Lookup("/a", out);
    EXPECT_EQ(out.begin()->second.name, "new");
    EXPECT_EQ(cache.Size(), 1u);
}

// A limit of 0 switches the limit off. The 50 numbered paths plus /Pub and /pub make 52; folding
// case would give 51.
TEST(CDataCache, KeysAreCaseSensitiveAndNoLimitMeansUnbounded) {
    ListingCache cache(0);
    for (int i = 0; i < 50; ++i)
        cache.Store("/d" + std::to_string(i), listingOf("x"));
    cache.Store("/Pub", listingOf("upper"));
    cache.Store("/pub", listingOf("lower"));
    EXPECT_EQ(cache.Size(), 52u);
    Listing out;
    cache.Lookup("/Pub", out);
    EXPECT_EQ(out.begin()->second.name, "upper");
    cache.Clear();
    EXPECT_EQ(cache.Size(), 0u);
}

} // namespace
} // namespace tarn
