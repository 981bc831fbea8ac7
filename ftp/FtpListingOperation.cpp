#include "ftp/FtpListingOperation.h"

#include "core/FtpListingParser.h"
#include "ftp/FtpConnection.h"
#include "ftp/ListingSettings.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarn {

FtpListingOperation::FtpListingOperation(CFTPConnection& connection, std::string directory)
    : FtpDataOperation(connection, OperationCode::List, std::move(directory)) {}

bool FtpListingOperation::start() {
    if (c.use_cache && c.cache.Lookup(c.current_directory, c.listing)) {
        c.NotifyBegin(OperationCode::List);
        c.complete();
        return true;
    }
    // A listing moves no file: no TYPE, no SIZE.
    if (begin())
        continueAfterType();
    return true;
}

void FtpListingOperation::sendTransferCommand() {
    setStep(Step::Transfer);
    c.listing_form = c.control_state.features.mlsd ? ListingForm::Mlsd : ListingForm::List;
    // The path as it is: servers take the whole argument as the path, and
    // a "\\" before a blank would become part of the name.
    (void)c.sendCommand(c.listing_form == ListingForm::Mlsd ? "MLSD" : "LIST", path);
}

void FtpListingOperation::onTransferStarted(const FtpReply&) {
    if (dataOpenDue())
        c.finishDataOpen();
}

bool FtpListingOperation::retryRefused(const FtpReply& reply) {
    if (c.listing_form != ListingForm::Mlsd || (reply.code != 500 && reply.code != 502))
        return false;
    // Listed by FEAT but not understood: LIST, on a new data connection,
    // now and from now on.
    c.control_state.features.mlsd = false;
    c.dropDataSockets();
    c.gate.dropPending(); // the data connection owed is opened again
    openDataConnection();
    return true;
}

void FtpListingOperation::onDataReady() {
    c.channel.handToListing();
}

void FtpListingOperation::onDataEnded() {
    c.channel.finishListing();
    buildListing();
}

void FtpListingOperation::buildListing() {
    ListingOptions options = currentListingOptions(c.store_, c.current_directory);
    options.form = c.listing_form;
    ListingResult built = parseFtpListing(c.channel.takeListing(), options);
    if (!built.ok()) {
        c.fail(0, built.error);
        return;
    }
    if (built.left_out > 0) {
        // Never silent: the user sees that entries are missing, and which.
        c.NotifyProtocolLine(Direction::Received,
                             leftOutNotice(built.left_out, built.first_left_out));
    }
    c.listing_left_out = {built.left_out, built.left_out_why, built.first_left_out};
    c.listing = std::move(built.listing);
    // A LIST line tells a link, not what it leads to. The server is asked
    // by entering it; the commands of this connection all name absolute
    // paths, so the server's own directory may change. A relative current
    // directory would not stay right: its links stay unresolved.
    link_probes.clear();
    links_to_directories = 0;
    if (!c.current_directory.starts_with("/"))
        return;
    probe_empty =
        c.current_directory != "/" && built.left_out == 0 &&
        std::none_of(c.listing.begin(), c.listing.end(), [](const auto& e) {
            return e.first != kParentIndex && e.second.name != "." && e.second.name != "..";
        });
    for (const auto& [key, entry] : c.listing) {
        if (entry.is_link && !entry.is_directory)
            link_probes.push_back(key);
    }
}

bool FtpListingOperation::goesOn() {
    return probeNextLink();
}

bool FtpListingOperation::probeNextLink() {
    if (probe_empty) {
        probe_empty = false;
        c.gate.addPending();
        setStep(Step::ProbeEmpty);
        (void)c.sendCommand("CWD", c.current_directory);
        return true;
    }
    if (link_probes.empty()) {
        publishListing();
        return false;
    }
    const FileDetails& link = c.listing.at(link_probes.front());
    c.gate.addPending();
    setStep(Step::ProbeLink);
    (void)c.sendCommand("CWD", c.joinedPath(link.name));
    return true;
}

bool FtpListingOperation::onOwnStepReply(const FtpReply& reply) {
    if (reply.kind() == 1)
        return true;
    if (step == Step::ProbeEmpty) {
        // Not entered: the empty listing stood for a directory that is
        // missing or closed to this user.
        if (reply.kind() != 2)
            c.fail(reply.code, replyEventText(reply));
        c.complete();
        return true;
    }
    // Entered: a directory. Refused: a file, a dangling link, or one
    // the server will not follow; it stays a link to be read as a file.
    if (reply.kind() == 2 && !link_probes.empty()) {
        FileDetails& link = c.listing.at(link_probes.front());
        link.is_directory = true;
        link.size = 0;
        ++links_to_directories;
    }
    if (!link_probes.empty())
        link_probes.pop_front();
    c.complete();
    return true;
}

void FtpListingOperation::publishListing() {
    if (links_to_directories > 0) {
        // Directories take the directory sequence: number the entries
        // again, in the order they came.
        Listing renumbered;
        ListingBuilder builder(renumbered);
        std::vector<FileDetails*> files;
        for (auto& [key, entry] : c.listing) {
            if (key == kParentIndex)
                builder.addParent(std::move(entry));
            else if (isDirectoryIndex(key))
                builder.addDirectory(std::move(entry));
            else
                files.push_back(&entry);
        }
        for (FileDetails* entry : files)
            builder.add(std::move(*entry));
        c.listing = std::move(renumbered);
        links_to_directories = 0;
    }
    if (c.use_cache)
        c.cache.Store(c.current_directory, c.listing);
}

} // namespace tarn
