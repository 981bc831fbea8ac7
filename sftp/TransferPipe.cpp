/*
 * Passes file data between two threads through a pair of queues under one mutex, with one
 * condition variable that state changes signal and waiters test against their own predicate.
 * Downloads enter through deliver() and leave through read(); uploads enter through write() and
 * leave through drainUpload(). Both queues are bounded by queueLimit(), and the bool results tell
 * the caller when to pause, resume or schedule work on the other side. start() must come before
 * each transfer, opened() or fail() settles its open, and finish() returns the outcome.
 */
#include "sftp/TransferPipe.h"

#include "sftp/SftpConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tarn::sftp {

void TransferPipe::start(std::int64_t offset) {
    std::lock_guard lock(mutex_);
    open_state_ = OpenState::Pending;
    read_ahead_.clear();
    read_ahead_front_ = 0;
    read_ahead_bytes_ = 0;
    reads_paused_ = false;
    end_ = false;
    failed_ = false;
    cancelled_ = false;
    clearUploadLocked();
    upload_scheduled_ = false;
    position_ = offset;
}

bool TransferPipe::waitOpen(int timeoutMs, bool& timedOut) {
    std::unique_lock lock(mutex_);
    // The predicate decides the result even at the deadline, so an answer arriving just then still
    // counts. A timeout leaves the state Pending and, unlike one in read() or write(), does not
    // fail the transfer.
    timedOut = !changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return open_state_ != OpenState::Pending; });
    return !timedOut && open_state_ == OpenState::Open;
}

int TransferPipe::read(std::span<char> buffer, int timeoutMs, bool& resumeReads) {
    resumeReads = false;
    if (buffer.empty())
        return 0;
    std::unique_lock lock(mutex_);
    if (open_state_ != OpenState::Open)
        return 0;
    const bool ready = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return read_ahead_bytes_ > 0 || end_ || failed_ || cancelled_;
    });
    if (!ready) {
        if (!failed_)
            error_ = sftptext::kTimedOut;
        failed_ = true;
        return 0;
    }
    // Reached with an empty buffer only after end, failure or cancel. Bytes already buffered are
    // handed out first, so the reader sees the end only once they are used up.
    if (read_ahead_bytes_ == 0)
        return 0;
    std::size_t done = 0;
    while (done < buffer.size() && !read_ahead_.empty()) {
        const std::string& front = read_ahead_.front();
        // One call can span blocks: with blocks of 4 and 6 bytes and a buffer of 7, it takes 4,
        // then 3, and leaves read_ahead_front_ at 3 for the next call.
        const std::size_t n = std::min(buffer.size() - done, front.size() - read_ahead_front_);
        std::memcpy(buffer.data() + done, front.data() + read_ahead_front_, n);
        done += n;
        read_ahead_front_ += n;
        if (read_ahead_front_ == front.size()) {
            read_ahead_.pop_front();
            read_ahead_front_ = 0;
        }
    }
    read_ahead_bytes_ -= done;
    position_ += static_cast<std::int64_t>(done);
    // Resuming at half the limit rather than just below it avoids a pause and resume for every
    // small read. With a limit of 1000, reading pauses at 1000 bytes and resumes below 500.
    // Clearing the flag here reports each pause once.
    if (reads_paused_ && read_ahead_bytes_ < settings_.queueLimit() / 2) {
        reads_paused_ = false;
        resumeReads = true;
    }
    return static_cast<int>(done);
}

