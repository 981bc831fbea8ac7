#pragma once

#include "ftp/FtpDataOperation.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace tarn {

// A listing: MLSD when offered (LIST when refused), read on the data
// connection and parsed; then CWD into each listed link whose target's kind
// is unknown, and into a directory that listed empty (does it exist?). A
// listing taken from the cache ends at once.
class FtpListingOperation final : public FtpDataOperation {
public:
    FtpListingOperation(CFTPConnection& connection, std::string directory);

    bool start() override;
    bool goesOn() override;
    void onDataReady() override;
    void onDataEnded() override;

private:
    void sendTransferCommand() override;
    void onTransferStarted(const FtpReply& reply) override;
    bool retryRefused(const FtpReply& reply) override;
    bool onOwnStepReply(const FtpReply& reply) override;
    // Parses what the data connection brought into the connection's listing.
    void buildListing();
    // Sends CWD for the next listed link whose target's kind is unknown;
    // false when none is left (the listing is then final and cached).
    [[nodiscard]] bool probeNextLink();
    // Numbers the listing again once links turned out to be directories.
    void publishListing();

    // The links of the listing whose target's kind is unknown, by key, and
    // how many of them turned out to be directories.
    std::deque<std::uint32_t> link_probes;
    std::size_t links_to_directories = 0;
    // The listing came back empty: whether the directory exists is asked
    // before the listing counts (some servers list a missing or unreadable
    // directory as empty, with 226).
    bool probe_empty = false;
};

} // namespace tarn
