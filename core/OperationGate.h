#pragma once

// The operation gate of a connection: one operation runs at a time. A call
// that starts an operation passes the gate; the operation ends with complete
// (each of its owed parts done), fail or cancel, which also say which event
// the connection sends for its end.
//
// Threads: pass() may be called on any thread and never under the
// connection's lock (it may wait). Everything else is guarded by the lock of
// the connection that holds the gate.

#include "core/OperationCode.h"
#include "platform/Semaphore.h"

#include <chrono>
#include <cstdint>
#include <string>

class QThread;

namespace tarn {

class CConnection;

// Failure texts every kind of connection reports.
namespace connectiontext {
inline constexpr char kBusy[] = "Busy: another operation is still running on this connection";
inline constexpr char kNotSupported[] = "Operation not supported";
// The local connection's word for an operation it has no means for.
inline constexpr char kNotSupportedHere[] = "Not supported";
inline constexpr char kDisconnected[] = "Disconnected";
} // namespace connectiontext

class OperationGate {
public:
    using Clock = std::chrono::steady_clock;

    enum class Entry {
        Entered,
        // Refused at once: the caller runs an event loop (or is the owner
        // thread) and the gate was closed. Tell the user, in words
        // (connectiontext::kBusy).
        Busy,
        // Waited the whole time-out and the gate stayed closed.
        TimedOut,
    };

    // The event that tells how the operation ended; None when nothing ended.
    enum class Notice { None, End, Error, Cancel };
    struct Ending {
        OperationCode op = OperationCode::Idle;
        Notice notice = Notice::None;
        int code = 0;
        std::string text;
    };

    OperationGate() = default;
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // BLOCKING up to timeoutMs on a thread that runs no event loop and is not
    // owner; such a thread (an operation's worker) waits for the running
    // operation to end. A thread that runs an event loop, and the owner
    // thread (whose loop the running operation may need to end), never
    // waits: a closed gate refuses it at once. Not under the lock.
    [[nodiscard]] Entry pass(const QThread* owner, int timeoutMs);
    // After pass() returned Entered: op runs from now on, with one part owed,
    // no failure kept, a new serial.
    void begin(OperationCode op);

    OperationCode operation() const { return op_; }
    bool running() const { return op_ != OperationCode::Idle; }
    // Counts the operations begun; a step queued for one operation checks it
    // to tell that its operation has ended since.
    std::uint64_t serial() const { return serial_; }
    // When the last operation began or ended.
    Clock::time_point lastChange() const { return last_change_; }

    // Parts owed before the operation completes (the control reply, the
    // data connection's end, ...).
    int pending() const { return pending_; }
    void addPending(int n = 1) { pending_ += n; }
    // One owed part less without ending anything (a part that is retried).
    void dropPending() {
        if (pending_ > 0)
            --pending_;
    }
    // Counts one owed part as done; true when it was the last one, and the
    // operation may end (finish()).
    [[nodiscard]] bool partDone();

    // Keeps a failure for the end of the operation; the first one stands.
    void keepFailure(int code, const std::string& text);
    bool failed() const { return failed_; }
    int failureCode() const { return failure_code_; }
    const std::string& failureText() const { return failure_text_; }

    // Set once while an abort of the running operation is under way; false
    // when none runs or one is already under way. Cleared by the end.
    [[nodiscard]] bool startAbort();
    bool aborting() const { return aborting_; }

    // One owed part done (partDone); when it was the last, the operation
    // ends with an error event when a failure was kept, else an end event.
    Ending complete();
    // Ends the operation now: the end event, or the error event with the
    // kept failure.
    Ending finish();
    // Ends the running operation now with this failure (it replaces a kept
    // one); nothing when none runs.
    Ending fail(int code, const std::string& text);
    // Ends the running operation with a cancel event; nothing when none runs.
    Ending cancel();
    // Ends the operation without an event and opens the gate: the operation
    // that was running (Idle when none was).
    OperationCode end();

private:
    Semaphore semaphore_{1, 1}; // thread-safe on its own
    OperationCode op_ = OperationCode::Idle;
    int pending_ = 0;
    bool failed_ = false;
    int failure_code_ = 0;
    std::string failure_text_;
    bool aborting_ = false;
    std::uint64_t serial_ = 0;
    Clock::time_point last_change_ = Clock::now();
};

// Sends the event that ending names to connection's listeners (none for
// Notice::None).
void notifyEnding(CConnection& connection, const OperationGate::Ending& ending);

// Passes gate for op on connection and begins op: true once it runs. A
// caller refused at once is told "Busy: ..." through an error event; a
// wait that ran out says nothing more. BLOCKING as OperationGate::pass; not
// under the connection's lock, which it takes itself.
[[nodiscard]] bool enterOperation(CConnection& connection, OperationGate& gate,
                                  const QThread* owner, int timeoutMs, OperationCode op);

} // namespace tarn
