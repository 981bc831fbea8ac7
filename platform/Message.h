#pragma once

// Typed messages delivered to a receiver on the receiver's own thread.
//
// A message carries a number (the named constants live with their users), a
// wParam, an lParam and an optional owned payload. The payload is moved into
// the message and from there to the receiver, so a text or record travels
// with the message and nobody frees it by hand.

#include <QObject>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace tarn {

using MessageId = std::uint32_t;

// A move-only box for one value of any type.
class Payload {
public:
    Payload() = default;
    Payload(Payload&&) noexcept = default;
    Payload& operator=(Payload&&) noexcept = default;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    template <class T> static Payload of(T value) {
        Payload p;
        p.holder_ = std::make_unique<Box<std::decay_t<T>>>(std::move(value));
        return p;
    }

    // The value when the box holds a T, else nullptr.
    template <class T> T* get() {
        auto* box = dynamic_cast<Box<T>*>(holder_.get());
        return box ? &box->value : nullptr;
    }
    template <class T> const T* get() const {
        auto* box = dynamic_cast<const Box<T>*>(holder_.get());
        return box ? &box->value : nullptr;
    }

    bool empty() const { return !holder_; }

private:
    struct Holder {
        virtual ~Holder() = default;
    };
    template <class T> struct Box final : Holder {
        explicit Box(T v) : value(std::move(v)) {}
        T value;
    };
    std::unique_ptr<Holder> holder_;
};

struct Message {
    MessageId id = 0;
    std::uintptr_t wParam = 0;
    std::int64_t lParam = 0;
    Payload payload;
};

// An object that lives on one thread and handles messages there.
class MessageReceiver : public QObject {
public:
    explicit MessageReceiver(QObject* parent = nullptr);
    ~MessageReceiver() override;

    // Queues the message for the receiver's thread and returns at once.
    // Safe from any thread. A message still queued when the receiver is
    // destroyed is dropped with its payload.
    void post(Message message);

    // Delivers the message and returns the handler's result. On the
    // receiver's own thread this is a direct call. BLOCKING from any other
    // thread: waits until the receiver's event loop has handled it, so the
    // caller must hold no lock that the receiver's thread may need.
    std::int64_t send(Message message);

protected:
    // Handles one message on the receiver's thread.
    virtual std::int64_t onMessage(Message& message) = 0;

    bool event(QEvent* event) override;
};

} // namespace tarn
