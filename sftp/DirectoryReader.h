#pragma once

// Reads one directory of an SFTP server: OPENDIR, READDIR until the end,
// CLOSE, then a STAT for each link whose target may be a directory. One
// request at a time; the connection hands it each reply and sends nothing
// else meanwhile. On the connection thread only.

#include "core/Connection.h"
#include "sftp/SftpLayer.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarn::sftp {

class DirectoryReader {
public:
    // A line for the log, as received.
    using Log = std::function<void(const std::string&)>;

    struct Result {
        enum class Kind {
            Listed,     // listing holds the entries
            Unreadable, // the directory did not open: listing holds only ".."
            Failed,     // code and text say why
            Cancelled
        };
        Kind kind = Kind::Listed;
        Listing listing;
        int code = 0;
        std::string text;
        // Once the names were read: what the listing leaves out.
        std::optional<ListingLeftOut> left_out;
    };

    // Stays within the life of layer.
    DirectoryReader(SftpLayer& layer, std::string directory, bool linksAsDirectories, Log log);

    // Sends the OPENDIR: the id of the request whose reply comes next.
    std::uint32_t start();
    // Takes the reply to that request: the id of the next one, or 0 when
    // the reading has ended (result()).
    std::uint32_t takeReply(const Packet& packet);
    // The reading ends as cancelled at its next reply.
    void cancel() { cancelled_ = true; }
    const std::string& directory() const { return directory_; }
    Result& result() { return result_; }

private:
    enum class Step { OpenDir, ReadDir, CloseDir, StatLink };
    // The names read into entries_.
    void takeNames();
    // The STAT of the next link that needs one, or the end.
    std::uint32_t statNextLink();
    std::uint32_t end(Result::Kind kind);

    SftpLayer& layer_;
    const std::string directory_;
    const bool links_as_directories_;
    Log log_;
    Step step_ = Step::OpenDir;
    std::string handle_;
    std::vector<NameEntry> names_;
    std::size_t bytes_ = 0;
    bool cancelled_ = false;
    // Why the reading fails once the directory is closed; empty: it does not.
    std::string error_;
    int error_code_ = 0;
    // The entries in the order the server sent them, ".." apart.
    std::vector<FileDetails> entries_;
    std::optional<FileDetails> parent_;
    std::size_t next_link_ = 0; // the entry statNextLink looks at next
    Result result_;
};

} // namespace tarn::sftp
