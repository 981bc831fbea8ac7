#include "platform/Message.h"

#include "platform/CrossThreadCall.h"
#include "platform/ThreadOrdering.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace tarn {
namespace {

const QEvent::Type kMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent final : public QEvent {
public:
    explicit MessageEvent(Message m) : QEvent(kMessageEventType), message(std::move(m)) {}
    Message message;
};

} // namespace

MessageReceiver::MessageReceiver(QObject* parent) : QObject(parent) {}

MessageReceiver::~MessageReceiver() = default;

void MessageReceiver::post(Message message) {
    // Qt takes ownership of the event and deletes it after delivery, or when
    // the receiver goes away first.
    auto event = std::make_unique<MessageEvent>(std::move(message));
    handOver(event.get());
    QCoreApplication::postEvent(this, event.release());
}

std::int64_t MessageReceiver::send(Message message) {
    if (QThread::currentThread() == thread())
        return onMessage(message);
    std::int64_t result = 0;
    callAndWait(this, [this, &message, &result] { result = onMessage(message); });
    return result;
}

bool MessageReceiver::event(QEvent* event) {
    // runCall takes the event over from its posting thread first.
    if (runCall(event))
        return true;
    if (event->type() != kMessageEventType)
        return QObject::event(event);
    onMessage(static_cast<MessageEvent*>(event)->message);
    return true;
}

} // namespace tarn
