#include "platform/Message.h"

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
    QCoreApplication::postEvent(this, std::make_unique<MessageEvent>(std::move(message)).release());
}

std::int64_t MessageReceiver::send(Message message) {
    if (QThread::currentThread() == thread())
        return onMessage(message);
    std::int64_t result = 0;
    QMetaObject::invokeMethod(
        this, [this, &message, &result] { result = onMessage(message); },
        Qt::BlockingQueuedConnection);
    return result;
}

bool MessageReceiver::event(QEvent* event) {
    if (event->type() != kMessageEventType)
        return QObject::event(event);
    onMessage(static_cast<MessageEvent*>(event)->message);
    return true;
}

} // namespace tarn
