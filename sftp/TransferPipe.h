#pragma once

// The hand-off of one SFTP transfer between the connection thread, which
// keeps the pipelined READs and WRITEs in flight, and the thread that calls
// Read or Write, which waits here (BLOCKING, with deadlines): the bounded
// buffer of data read ahead, the blocks of data still to be written, and
// the transfer's open, end, failure and cancel states. Thread-safe; nothing
// in it talks to the server, so it is tested on its own.

#include "sftp/SftpLayer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>

namespace tarn::sftp {

class TransferPipe {
public:
    enum class OpenState { None, Pending, Open, Failed };
    // How a transfer ended, for its last event.
    struct Outcome {
        bool failed = false;
        bool cancelled = false;
        std::string error;
    };

    // ---- the caller of Read and Write ----
    // A new transfer from offset, its open pending; what the last one left
    // is dropped.
    void start(std::int64_t offset);
    // Waits up to timeoutMs for the open's answer: true when the file is
    // open; false when it was refused, or when the time ran out (timedOut).
    bool waitOpen(int timeoutMs, bool& timedOut);
    // Waits up to timeoutMs for data and copies what there is into buffer:
    // the bytes copied, 0 at the end, on failure or cancel (a wait that
    // runs out fails the transfer). resumeReads tells when reading ahead
    // was paused for a full buffer and should go on now.
    int read(std::span<char> buffer, int timeoutMs, bool& resumeReads);
    // Waits up to timeoutMs for room, then takes all of data: its size, or
    // 0 on failure or cancel (a wait that runs out fails the transfer).
    // schedulePump tells when the blocks must be sent.
    int write(std::span<const char> data, int timeoutMs, bool& schedulePump);
    // The start offset plus every byte read or written since.
    std::int64_t position() const;

    // ---- any thread ----
    void cancel();
    // Fails the transfer with text (the first failure's text stays); an
    // open still pending fails with it.
    void fail(const std::string& text);
    // Fails the transfer without a text of its own (the connection went).
    void breakOff();
    bool failed() const;
    PipelineSettings settings() const;
    void setSettings(PipelineSettings settings);

    // ---- the connection thread ----
    void opened(bool ok);
    // Appends data read ahead; end marks the end of the file. True while
    // the buffer is full: no further READs go out until read() says so.
    bool deliver(std::deque<std::string> blocks, bool end);
    // Sends the blocks that are full (and with closing, the last one too)
    // while ready() allows, through send; after a failure or a cancel they
    // are dropped.
    void drainUpload(bool closing, const std::function<bool()>& ready,
                     const std::function<void(std::string)>& send);
    // Drops the blocks not yet sent.
    void clearUpload();
    // Whether written data waits to be sent.
    bool uploadWaiting() const;
    // The transfer is over: how it went.
    Outcome finish();

private:
    void clearUploadLocked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    OpenState open_state_ = OpenState::None; // guarded by mutex_
    // Data read ahead, the first block's first bytes_front_ taken already.
    std::deque<std::string> read_ahead_; // guarded by mutex_
    std::size_t read_ahead_front_ = 0;   // guarded by mutex_
    std::size_t read_ahead_bytes_ = 0;   // guarded by mutex_
    bool reads_paused_ = false;          // guarded by mutex_
    bool end_ = false;                   // guarded by mutex_
    bool failed_ = false;                // guarded by mutex_
    bool cancelled_ = false;             // guarded by mutex_
    // Each at most one block long.
    std::deque<std::string> upload_blocks_; // guarded by mutex_
    std::size_t upload_bytes_ = 0;          // guarded by mutex_
    bool upload_scheduled_ = false;         // guarded by mutex_
    std::int64_t position_ = 0;             // guarded by mutex_
    std::string error_;                     // guarded by mutex_
    PipelineSettings settings_;             // guarded by mutex_
};

} // namespace tarn::sftp
