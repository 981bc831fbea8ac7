#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tarn {

// One directory entry.
struct FileDetails {
    std::string name;          // without directory part; for a link the part before " -> "
    std::string link_target;   // target of a link; the second column of UNIX listings otherwise
    std::int64_t size = 0;     // bytes; 0 for directories and when unknown
    std::int64_t modified = 0; // seconds since 1970 UTC; 0 when unknown
    std::uint32_t index = 0;   // the entry's key in its listing
    bool is_directory = false;
    bool is_link = false;
    std::string owner;
    std::string attributes;
    std::string comment;

    // name, or name "->" target for a link.
    std::string displayName() const;
    // asctime form of the local time of modified, without the newline.
    std::string dateText() const;
};

// A directory listing in display order: ".." first, then directories, then
// everything else. The index alone tells a directory.
using Listing = std::map<std::uint32_t, FileDetails>;

inline constexpr std::uint32_t kParentIndex = 0;
inline constexpr std::uint32_t kFirstDirectoryIndex = 1;
inline constexpr std::uint32_t kFirstFileIndex = 1000000;

inline bool isDirectoryIndex(std::uint32_t index) {
    return index < kFirstFileIndex;
}

// Numbers entries as they arrive so that every connection builds its listing
// the same way.
class ListingBuilder {
public:
    explicit ListingBuilder(Listing& listing);

    void addParent(FileDetails entry);
    // Directories, and links shown as directories.
    void addDirectory(FileDetails entry);
    void addFile(FileDetails entry);
    // Calls addDirectory or addFile by entry.is_directory.
    void add(FileDetails entry);

private:
    Listing& listing_;
    std::uint32_t nextDirectory_ = kFirstDirectoryIndex;
    std::uint32_t nextFile_ = kFirstFileIndex;
};

} // namespace tarn