int TransferPipe::write(std::span<const char> data, int timeoutMs, bool& schedulePump) {
    schedulePump = false;
    if (data.empty())
        return 0;
    std::unique_lock lock(mutex_);
    if (open_state_ != OpenState::Open || failed_ || cancelled_)
        return 0;
    // Copied before the wait, so a setSettings() during the wait does not change the limit this
    // call waits for.
    const std::size_t limit = settings_.queueLimit();
    const bool room = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Tests only what is queued, not the size of data, so one call may overshoot: with a limit
        // of 100 and 99 bytes queued, 50 more are taken and 149 wait.
        return upload_bytes_ < limit || failed_ || cancelled_;
    });
    if (!room || failed_ || cancelled_) {
        if (!room) {
            error_ = sftptext::kTimedOut;
            failed_ = true;
        }
        return 0;
    }
    // Gathered in blocks of one WRITE each, which then go out without
    // another copy.
    const std::size_t block = settings_.block_size;
    for (std::size_t at = 0; at < data.size();) {
        if (upload_blocks_.empty() || upload_blocks_.back().size() >= block) {
            upload_blocks_.emplace_back();
            upload_blocks_.back().reserve(block);
        }
        std::string& back = upload_blocks_.back();
        // Fills the last block before opening another. With blocks of 10 and 7 bytes in the last
        // one, 25 new bytes split into 3, 10, 10 and 2.
        const std::size_t n = std::min(block - back.size(), data.size() - at);
        back.append(data.data() + at, n);
        at += n;
    }
    upload_bytes_ += data.size();
    // Counts bytes when they are queued, so the position can run ahead of what has been sent.
    position_ += static_cast<std::int64_t>(data.size());
    // Only the first write since the last drain asks for a pump; later ones rely on that request
    // until drainUpload() clears the flag.
    if (!upload_scheduled_) {
        upload_scheduled_ = true;
        schedulePump = true;
    }
    return static_cast<int>(data.size());
}

std::int64_t TransferPipe::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void TransferPipe::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
}

void TransferPipe::fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (open_state_ == OpenState::Pending)
        open_state_ = OpenState::Failed;
    // Must be tested before failed_ is set below, or no text would ever be kept.
    if (!failed_ && !text.empty())
        error_ = text;
    failed_ = true;
    changed_.notify_all();
}

void TransferPipe::breakOff() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
}

bool TransferPipe::failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

PipelineSettings TransferPipe::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void TransferPipe::setSettings(PipelineSettings settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

void TransferPipe::opened(bool ok) {
    std::lock_guard lock(mutex_);
    open_state_ = ok ? OpenState::Open : OpenState::Failed;
    changed_.notify_all();
}

bool TransferPipe::deliver(std::deque<std::string> blocks, bool end) {
    std::lock_guard lock(mutex_);
    for (std::string& data : blocks) {
        read_ahead_bytes_ += data.size();
        read_ahead_.push_back(std::move(data));
    }
    if (end)
        end_ = true;
    // Blocks are taken in even above the limit, since dropping one would leave a gap in the file;
    // the limit only governs the pause.
    reads_paused_ = read_ahead_bytes_ >= settings_.queueLimit();
    changed_.notify_all();
    return reads_paused_;
}

// Calls ready and send with mutex_ held, so neither may call back into this pipe: the mutex is not
// recursive.
void TransferPipe::drainUpload(bool closing, const std::function<bool()>& ready,
                               const std::function<void(std::string)>& send) {
    std::lock_guard lock(mutex_);
    upload_scheduled_ = false;
    if (failed_ || cancelled_) {
        clearUploadLocked();
    } else {
        // A block still filling waits for its rest, unless the file closes.
        while (ready() && !upload_blocks_.empty() &&
               (upload_blocks_.size() > 1 || closing ||
                upload_blocks_.front().size() >= settings_.block_size)) {
            // The size has to be taken off before the move empties the block.
            upload_bytes_ -= upload_blocks_.front().size();
            send(std::move(upload_blocks_.front()));
            upload_blocks_.pop_front();
        }
    }
    // Wakes a writer waiting for room.
    changed_.notify_all();
}

void TransferPipe::clearUpload() {
    std::lock_guard lock(mutex_);
    clearUploadLocked();
}

bool TransferPipe::uploadWaiting() const {
    std::lock_guard lock(mutex_);
    return !upload_blocks_.empty();
}

TransferPipe::Outcome TransferPipe::finish() {
    std::lock_guard lock(mutex_);
    // With the state back at None, read() and write() return 0 at once until another transfer is
    // opened.
    open_state_ = OpenState::None;
    changed_.notify_all();
    return {failed_, cancelled_, error_};
}

// The caller holds mutex_. Blocks and byte count are reset together, because write() judges the
// room by the count alone.
void TransferPipe::clearUploadLocked() {
    upload_blocks_.clear();
    upload_bytes_ = 0;
}

} // namespace tarn::sftp
