#pragma once

// One row of a listing-line table: the line and the entry it must read as.

#include "core/FileDetails.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

namespace tarn::test {

struct ListingRow {
    const char* label;
    std::string line;
    std::string name;
    std::int64_t size;
    bool is_directory;
    bool is_link;
    std::string link_target;
    std::int64_t modified;
    std::string owner;
    std::string attributes;
};

inline void expectEntry(const FileDetails& e, const ListingRow& row) {
    EXPECT_EQ(e.name, row.name);
    EXPECT_EQ(e.size, row.size);
    EXPECT_EQ(e.is_directory, row.is_directory);
    EXPECT_EQ(e.is_link, row.is_link);
    EXPECT_EQ(e.link_target, row.link_target);
    EXPECT_EQ(e.modified, row.modified);
    EXPECT_EQ(e.owner, row.owner);
    EXPECT_EQ(e.attributes, row.attributes);
}

} // namespace tarn::test
