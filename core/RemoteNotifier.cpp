/*
 * Forwards a connection's callbacks to a view as event values. Each callback packs its arguments
 * into one event, and post hands that event to the view's target under the notifier's lock. Detach
 * empties the target under the same lock, so a post either finishes before it or finds the empty
 * target.
 */
#include "core/RemoteNotifier.h"

#include "core/Connection.h"

namespace tarn {

CRemoteNotifier::CRemoteNotifier(NotifierTarget view) : view_(std::move(view)) {}

void CRemoteNotifier::Detach() {
    LockGuard lock(*this);
    view_ = {};
}

template <class Event> void CRemoteNotifier::post(Event event) {
    LockGuard lock(*this);
    view_.post(std::move(event));
}

void CRemoteNotifier::OnTransferBegun(CConnection&, OperationCode op, const std::string& path) {
    post(TransferBegun{op, path});
}

void CRemoteNotifier::OnBegin(CConnection&, OperationCode op, std::int64_t argument) {
    post(OperationBegun{op, argument});
}

void CRemoteNotifier::OnProgress(CConnection&, OperationCode op, std::int64_t bytes,
                                 const std::string&, std::int64_t before) {
    // The event carries the total first, then the starting point: before 1000 and bytes 200 give
    // 1200 and 1000.
    post(TransferProgress{op, before + bytes, before});
}

void CRemoteNotifier::OnEnd(CConnection&, OperationCode op, std::int64_t result) {
    post(OperationEnded{op, result});
}

void CRemoteNotifier::OnError(CConnection&, OperationCode op, int code, const std::string& text) {
    post(OperationFailed{op, ErrorPayload{code, text}});
}

void CRemoteNotifier::OnCancel(CConnection&, OperationCode op) {
    post(OperationCancelled{op});
}

void CRemoteNotifier::OnProtocolLine(Direction direction, CConnection& connection,
                                     const std::string& text) {
    post(ProtocolLine{&connection, direction, text});
}

} // namespace tarn
