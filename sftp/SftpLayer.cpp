/*
 * Builds SFTP requests, pairs the replies with them and decodes the results, and on top of that
 * keeps several reads or writes of one file in flight. A session starts with sendInit and
 * takeVersion; after that a packet from nextPacket goes to findRequest, and the Request it gives
 * back tells the caller which decoder or transfer should have the packet. Download and Upload put
 * a block serial into the request's user field, so a reply finds its block in whatever order it
 * arrives. They hold a reference to the layer, which must outlive them, and report through its
 * single error text and code.
 */
#include "sftp/SftpLayer.h"

#include <algorithm>

namespace tarn::sftp {

namespace {
// Replies to abandoned requests still owed; beyond this the oldest are
// forgotten (a server that never answers them must not grow the set).
constexpr std::size_t kMaxAbandoned = 4096;
} // namespace

// The table index is the status code: 2 gives "no such file or directory", and 8 is the last
// entry, so 9 and up fall to the unknown text. The strings are static, so the pointer stays valid.
const char* statusText(std::uint32_t code) {
    static const char* const texts[] = {
        "unexpected OK response", "end of file",     "no such file or directory",
        "permission denied",      "failure",         "bad message",
        "no connection",          "connection lost", "operation unsupported",
    };
    return code < std::size(texts) ? texts[code] : "unknown error code";
}

SftpLayer::SftpLayer(Sender sender) : sender_(std::move(sender)) {}

// Overwrites the one current error. Successful calls do not clear it, so read it only after a call
// has reported failure.
void SftpLayer::setError(std::string text, int code) {
    error_text_ = std::move(text);
    error_code_ = code;
}

// One feed may bring several packets or part of one, so callers repeat this until it answers None,
// which means more bytes are needed.
SftpLayer::Next SftpLayer::nextPacket(Packet& out) {
    switch (framer_.next(out)) {
    case PacketFramer::Result::Incomplete:
        return Next::None;
    case PacketFramer::Result::Complete:
        return Next::Packet;
    case PacketFramer::Result::Broken:
        break;
    }
    // Only Broken leaves the switch by break; the other results have returned by now.
    setError(text::kNoValidPacket, -1);
    return Next::Broken;
}

// INIT carries a version where other requests carry an id, so it is not entered in requests_ and
// its answer goes to takeVersion, not to findRequest.
void SftpLayer::sendInit() {
    PacketWriter w(kInit);
    w.u32(kProtocolVersion);
    sender_(w.finish());
}

bool SftpLayer::takeVersion(const Packet& packet) {
    if (packet.type != kVersion) {
        setError(text::kNoVersion, -1);
        return false;
    }
    PacketReader r(packet.payload);
    const auto version = r.u32();
    if (!version) {
        setError(text::kNoVersion, -1);
        return false;
    }
    // A lower version passes: with 3 supported, a server answering 2 is accepted and one answering
    // 4 is refused. A refusal leaves server_version_ and the extensions as they were.
    if (*version > kProtocolVersion) {
        setError(text::kTooAdvanced, -1);
        return false;
    }
    server_version_ = *version;
    // Extension pairs follow (name, data); a malformed tail only ends them.
    extensions_.clear();
    // The data is read only to get past it to the next name. The set drops duplicates, so the
    // limit counts distinct names.
    while (r.remaining() > 0 && extensions_.size() < kMaxExtensions) {
        const auto name = r.string();
        const auto data = r.string();
        if (!name || !data)
            break;
        extensions_.emplace(*name);
    }
    return true;
}

// Skips outstanding ids as well as abandoned ones, since a late reply to an abandoned request
// would otherwise be taken for the new one's. With 256 and 258 outstanding and 257 abandoned, the
// answer is 259. The id is not reserved until the request is recorded, so record it before
// allocating another.
std::uint32_t SftpLayer::allocateId() const {
    std::uint32_t id = kFirstRequestId;
    // Both sets are ordered, so one pass finds the smallest free id.
    while (requests_.count(id) || abandoned_.count(id))
        ++id;
    return id;
}

// The id must be the one already written into the packet.
std::uint32_t SftpLayer::send(PacketWriter& writer, std::uint32_t id, std::uint8_t type,
                              std::uint64_t user) {
    // Recorded before the bytes leave, so a reply can be matched however soon it comes.
    requests_[id] = Request{id, type, user};
    sender_(writer.finish());
    return id;
}

std::uint32_t SftpLayer::sendRealpath(std::string_view path) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kRealPath);
    w.u32(id).string(path);
    return send(w, id, kRealPath);
}

