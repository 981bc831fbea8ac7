#include "core/RemoteNotifier.h"

#include "core/Connection.h"

namespace tarn {
namespace {

Message opMessage(MessageId id, OperationCode op, std::int64_t lParam = 0) {
    Message m;
    m.id = id;
    m.wParam = static_cast<std::uintptr_t>(op);
    m.lParam = lParam;
    return m;
}

} // namespace

CRemoteNotifier::CRemoteNotifier(MessageReceiver* view) : view_(view) {}

void CRemoteNotifier::Detach() {
    LockGuard lock(*this);
    view_ = nullptr;
}

void CRemoteNotifier::post(Message message) {
    LockGuard lock(*this);
    if (view_)
        view_->post(std::move(message));
}

void CRemoteNotifier::OnTransferBegun(CConnection&, OperationCode op, const std::string& path) {
    Message m = opMessage(msg::TransferBegun, op);
    m.payload = Payload::of(path);
    post(std::move(m));
}

void CRemoteNotifier::OnBegin(CConnection&, OperationCode op, std::int64_t argument) {
    post(opMessage(msg::Begin, op, argument));
}

void CRemoteNotifier::OnProgress(CConnection&, OperationCode op, std::int64_t bytes,
                                 const std::string&, std::int64_t before) {
    Message m = opMessage(msg::Progress, op, before + bytes);
    m.payload = Payload::of(ProgressPayload{before});
    post(std::move(m));
}

void CRemoteNotifier::OnEnd(CConnection&, OperationCode op, std::int64_t result) {
    post(opMessage(msg::End, op, result));
}

void CRemoteNotifier::OnError(CConnection&, OperationCode op, int code, const std::string& text) {
    Message m = opMessage(msg::Error, op);
    m.payload = Payload::of(ErrorPayload{code, text});
    post(std::move(m));
}

void CRemoteNotifier::OnCancel(CConnection&, OperationCode op) {
    post(opMessage(msg::Cancel, op));
}

void CRemoteNotifier::OnProtocolLine(Direction direction, CConnection& connection,
                                     const std::string& text) {
    Message m;
    m.id = msg::ProtocolLine;
    // Identity only: the view compares it with its own connection.
    m.wParam = reinterpret_cast<std::uintptr_t>(&connection);
    m.payload = Payload::of(ProtocolLinePayload{direction, text});
    post(std::move(m));
}

} // namespace tarn
