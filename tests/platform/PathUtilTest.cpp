/*
 * Runs canonicalizePath over a table of named inputs, comparing exact strings, and checks the
 * texts systemErrorText gives for a known and an unusual error code.
 */
#include "platform/PathUtil.h"

#include "platform/SystemError.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

struct PathCase {
    const char* name;
    const char* input;
    const char* expected;
};

// For "/a/../../../b" the first ".." removes a, the other two find nothing above the root and are
// dropped, which leaves "/b".
const PathCase kPathCases[] = {
    {"root", "/", "/"},
    {"plain", "/a/b", "/a/b"},
    {"dot", "/a/./b", "/a/b"},
    {"dotdot", "/a/b/../c", "/a/c"},
    {"dotdot at root stays", "/..", "/"},
    {"many dotdots at root", "/a/../../../b", "/b"},
    {"double slash", "/a//b", "/a/b"},
    {"trailing slash kept", "/a/b/", "/a/b/"},
    {"trailing dotdot", "/a/b/..", "/a"},
    {"back to root with slash", "/a/../", "/"},
    {"relative", "a/./b", "a/b"},
    {"relative keeps leading dotdot", "../a/../b", "../b"},
    {"relative to nothing", "a/..", "."},
    {"empty", "", ""},
    {"dots in names", "/a/.hidden/..b", "/a/.hidden/..b"},
};

TEST(CanonicalizePath, Table) {
    for (const auto& c : kPathCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonicalizePath(c.input), c.expected);
    }
}

TEST(SystemError, TextComesFromTheSystem) {
    EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
    // C libraries word an unassigned code differently, so some text is enough.
    EXPECT_FALSE(systemErrorText(123456).empty());
}

} // namespace
} // namespace tarn
