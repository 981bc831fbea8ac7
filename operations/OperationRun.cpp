/*
 * Connection events, arriving through the listener callbacks, are turned into two manual-reset
 * done events and a failure flag, which the worker waits on and reads after each command.
 * Borrowing a side hooks the run up as listener and switches the connection's listing cache off;
 * giving it back undoes this. A stop sets a flag, then cancels the pending question and aborts
 * both connections.
 */
#include "operations/OperationRun.h"

#include <array>

namespace tarn {

BorrowedSide::BorrowedSide(OperationRun& run, bool source, Ref<CConnection> connection, bool made)
    : run_(run), source_(source), connection_(std::move(connection)), made_(made) {
    savedDirectory_ = connection_->currentDirectory();
    cacheWasOn_ = connection_->useCache();
    connection_->SetUseCache(false);
    if (source_)
        run_.setSourceIdentity(connection_.get());
    const std::optional<BorrowedSide>& other = run_.side(!source_);
    // When the other side already holds this same connection, the run is listening to it, and a
    // second registration would be one too many.
    listening_ = !(other && &other->connection() == connection_.get());
    if (listening_)
        connection_->AddListener(&run_);
}

BorrowedSide::~BorrowedSide() {
    // Unhooked before Disconnect() or ChangeDirectory() below, so that their events no longer
    // reach the run.
    if (listening_)
        connection_->RemoveListener(&run_);
    Schedule& record = run_.record();
    if (made_) {
        connection_->Disconnect();
        if (source_)
            record.setSourceConnection(nullptr);
        else
            record.setDestinationConnection(nullptr);
        return;
    }
    // A window's connection goes back to where its window shows it.
    if (record.interactive)
        connection_->ChangeDirectory(savedDirectory_);
    if (cacheWasOn_)
        connection_->SetUseCache(true);
}

OperationRun::OperationRun(Ref<Schedule> record) : record_(std::move(record)) {
    // Holds until a source side is borrowed, which sets the identity anew.
    sourceIdentity_.store(record_->sourceConnection().get());
}

OperationRun::~OperationRun() {
    // The executor joins the worker before the last reference can go.
    if (worker.joinable())
        worker.detach();
}

SyncEvent& OperationRun::eventOf(CConnection& connection) {
    return &connection == sourceIdentity_.load() ? sourceDone_ : destinationDone_;
}

void OperationRun::OnTransferBegun(CConnection& connection, OperationCode, const std::string&) {
    eventOf(connection).set();
}

void OperationRun::OnBegin(CConnection& connection, OperationCode, std::int64_t) {
    eventOf(connection).reset();
}

void OperationRun::OnProgress(CConnection&, OperationCode, std::int64_t, const std::string&,
                              std::int64_t) {}

void OperationRun::OnEnd(CConnection& connection, OperationCode, std::int64_t) {
    eventOf(connection).set();
}

void OperationRun::OnError(CConnection& connection, OperationCode, int code,
                           const std::string& text) {
    record_->noteConnectionError(code, text);
    // Set before the event, so that a worker woken by it already sees failed() and the noted
    // error.
    failed_.store(true);
    eventOf(connection).set();
}

void OperationRun::OnCancel(CConnection& connection, OperationCode) {
    failed_.store(true);
    eventOf(connection).set();
}

void OperationRun::OnProtocolLine(Direction direction, CConnection& connection,
                                  const std::string& text) {
    if (const Ref<OperationFrontEnd> f = record_->frontEnd())
        f->logLine(*record_, connection, direction, text);
}

void OperationRun::resetEvents() {
    // The stop flag is left alone: once asked for, a stop lasts for the whole run.
    failed_.store(false);
    sourceDone_.reset();
    destinationDone_.reset();
}

bool OperationRun::waitBoth(bool all, int timeoutMs) {
    std::array<SyncEvent*, 2> events{&sourceDone_, &destinationDone_};
    if (all)
        return SyncEvent::waitAll(events, timeoutMs);
    // Either side's index counts as success; only the timeout value gives false.
    return SyncEvent::waitAny(events, timeoutMs) != kWaitTimeout;
}

bool OperationRun::waitSource(int timeoutMs) {
    return sourceDone_.wait(timeoutMs);
}

bool OperationRun::waitDestination(int timeoutMs) {
    return destinationDone_.wait(timeoutMs);
}

void OperationRun::setPendingRequest(Ref<UserRequest> request) {
    LockGuard lock(*this);
    pending_ = std::move(request);
}

void OperationRun::requestStop() {
    // Raised first, so that a worker woken by the cancel or an abort finds it set.
    stopRequested_.store(true);
    Ref<UserRequest> request;
    {
        LockGuard lock(*this);
        // Copied under the lock and cancelled outside it, so cancel() never runs while
        // setPendingRequest() is kept waiting.
        request = pending_;
    }
    if (request)
        request->cancel();
    if (const Ref<CConnection> c = record_->sourceConnection())
        c->Abort();
    if (const Ref<CConnection> c = record_->destinationConnection())
        c->Abort();
}

void OperationRun::borrow(bool source, Ref<CConnection> connection, bool made) {
    (source ? source_ : destination_).emplace(*this, source, std::move(connection), made);
}

void OperationRun::giveBack() {
    // With one connection as both sides, borrowed source first, the destination saved the cache as
    // already off; the source goes last and restores the real setting.
    destination_.reset();
    source_.reset();
}

} // namespace tarn
