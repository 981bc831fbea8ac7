// The file list's texts and order: type names, cells, sorting and the
// transfer text.

#include "ui/FileListModel.h"
#include "ui/FileTypes.h"
#include "ui/TransferText.h"

#include <gtest/gtest.h>

namespace tarn::ui {
namespace {

// The last extension decides the type, without regard to case: "archive.tar.gz" is a GZ file. An
// extension without a type of its own is put in capitals before " File", so "trailing." with its
// empty extension gives " File". The name setup.exe is matched before the general rule for
// programs.
TEST(FileTypes, NameDecidesTypeAndIcon) {
    struct Row {
        const char* name;
        const char* type;
        IconGroup icon;
    } rows[] = {
        {"readme", "README File", IconGroup::Generic},
        {"archive.tar.gz", "GZ File", IconGroup::Generic},
        {"setup.exe", "SETUP File", IconGroup::Setup},
        {"Setup.Exe", "SETUP File", IconGroup::Setup},
        {"other.exe", "Application", IconGroup::Program},
        {"main.cpp", "VC Source", IconGroup::Generic},
        {"a.h", "Header File", IconGroup::Generic},
        {"notes.TXT", "TEXT File", IconGroup::Text},
        {"pack.tgz", "ZIP File", IconGroup::Archive},
        {"photo.jpeg", "Picture File", IconGroup::Picture},
        {"logo.bmp", "Bitmap File", IconGroup::Picture},
        {"data.xyz", "XYZ File", IconGroup::Generic},
        {"trailing.", " File", IconGroup::Generic},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(fileTypeName(r.name), r.type);
        EXPECT_EQ(fileIconGroup(r.name), r.icon);
    }
}

// Builds one listing entry. The index alone decides whether it is a directory, so a caller must
// take it from the right range: file indices start at kFirstFileIndex.
FileDetails entry(std::uint32_t index, std::string name, std::int64_t size, std::int64_t time) {
    FileDetails e;
    e.index = index;
    e.name = std::move(name);
    e.size = size;
    e.modified = time;
    e.is_directory = isDirectoryIndex(index);
    return e;
}

// Reads the names in the order the model shows them, which is how the tests observe filtering and
// sorting.
std::vector<std::string> names(const FileListModel& m) {
    std::vector<std::string> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out.push_back(m.entry(r).name);
    return out;
}

// ".." first, then directories, then files, as a listing numbers them.
std::vector<FileDetails> sampleListing() {
    // The values contain ties on purpose: b.txt and C.dat share the time 100, and a.bin has size 0
    // like the parent row. The sort tests use them to see how equal rows are ordered.
    return {entry(kParentIndex, "..", 0, 0), entry(1, "docs", 4096, 300),
            entry(kFirstFileIndex, "b.txt", 20, 100), entry(kFirstFileIndex + 1, "a.bin", 0, 200),
            entry(kFirstFileIndex + 2, "C.dat", 5, 100)};
}

TEST(FileListModel, CellsOfDirectoriesAndEmptyFiles) {
    FileListModel m;
    std::vector<FileDetails> listing = sampleListing();
    // "." goes in at position 1, yet docs is still row 1 below, because the model drops the "."
    // entry.
    listing.insert(listing.begin() + 1, entry(2, ".", 0, 0));
    m.setEntries(listing);
    EXPECT_EQ(names(m), (std::vector<std::string>{"..", "docs", "b.txt", "a.bin", "C.dat"}))
        << "\".\" is never shown and \"..\" is the first row";
    EXPECT_EQ(cellText(m.entry(1), ColumnType), "<DIR>");
    EXPECT_EQ(cellText(m.entry(1), ColumnSize), "") << "a directory shows no size";
    EXPECT_EQ(cellText(m.entry(3), ColumnSize), "") << "a zero-byte file shows an empty size";
    EXPECT_EQ(cellText(m.entry(2), ColumnSize), "20");
    EXPECT_EQ(cellText(m.entry(2), ColumnType), "TEXT File");
}

TEST(FileListModel, ASizeTipGivesPowersOf1024BesideTheBytes) {
    // The unit value has three significant digits: 4,100,000 / 1,048,576 is 3.910, shown as 3.91,
    // while exactly 50 becomes 50.0. Below 1024 the bytes stand alone.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "1 byte"},
        {1023, "1,023 bytes"},
        {1024, "1.00 KiB (1,024 bytes)"},
        {4'100'000, "3.91 MiB (4,100,000 bytes)"},
        {52'428'800, "50.0 MiB (52,428,800 bytes)"},
        {3'221'225'472, "3.00 GiB (3,221,225,472 bytes)"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(sizeInUnits(bytes).toStdString(), text);
    FileListModel m;
    m.setEntries(sampleListing());
    EXPECT_EQ(m.data(m.index(2, ColumnSize), Qt::ToolTipRole).toString(), "20 bytes");
    EXPECT_FALSE(m.data(m.index(1, ColumnSize), Qt::ToolTipRole).isValid())
        << "a directory has no size to tell";
}

TEST(FileListModel, SortsByEachTypeAndUnsorts) {
    FileListModel m;
    m.setEntries(sampleListing());
    // Empty sizes read as 0: "..", docs and a.bin come first, in listing order.
    m.sortRows(ColumnSize, SortType::Numeric, true);
    EXPECT_EQ(names(m), (std::vector<std::string>{"..", "docs", "a.bin", "C.dat", "b.txt"}));
    // In descending order the three rows of size 0 still stand in listing order: equal rows are
    // not reversed. The ".." row is not held at the top either.
    m.sortRows(ColumnSize, SortType::Numeric, false);
    EXPECT_EQ(names(m), (std::vector<std::string>{"b.txt", "C.dat", "..", "docs", "a.bin"}));
    m.sortRows(ColumnName, SortType::Text, true);
    EXPECT_EQ(names(m), (std::vector<std::string>{"..", "a.bin", "b.txt", "C.dat", "docs"}))
        << "names compare without regard to case";
    // The times are 0, 100, 100, 200 and 300; b.txt stays before C.dat because the listing has it
    // first.
    m.sortRows(ColumnDate, SortType::Date, true);
    EXPECT_EQ(names(m), (std::vector<std::string>{"..", "b.txt", "C.dat", "a.bin", "docs"}));
    // The listing order comes back after four sorts, so the model must keep it apart from the
    // shown order.
    m.unsort();
    EXPECT_EQ(names(m), (std::vector<std::string>{"..", "docs", "b.txt", "a.bin", "C.dat"}));
}

TEST(TransferText, KilobytesAndRate) {
    constexpr std::uint64_t MB = 1 << 20;
    struct Row {
        // The rate is the bytes moved in this run, done less startedAt, divided by the seconds,
        // with 0 seconds taken as 1. For 10240 bytes in 2 seconds that is 5120 a second, shown as
        // 5.00 Kb/s. The K counts are whole numbers and at least 1: 1585000 / 1024 is 1547.85 and
        // gives 1547, while 512 gives 1.
        std::uint64_t done, total;
        std::int64_t seconds;
        std::uint64_t startedAt;
        const char* text;
    } rows[] = {
        {0, 0, 0, 0, "1 K of 1 K [0.00 B/s]"},
        // Within the first second: 512 bytes, not 512 K, a second.
        {512, 4096, 0, 0, "1 K of 4 K [512.00 B/s]"},
        {1585000, 1585000, 0, 0, "1547 K of 1547 K [1547.85 Kb/s]"},
        {10240, 102400, 2, 0, "10 K of 100 K [5.00 Kb/s]"},
        {1024, 8192, 4, 0, "1 K of 8 K [256.00 B/s]"},
        // A resume at 400 MB that moved 20 MB in one second: the rate was
        // 430080 Kb/s, counting the part already there.
        {420 * MB, 500 * MB, 1, 400 * MB, "430080 K of 512000 K [20480.00 Kb/s]"},
        {8192, 10240, 0, 8192, "8 K of 10 K [0.00 B/s]"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(transferText(r.done, r.total, r.seconds, r.startedAt), r.text) << r.done;
}

} // namespace
} // namespace tarn::ui
