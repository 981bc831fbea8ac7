#pragma once

// One run of an operation record: what the engine's steps work with. It
// holds the record (the description and how the run stands), the done
// events of the two sides, the stop flag, the question the worker waits on
// and, when the executor runs it, the worker thread and the sides it
// borrowed.
//
// The run is a listener of the connections it uses: their events signal
// the run's two done events, on which the worker waits after each command
// it issues.

#include "core/Connection.h"
#include "core/Notifier.h"
#include "operations/Schedule.h"
#include "platform/SyncEvent.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace tarn {

class OperationRun;

// A connection as one side of a run. While it exists the connection's
// events reach the run and its listing cache is off; when it goes, the
// connection is given back as it was lent: a window's connection returns to
// its directory with its cache as it was, a connection the run made from a
// profile is disconnected and let go of.
class BorrowedSide {
public:
    // made: the run made the connection from the record's profile.
    BorrowedSide(OperationRun& run, bool source, Ref<CConnection> connection, bool made);
    ~BorrowedSide();
    BorrowedSide(const BorrowedSide&) = delete;
    BorrowedSide& operator=(const BorrowedSide&) = delete;

    CConnection& connection() const { return *connection_; }
    bool made() const { return made_; }

private:
    OperationRun& run_;
    const bool source_;
    const Ref<CConnection> connection_;
    const bool made_;
    // The listener is added once per connection: one connection may be
    // both sides.
    bool listening_ = false;
    std::string savedDirectory_;
    bool cacheWasOn_ = false;
};

class OperationRun : public Notifier {
public:
    explicit OperationRun(Ref<Schedule> record);
    ~OperationRun() override;

    Schedule& record() const { return *record_; }

    // Notifier: the events of the run's connections.
    void OnTransferBegun(CConnection& connection, OperationCode op,
                         const std::string& path) override;
    void OnBegin(CConnection& connection, OperationCode op, std::int64_t argument) override;
    void OnProgress(CConnection& connection, OperationCode op, std::int64_t bytes,
                    const std::string& file, std::int64_t before) override;
    void OnEnd(CConnection& connection, OperationCode op, std::int64_t result) override;
    void OnError(CConnection& connection, OperationCode op, int code,
                 const std::string& text) override;
    void OnCancel(CConnection& connection, OperationCode op) override;
    void OnProtocolLine(Direction direction, CConnection& connection,
                        const std::string& text) override;

    // The connection whose events signal the source's event; every other
    // one signals the destination's.
    void setSourceIdentity(CConnection* connection) { sourceIdentity_.store(connection); }

    // Done events.
    void resetEvents();
    // BLOCKING. Both (all) or either (any) side signalled within timeoutMs.
    [[nodiscard]] bool waitBoth(bool all, int timeoutMs);
    [[nodiscard]] bool waitSource(int timeoutMs);
    [[nodiscard]] bool waitDestination(int timeoutMs);
    bool failed() const { return failed_.load(); }

    // A stop was asked for: the worker ends at its next step.
    bool stopRequested() const { return stopRequested_.load(); }
    // Asks the run to stop: a pending question is cancelled and both
    // connections' commands aborted, so that the worker's waits end.
    void requestStop();

    // The question the worker waits on, so that a stop can cancel it.
    void setPendingRequest(Ref<UserRequest> request);

    // Borrows a side for the run (see BorrowedSide); the executor's worker
    // gives them back when the run ends, source last.
    void borrow(bool source, Ref<CConnection> connection, bool made);
    void giveBack();
    const std::optional<BorrowedSide>& side(bool source) const {
        return source ? source_ : destination_;
    }

    // The worker thread; only the executor touches it.
    std::thread worker;

private:
    SyncEvent& eventOf(CConnection& connection);

    const Ref<Schedule> record_;
    std::atomic<CConnection*> sourceIdentity_{nullptr};
    SyncEvent sourceDone_{SyncEvent::Reset::Manual};
    SyncEvent destinationDone_{SyncEvent::Reset::Manual};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopRequested_{false};
    Ref<UserRequest> pending_; // guarded by the lock
    // Only the worker changes them.
    std::optional<BorrowedSide> source_;
    std::optional<BorrowedSide> destination_;
};

} // namespace tarn
