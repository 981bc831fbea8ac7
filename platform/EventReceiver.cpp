#include "platform/EventReceiver.h"

#include "platform/CrossThreadCall.h"
#include "platform/ThreadOrdering.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

namespace tarn {
namespace {

const QEvent::Type kBoxEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

} // namespace

class EventReceiverBase::BoxEvent final : public QEvent {
public:
    explicit BoxEvent(std::unique_ptr<Box> b) : QEvent(kBoxEventType), box(std::move(b)) {}
    std::unique_ptr<Box> box;
};

EventReceiverBase::EventReceiverBase(QObject* parent) : QObject(parent) {}

EventReceiverBase::~EventReceiverBase() = default;

void EventReceiverBase::postBox(std::unique_ptr<Box> box) {
    // Qt takes ownership of the event and deletes it, with the box, after
    // delivery or when the receiver goes away first.
    auto event = std::make_unique<BoxEvent>(std::move(box));
    handOver(event.get());
    QCoreApplication::postEvent(this, event.release());
}

void EventReceiverBase::sendBox(Box& box) {
    if (QThread::currentThread() == thread()) {
        deliver(box);
        return;
    }
    callAndWait(this, [this, &box] { deliver(box); });
}

bool EventReceiverBase::event(QEvent* event) {
    // runCall takes the event over from its posting thread first.
    if (runCall(event))
        return true;
    if (event->type() != kBoxEventType)
        return QObject::event(event);
    deliver(*static_cast<BoxEvent*>(event)->box);
    return true;
}

} // namespace tarn