// OPEN has an attributes field after the flags; a default value fills it, as in sendMkDir.
std::uint32_t SftpLayer::sendOpen(std::string_view path, std::uint32_t flags) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kOpen);
    w.u32(id).string(path).u32(flags).attributes({});
    return send(w, id, kOpen);
}

std::uint32_t SftpLayer::sendOpenDir(std::string_view path) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kOpenDir);
    w.u32(id).string(path);
    return send(w, id, kOpenDir);
}

std::uint32_t SftpLayer::sendClose(std::string_view handle) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kClose);
    w.u32(id).string(handle);
    return send(w, id, kClose);
}

std::uint32_t SftpLayer::sendFstat(std::string_view handle) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kFstat);
    w.u32(id).string(handle);
    return send(w, id, kFstat);
}

std::uint32_t SftpLayer::sendReadDir(std::string_view handle) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kReadDir);
    w.u32(id).string(handle);
    return send(w, id, kReadDir);
}

std::uint32_t SftpLayer::sendRemove(std::string_view path) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kRemove);
    w.u32(id).string(path);
    return send(w, id, kRemove);
}

std::uint32_t SftpLayer::sendMkDir(std::string_view path) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kMkDir);
    w.u32(id).string(path).attributes({});
    return send(w, id, kMkDir);
}

std::uint32_t SftpLayer::sendRmDir(std::string_view path) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kRmDir);
    w.u32(id).string(path);
    return send(w, id, kRmDir);
}

std::uint32_t SftpLayer::sendRename(std::string_view from, std::string_view to) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kRename);
    w.u32(id).string(from).string(to);
    return send(w, id, kRename);
}

// An extended request names its extension right after the id. Nothing here checks that the server
// knows it; ask offers(kPosixRename) first.
std::uint32_t SftpLayer::sendPosixRename(std::string_view from, std::string_view to) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kExtended);
    w.u32(id).string(kPosixRename).string(from).string(to);
    return send(w, id, kExtended);
}

std::uint32_t SftpLayer::sendStat(std::string_view path) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kStat);
    w.u32(id).string(path);
    return send(w, id, kStat);
}

std::uint32_t SftpLayer::sendSetPermissions(std::string_view path, std::uint32_t permissions) {
    const std::uint32_t id = allocateId();
    Attributes a;
    // The flags say which fields the packet carries, so the size, owner and times are not sent and
    // stay unchanged.
    a.flags = kAttrPermissions;
    a.permissions = permissions;
    PacketWriter w(kSetStat);
    w.u32(id).string(path).attributes(a);
    return send(w, id, kSetStat);
}

std::uint32_t SftpLayer::sendSetTimes(std::string_view path, std::uint32_t time) {
    const std::uint32_t id = allocateId();
    Attributes a;
    // Version 3 has one flag for both times, so the access time cannot be left out when the
    // modification time is set.
    a.flags = kAttrTimes;
    a.atime = time;
    a.mtime = time;
    PacketWriter w(kSetStat);
    w.u32(id).string(path).attributes(a);
    return send(w, id, kSetStat);
}

std::uint32_t SftpLayer::sendRead(std::string_view handle, std::uint64_t offset,
                                  std::uint32_t length, std::uint64_t user) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kRead);
    w.u32(id).string(handle).u64(offset).u32(length);
    return send(w, id, kRead, user);
}

// Bypasses send() because the packet leaves in two pieces: the head, then the data moved on
// without a copy into the writer. The data's size must fit 32 bits.
std::uint32_t SftpLayer::sendWrite(std::string_view handle, std::uint64_t offset, std::string data,
                                   std::uint64_t user) {
    const std::uint32_t id = allocateId();
    PacketWriter w(kWrite);
    w.u32(id).string(handle).u64(offset).u32(static_cast<std::uint32_t>(data.size()));
    requests_[id] = Request{id, kWrite, user};
    // finish is told how many bytes are still to follow, so the packet length can cover them.
    // Nothing else may reach the sender between these two calls, or it would be read as file data.
    sender_(w.finish(data.size()));
    sender_(std::move(data));
    return id;
}

