#pragma once

// Questions an operation asks its front end. The worker makes a request,
// hands it to the front end (which must return at once), and waits, paused,
// until the front end answers it from whatever thread it likes, or until the
// operation is stopped, which cancels the request. Host-key and certificate
// questions are further kinds of the same record.

#include "core/Lockable.h"
#include "core/RefCounter.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarn {

// File-exists replies: the command numbers of the question's buttons, also
// stored in records, drop zones and the system key "default_action".
inline constexpr int kReplyAppend = 32774;
inline constexpr int kReplySkip = 32775;
inline constexpr int kReplyOverwrite = 32776;
inline constexpr int kReplyNone = 61222;

class UserRequest : public XRefCounter {
public:
    enum class Kind { FileExists };

    explicit UserRequest(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }

    // True once answered or cancelled. Safe from any thread.
    bool isDone() const;
    // Ends the request without an answer (the operation stops).
    void cancel();
    bool cancelled() const;

    // BLOCKING until answered or cancelled, or timeoutMs passed (negative:
    // no limit); true when it is done.
    [[nodiscard]] bool wait(int timeoutMs);

protected:
    // Marks the request done and wakes the waiting worker; write stores the
    // answer's fields under mutex_ first. Nothing happens when it is done.
    template <class Write> void finish(bool cancelled, Write&& write) {
        std::lock_guard lock(mutex_);
        if (done_flag_)
            return;
        write();
        done_flag_ = true;
        cancelled_ = cancelled;
        done_.notify_all();
    }

    mutable std::mutex mutex_;

private:
    const Kind kind_;
    std::condition_variable done_;
    bool done_flag_ = false;
    bool cancelled_ = false;
};

// "The destination file exists: append, overwrite or skip?"
class FileExistsRequest : public UserRequest {
public:
    // path: the destination file; sizes are -1 when not known.
    FileExistsRequest(std::string path, std::int64_t sourceSize, std::int64_t destinationSize);

    const std::string& path() const { return path_; }
    std::int64_t sourceSize() const { return sourceSize_; }
    std::int64_t destinationSize() const { return destinationSize_; }

    // The front end's answer: kReplyAppend, kReplyOverwrite or kReplySkip
    // (anything else counts as no reply), and whether to use it for every
    // further existing file of this operation. A second answer is ignored.
    void answer(int reply, bool remember);

    int reply() const;
    bool remember() const;

private:
    const std::string path_;
    const std::int64_t sourceSize_;
    const std::int64_t destinationSize_;
    int reply_ = kReplyNone; // guarded by mutex_
    bool remember_ = false;  // guarded by mutex_
};

} // namespace tarn
