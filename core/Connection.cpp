/*
 * Holds the state shared by the connection kinds, the default answers for optional operations, and
 * the delivery of events to listeners. State is copied out under the connection's lock, so callers
 * keep a snapshot and not a view. Each Notify method holds that lock while it walks a copy of the
 * listener list, and taking the copy locks again, so the lock must allow the same thread to enter
 * it twice.
 */
#include "core/Connection.h"

#include <algorithm>

namespace tarn {

CConnection::CConnection(ServerConfiguration* profile) : profile_(profile) {}

CConnection::~CConnection() {
    LockGuard lock(*this);
    // Listeners first, then the profile, then the cache and the listing.
    listeners.clear();
    profile_.reset();
    cache.Clear();
    listing.clear();
}

// out is overwritten in either case: on false it is empty, not left as it was.
bool CConnection::GetListing(Listing& out) const {
    LockGuard lock(*this);
    out = listing;
    return !out.empty();
}

ListingLeftOut CConnection::listingLeftOut() const {
    LockGuard lock(*this);
    return listing_left_out;
}

bool CConnection::Relogin() {
    {
        // The flag is set before Login starts, so that an override can see it. The inner scope
        // releases the lock first, so Login is not called with this hold on it. Nothing here
        // clears the flag afterwards.
        LockGuard lock(*this);
        relogin = true;
    }
    return Login();
}

std::int64_t CConnection::GetFileSize(const std::string& name) const {
    LockGuard lock(*this);
    // The first match in listing order decides: with "A.txt" of size 0 ahead of "a.txt" of size 5,
    // either name gives -1.
    for (const auto& [index, entry] : listing) {
        if (equalsIgnoreCase(entry.name, name))
            return entry.size == 0 ? -1 : entry.size;
    }
    return 0;
}

bool CConnection::ReplaceFile(const std::string& name, const std::string& target) {
    return Rename(name, target);
}

bool CConnection::replacesOnRename() const {
    return true;
}

bool CConnection::CustomCommand(const std::string&) {
    return false;
}

// By default there is no copy to give, so a caller has to check for null.
Ref<CConnection> CConnection::Clone(bool) {
    return nullptr;
}

void CConnection::AddListener(Notifier* listener) {
    if (!listener)
        return;
    LockGuard lock(*this);
    // Duplicates are not filtered: a listener added twice gets each event twice and needs two
    // RemoveListener calls to be gone.
    listeners.push_back(share(listener));
}

void CConnection::RemoveListener(Notifier* listener) {
    LockGuard lock(*this);
    auto it = std::find(listeners.begin(), listeners.end(), listener);
    if (it != listeners.end())
        listeners.erase(it);
}

void CConnection::SetUseCache(bool on) {
    LockGuard lock(*this);
    use_cache = on;
    if (!on)
        cache.Clear();
}

// The copied references keep each listener alive until the event has gone round, even if one is
// removed meanwhile. A listener removed during an event can therefore still receive that event,
// and one added during it first hears the next.
std::vector<Ref<Notifier>> CConnection::listenerSnapshot() const {
    LockGuard lock(*this);
    return listeners;
}

// The lock is held until the last listener returns, which keeps events from different threads from
// interleaving. Another thread that asks this connection for its state waits that long, so a
// listener must not block on such a thread.
void CConnection::NotifyTransferBegun(OperationCode op, const std::string& path) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnTransferBegun(*this, op, path);
}

void CConnection::NotifyBegin(OperationCode op, std::int64_t argument) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnBegin(*this, op, argument);
}

void CConnection::NotifyProgress(OperationCode op, std::int64_t bytes, const std::string& file,
                                 std::int64_t before) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnProgress(*this, op, bytes, file, before);
}

void CConnection::NotifyEnd(OperationCode op, std::int64_t result) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnEnd(*this, op, result);
}

void CConnection::NotifyError(OperationCode op, int code, const std::string& text) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnError(*this, op, code, text);
}

void CConnection::NotifyCancel(OperationCode op) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnCancel(*this, op);
}

void CConnection::NotifyProtocolLine(Direction direction, const std::string& text) {
    LockGuard lock(*this);
    for (auto& l : listenerSnapshot())
        l->OnProtocolLine(direction, *this, text);
}

std::string CConnection::hostName() const {
    LockGuard lock(*this);
    return host_name;
}
bool CConnection::isConnected() const {
    LockGuard lock(*this);
    return connected;
}
bool CConnection::isRemote() const {
    LockGuard lock(*this);
    return remote;
}
bool CConnection::isLoggedIn() const {
    LockGuard lock(*this);
    return logged_in;
}
LinkState CConnection::linkState() const {
    LockGuard lock(*this);
    return link_state;
}
std::string CConnection::currentDirectory() const {
    LockGuard lock(*this);
    return current_directory;
}
TransferMode CConnection::transferMode() const {
    LockGuard lock(*this);
    return transfer_mode;
}
void CConnection::setTransferMode(TransferMode mode) {
    LockGuard lock(*this);
    transfer_mode = mode;
}
// The returned reference keeps the profile alive even after the connection has dropped its own.
Ref<ServerConfiguration> CConnection::profile() const {
    LockGuard lock(*this);
    return profile_;
}
int CConnection::retryCount() const {
    LockGuard lock(*this);
    return retries;
}
bool CConnection::useCache() const {
    LockGuard lock(*this);
    return use_cache;
}
int CConnection::timeOffset() const {
    LockGuard lock(*this);
    return time_offset;
}
bool CConnection::acceptsCustomCommands() const {
    LockGuard lock(*this);
    return custom_commands;
}

} // namespace tarn