// Both kinds of empty answer look alike to the caller, and for an abandoned request the error
// keeps its earlier value. So an empty answer alone does not prove a mismatch.
std::optional<Request> SftpLayer::findRequest(const Packet& packet) {
    PacketReader r(packet.payload);
    const auto id = r.u32();
    // The awaited reply has come, so the erase also frees the id for allocateId.
    if (id && abandoned_.erase(*id))
        return std::nullopt;
    auto it = id ? requests_.find(*id) : requests_.end();
    if (it == requests_.end()) {
        setError(text::kIdMismatch, -1);
        return std::nullopt;
    }
    Request request = it->second;
    requests_.erase(it);
    return request;
}

// An id that is not outstanding is ignored: its reply has already come, and putting it in
// abandoned_ would block the id for a reply that is not due.
void SftpLayer::abandon(std::uint32_t id) {
    if (requests_.erase(id) == 0)
        return;
    abandoned_.insert(id);
    while (abandoned_.size() > kMaxAbandoned)
        abandoned_.erase(abandoned_.begin());
}

void SftpLayer::abandonAll() {
    // abandon removes the entry it is given, so the map shrinks on each pass and the loop ends.
    while (!requests_.empty())
        abandon(requests_.begin()->first);
}

// Sets the error even for OK, to code 0 and "unexpected OK response". Decoders that wanted a
// handle, names or data can thus pass an OK on as a failure with a fitting text; callers expecting
// a status must go by the result.
Status SftpLayer::decodeStatus(const Packet& packet) {
    if (packet.type != kStatus) {
        setError(text::kExpectedStatus, -1);
        return Status::Failed;
    }
    PacketReader r(packet.payload);
    (void)r.u32(); // the id, already matched
    const auto code = r.u32();
    if (!code) {
        setError(text::kExpectedStatus, -1);
        return Status::Failed;
    }
    setError(statusText(*code), static_cast<int>(*code));
    if (*code == kStatusOk)
        return Status::Ok;
    return *code == kStatusEof ? Status::Eof : Status::Failed;
}

std::optional<std::string> SftpLayer::takeRealpath(const Packet& packet) {
    if (packet.type != kName) {
        (void)decodeStatus(packet);
        if (packet.type == kStatus && error_code_ == 0)
            setError(statusText(0), 0); // OK is no answer to REALPATH
        return std::nullopt;
    }
    PacketReader r(packet.payload);
    (void)r.u32();
    const auto count = r.u32();
    // A missing count is let through here; the name read below then fails and reports the reply as
    // malformed.
    if (count && *count != 1) {
        setError(text::kRealpathCount, -1);
        return std::nullopt;
    }
    const auto name = r.string();
    if (!name) {
        setError(text::kRealpathMalformed, -1);
        return std::nullopt;
    }
    // Copies the path out of the packet. The long name and attributes that follow it are not read.
    return std::string(*name);
}

std::optional<Attributes> SftpLayer::takeAttributes(const Packet& packet) {
    if (packet.type != kAttrs) {
        (void)decodeStatus(packet);
        return std::nullopt;
    }
    PacketReader r(packet.payload);
    (void)r.u32();
    const std::optional<Attributes> a = r.attributes();
    if (!a || !r.ok()) {
        setError(text::kMalformedAttrs, -1);
        return std::nullopt;
    }
    return a;
}

// directory only selects the error text, as OPEN and OPENDIR are both answered by HANDLE.
std::optional<std::string> SftpLayer::takeHandle(const Packet& packet, bool directory) {
    if (packet.type != kHandle) {
        (void)decodeStatus(packet);
        return std::nullopt;
    }
    PacketReader r(packet.payload);
    (void)r.u32();
    const auto handle = r.string();
    if (!handle) {
        setError(directory ? text::kOpenDirMalformed : text::kOpenMalformed, -1);
        return std::nullopt;
    }
    return std::string(*handle);
}

