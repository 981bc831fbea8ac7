#include "core/FileDetails.h"

#include <ctime>

namespace tarn {

std::string FileDetails::displayName() const {
    return is_link ? name + "->" + link_target : name;
}

std::string FileDetails::dateText() const {
    const std::time_t t = static_cast<std::time_t>(modified);
    std::tm local{};
    if (!localtime_r(&t, &local))
        return {};
    // asctime's form, "Www Mmm dd hh:mm:ss yyyy", without asctime's fixed buffer.
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
    return std::string(buffer, n);
}

ListingBuilder::ListingBuilder(Listing& listing) : listing_(listing) {}

void ListingBuilder::addParent(FileDetails entry) {
    entry.index = kParentIndex;
    listing_.insert_or_assign(kParentIndex, std::move(entry));
}

void ListingBuilder::addDirectory(FileDetails entry) {
    // Past 999999 directories the two ranges would meet and a directory would
    // overwrite a file; such a listing keeps its first 999999 directories.
    if (nextDirectory_ >= kFirstFileIndex)
        return;
    entry.index = nextDirectory_++;
    listing_.insert_or_assign(entry.index, std::move(entry));
}

void ListingBuilder::addFile(FileDetails entry) {
    if (nextFile_ == UINT32_MAX)
        return;
    entry.index = nextFile_++;
    listing_.insert_or_assign(entry.index, std::move(entry));
}

void ListingBuilder::add(FileDetails entry) {
    if (entry.is_directory)
        addDirectory(std::move(entry));
    else
        addFile(std::move(entry));
}

} // namespace tarn
