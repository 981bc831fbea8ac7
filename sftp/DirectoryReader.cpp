#include "sftp/DirectoryReader.h"

#include "core/FtpListingParser.h"
#include "platform/PathUtil.h"
#include "sftp/SftpConnection.h"

#include <climits>
#include <ctime>

namespace tarn::sftp {

DirectoryReader::DirectoryReader(SftpLayer& layer, std::string directory, bool linksAsDirectories,
                                 Log log)
    : layer_(layer), directory_(std::move(directory)), links_as_directories_(linksAsDirectories),
      log_(std::move(log)) {}

std::uint32_t DirectoryReader::start() {
    step_ = Step::OpenDir;
    return layer_.sendOpenDir(directory_);
}

std::uint32_t DirectoryReader::end(Result::Kind kind) {
    result_.kind = kind;
    return 0;
}

std::uint32_t DirectoryReader::takeReply(const Packet& packet) {
    switch (step_) {
    case Step::OpenDir: {
        const std::optional<std::string> handle = layer_.takeHandle(packet, true);
        if (!handle) {
            log_("ls " + directory_ + ": " + layer_.errorText());
            FileDetails parent;
            parent.name = "..";
            parent.is_directory = true;
            ListingBuilder(result_.listing).addParent(parent);
            return end(Result::Kind::Unreadable);
        }
        handle_ = *handle;
        if (cancelled_) {
            step_ = Step::CloseDir;
            return layer_.sendClose(handle_);
        }
        step_ = Step::ReadDir;
        return layer_.sendReadDir(handle_);
    }
    case Step::ReadDir: {
        std::vector<NameEntry> names;
        const Status s = layer_.takeNames(packet, names);
        if (s == Status::Ok && !names.empty() && !cancelled_) {
            for (NameEntry& n : names) {
                bytes_ += n.long_name.size() + n.name.size();
                names_.push_back(std::move(n));
            }
            if (bytes_ <= kMaxSftpListingBytes)
                return layer_.sendReadDir(handle_);
            // A cut listing would show the names past the cut as deleted.
            names_.clear();
            error_code_ = 0;
            error_ = std::string(sftptext::kListingTooLarge) + ": more than " +
                     std::to_string(kMaxSftpListingBytes / (1024 * 1024)) + " MiB of names";
        } else if (s == Status::Failed && !cancelled_) {
            // The names read so far are only part of the directory.
            names_.clear();
            error_code_ = layer_.errorCode();
            error_ = "ls " + directory_ + ": " + layer_.errorText();
            log_(error_);
        } else if (!cancelled_) {
            takeNames();
        }
        step_ = Step::CloseDir;
        return layer_.sendClose(handle_);
    }
    case Step::StatLink: {
        // A link that cannot be followed (dangling, no access) stays what
        // it listed as.
        const std::optional<Attributes> target = layer_.takeAttributes(packet);
        if (target && (target->flags & kAttrPermissions) &&
            (target->permissions & 0170000) == 0040000) {
            FileDetails& link = entries_[next_link_];
            link.is_directory = true;
            link.size = 0;
        }
        ++next_link_;
        return statNextLink();
    }
    case Step::CloseDir:
        break;
    }
    // The directory's CLOSE answered; its status does not change the listing.
    (void)layer_.decodeStatus(packet);
    handle_.clear();
    if (cancelled_)
        return end(Result::Kind::Cancelled);
    if (!error_.empty()) {
        result_.code = error_code_;
        result_.text = std::move(error_);
        entries_.clear();
        parent_.reset();
        return end(Result::Kind::Failed);
    }
    next_link_ = 0;
    return statNextLink();
}

std::uint32_t DirectoryReader::statNextLink() {
    if (cancelled_) {
        entries_.clear();
        return end(Result::Kind::Cancelled);
    }
    while (next_link_ < entries_.size()) {
        const FileDetails& e = entries_[next_link_];
        if (e.is_link && !e.is_directory) {
            step_ = Step::StatLink;
            std::string path = directory_;
            if (path.empty() || path.back() != '/')
                path += '/';
            return layer_.sendStat(path + e.name);
        }
        ++next_link_;
    }
    ListingBuilder builder(result_.listing);
    if (parent_)
        builder.addParent(std::move(*parent_));
    for (FileDetails& e : entries_)
        builder.add(std::move(e));
    entries_.clear();
    parent_.reset();
    return end(Result::Kind::Listed);
}

void DirectoryReader::takeNames() {
    FtpListingParser parser(static_cast<std::int64_t>(std::time(nullptr)), systemUtcOffset);
    entries_.clear();
    parent_.reset();
    ListingLeftOut leftOut;
    const auto leaveOut = [&leftOut](const NameEntry& n, const char* why) {
        if (leftOut.count++ == 0) {
            leftOut.why = why;
            leftOut.first = n.name.substr(0, kMaxLeftOutShown);
        }
    };
    for (const NameEntry& n : names_) {
        if (n.name == ".")
            continue;
        FileDetails entry;
        if (!parser.ParseLine(n.long_name, entry)) {
            // The long name has no fixed form; the attributes tell the
            // type when they carry the mode.
            entry = FileDetails();
            if (!(n.attributes.flags & kAttrPermissions)) {
                leaveOut(n, kUnreadableLine);
                continue;
            }
            const std::uint32_t mode = n.attributes.permissions;
            const std::uint32_t type = mode & 0170000;
            const char letter = type == 0040000   ? 'd'
                                : type == 0120000 ? 'l'
                                : type == 0010000 ? 'p'
                                : type == 0140000 ? 's'
                                : type == 0020000 ? 'c'
                                : type == 0060000 ? 'b'
                                                  : '-';
            entry.attributes = unixModeText(letter, mode);
            entry.is_directory = letter == 'd';
            entry.is_link = letter == 'l';
        }
        // The name field is exact; the long name only describes it.
        entry.name = n.name;
        if (n.attributes.flags & kAttrSize)
            entry.size = n.attributes.size > static_cast<std::uint64_t>(INT64_MAX)
                             ? INT64_MAX
                             : static_cast<std::int64_t>(n.attributes.size);
        if (n.attributes.flags & kAttrTimes)
            entry.modified = n.attributes.mtime;
        if (n.name == "..") {
            entry.is_directory = true;
            parent_ = std::move(entry);
            continue;
        }
        if (!isListableName(n.name)) {
            leaveOut(n, kNotOneComponent);
            continue;
        }
        if (entry.is_link && links_as_directories_)
            entry.is_directory = true;
        if (entry.is_directory)
            entry.size = 0;
        entries_.push_back(std::move(entry));
    }
    names_.clear();
    if (leftOut.count > 0) {
        // Never silent: the user sees that entries are missing, and which.
        log_(leftOutNotice(leftOut.count, leftOut.first));
    }
    result_.left_out = std::move(leftOut);
}

} // namespace tarn::sftp