// Appends to out without clearing it, so a listing can be gathered over several replies. If an
// entry turns out malformed, those before it stay in out.
Status SftpLayer::takeNames(const Packet& packet, std::vector<NameEntry>& out) {
    if (packet.type != kName) {
        const Status s = decodeStatus(packet);
        // An OK status brings no names, so it counts as a failure; Eof passes through as the
        // normal end of a listing.
        return s == Status::Ok ? Status::Failed : s;
    }
    PacketReader r(packet.payload);
    (void)r.u32();
    const auto count = r.u32();
    if (!count) {
        setError(text::kMalformedName, -1);
        return Status::Failed;
    }
    // A name takes at least 12 bytes: a count beyond what is present is a lie.
    if (*count > r.remaining() / 12) {
        // The 12 bytes are two string lengths and the attribute flags, 4 each. With 120 bytes left
        // a count of 10 passes and 11 fails.
        setError(text::kMalformedName, -1);
        return Status::Failed;
    }
    for (std::uint32_t i = 0; i < *count; ++i) {
        NameEntry e;
        const auto name = r.string();
        const auto longName = r.string();
        const auto attributes = r.attributes();
        if (!name || !longName || !attributes) {
            setError(text::kMalformedName, -1);
            return Status::Failed;
        }
        e.name = *name;
        e.long_name = *longName;
        e.attributes = *attributes;
        out.push_back(std::move(e));
    }
    return Status::Ok;
}

Status SftpLayer::takeData(const Packet& packet, std::uint32_t requested, std::string& out) {
    if (packet.type != kData) {
        const Status s = decodeStatus(packet);
        return s == Status::Ok ? Status::Failed : s;
    }
    PacketReader r(packet.payload);
    (void)r.u32();
    const auto data = r.string();
    if (!data) {
        setError(text::kMalformedData, -1);
        return Status::Failed;
    }
    if (data->size() > requested) {
        setError(text::kReadTooLong, -1);
        return Status::Failed;
    }
    // Reached only when the checks have passed, so out is untouched on Eof and on failure.
    out.assign(*data);
    return Status::Ok;
}

// ---- download ----

Download::Download(SftpLayer& layer, std::string handle, std::uint64_t offset,
                   PipelineSettings settings)
    : layer_(layer), handle_(std::move(handle)), settings_(settings), next_offset_(offset) {
    // The first READs go out during construction, before setSize can be called; setSize therefore
    // also checks blocks that are already finished.
    queueReads();
}

// The window counts blocks until takeNext removes them, finished or not, so a slow consumer holds
// back new reads and memory stays bounded. By default that is 64 blocks or 2097152 bytes. Call it
// again after takeNext to refill.
void Download::queueReads() {
    while (!eof_ && !error_ && queued_ < settings_.queueLimit() &&
           blocks_.size() < settings_.max_requests) {
        Block b;
        b.offset = next_offset_;
        b.length = settings_.block_size;
        b.serial = next_serial_++;
        b.request = layer_.sendRead(handle_, b.offset, b.length, b.serial);
        next_offset_ += b.length;
        queued_ += b.length;
        blocks_.push_back(std::move(b));
    }
}

Download::Block* Download::findBlock(std::uint64_t serial) {
    for (Block& b : blocks_) {
        if (b.serial == serial)
            return &b;
    }
    return nullptr;
}

bool Download::takeReply(const Request& request, const Packet& packet) {
    Block* b = findBlock(request.user);
    if (!b || b->done) {
        layer_.setError(text::kIdMismatch, -1);
        return false;
    }
    const Status s = layer_.takeData(packet, b->length, b->data);
    if (s == Status::Failed) {
        // The block stays pending: nothing after it may be delivered.
        error_ = true;
        return false;
    }
    b->done = true;
    // The -1 makes clip pass over an Eof block; it becomes 0 below, which takeNext reads as the
    // end.
    b->returned = s == Status::Eof ? -1 : static_cast<std::int64_t>(b->data.size());
    if (!clip(*b)) {
        error_ = true;
        return false;
    }
    if (s == Status::Eof || b->data.empty()) {
        eof_ = true;
        // The end lies at or before this block.
        known_eof_ = std::min(known_eof_, b->offset);
        b->returned = 0;
    }
    if (b->returned > 0 && furthest_ < b->offset)
        furthest_ = b->offset;
    // A short block is allowed only as the last one with data. If the block at 0 returns 20000 of
    // 32768 bytes, known_eof_ becomes 20000; data from the block at 32768 sets furthest_ to 32768,
    // and the check below fails. Both values are kept across calls, so the order of the two
    // replies does not matter.
    if (b->returned > 0 && static_cast<std::uint64_t>(b->returned) < b->length)
        known_eof_ = std::min(known_eof_, b->offset + static_cast<std::uint64_t>(b->returned));
    if (furthest_ > known_eof_) {
        // Data came from beyond a point where an earlier block ended short.
        layer_.setError(text::kShortRead, -1);
        error_ = true;
        return false;
    }
    return true;
}

bool Download::setSize(std::uint64_t size) {
    // An optional, so a size of 0 is a real limit and not the same as an unknown size.
    size_ = size;
    bool ok = true;
    // Goes on after a failed clip so that no finished block keeps data past the size. Blocks
    // already handed out by takeNext are not looked at.
    for (Block& b : blocks_) {
        if (b.done && !clip(b))
            ok = false;
    }
    if (!ok)
        error_ = true;
    return ok;
}

bool Download::clip(Block& b) {
    if (!size_ || b.returned <= 0 || b.offset + static_cast<std::uint64_t>(b.returned) <= *size_)
        return true;
    if (b.offset < *size_) {
        // With a size of 100000, a block at 98304 that returned 32768 bytes is cut to 1696. That
        // part can still be delivered, though the download is marked failed.
        b.data.resize(static_cast<std::size_t>(*size_ - b.offset));
        b.returned = static_cast<std::int64_t>(b.data.size());
    } else {
        // Wholly past the size: it ends what is delivered.
        b.data.clear();
        b.returned = 0;
    }
    layer_.setError(text::kReadPastSize + std::to_string(*size_) + " bytes", -1);
    return false;
}

// Looks only at the front block, which keeps delivery in offset order: a finished block behind a
// pending one waits.
std::optional<std::string> Download::takeNext(bool& end) {
    end = false;
    if (blocks_.empty() || !blocks_.front().done)
        return std::nullopt;
    Block b = std::move(blocks_.front());
    blocks_.pop_front();
    // Takes off the length asked for, not the length returned, to match what queueReads added.
    queued_ -= b.length;
    if (b.returned <= 0) {
        end = true;
        return std::string();
    }
    return std::move(b.data);
}

// Blocks that failed to decode are not done either, but findRequest has already removed their
// requests, so abandon ignores them. After a failure this is what empties blocks_ and lets done()
// become true.
void Download::cleanup() {
    for (const Block& b : blocks_) {
        if (!b.done)
            layer_.abandon(b.request);
    }
    blocks_.clear();
    queued_ = 0;
}

// ---- upload ----

Upload::Upload(SftpLayer& layer, std::string handle, std::uint64_t offset,
               PipelineSettings settings)
    : layer_(layer), handle_(std::move(handle)), settings_(settings), next_offset_(offset) {}

// Does not check the window; the caller asks ready() first. The length is noted before data is
// moved away.
void Upload::queueWrite(std::string data) {
    Block b;
    b.serial = next_serial_++;
    b.length = static_cast<std::uint32_t>(data.size());
    const std::uint64_t offset = next_offset_;
    next_offset_ += b.length;
    queued_ += b.length;
    b.request = layer_.sendWrite(handle_, offset, std::move(data), b.serial);
    blocks_.push_back(b);
}

bool Upload::takeReply(const Request& request, const Packet& packet) {
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const Block& b) { return b.serial == request.user; });
    if (it == blocks_.end()) {
        layer_.setError(text::kIdMismatch, -1);
        return false;
    }
    // The block goes before the status is looked at, so a refused write also leaves the window and
    // done() can still be reached.
    queued_ -= it->length;
    blocks_.erase(it);
    return layer_.decodeStatus(packet) == Status::Ok;
}

// Every block here is still unanswered, since takeReply erases a block with its reply, so no done
// flag is needed. next_offset_ keeps counting the abandoned writes.
void Upload::cleanup() {
    for (const Block& b : blocks_)
        layer_.abandon(b.request);
    blocks_.clear();
    queued_ = 0;
}

} // namespace tarn::sftp
