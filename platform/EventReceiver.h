#pragma once

// Typed events delivered to a receiver on the receiver's own thread.
//
// An event is a struct of its own that carries its own fields. A receiver
// names the events it takes (EventReceiver<A, B, C>) and gets each as a
// std::variant of them, dispatched by type: posting an event the receiver
// does not take does not compile, and a handler written with one overload
// per event (std::visit) does not compile when one is missing. The event is
// moved into the queue and from there to the receiver, so a text or record
// travels with it and nobody frees it by hand.

#include <QObject>
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarn {

// The part of a receiver that does not depend on its events: the queue to
// its thread and the wait of a send.
class EventReceiverBase : public QObject {
public:
    explicit EventReceiverBase(QObject* parent = nullptr);
    ~EventReceiverBase() override;

protected:
    // One queued event; its type is known only to the receiver that made it.
    struct Box {
        virtual ~Box() = default;
    };

    // Queues box for the receiver's thread and returns at once. Safe from
    // any thread. A box still queued when the receiver is destroyed is
    // dropped with what it carries.
    void postBox(std::unique_ptr<Box> box);
    // Delivers box now on the receiver's own thread; BLOCKING from any other
    // thread: waits until the receiver's event loop has delivered it.
    void sendBox(Box& box);
    // Hands one box to the receiver's handler, on the receiver's thread.
    virtual void deliver(Box& box) = 0;

    bool event(QEvent* event) override;

private:
    class BoxEvent;
};

// An object that lives on one thread and handles the events Events there.
template <class... Events> class EventReceiver : public EventReceiverBase {
    static_assert(sizeof...(Events) > 0, "a receiver takes at least one event");
    static_assert((std::is_class_v<Events> && ...), "each event is a struct of its own");

public:
    using Event = std::variant<Events...>;
    // Whether the receiver takes events of type E.
    template <class E>
    static constexpr bool takes = (std::is_same_v<std::remove_cvref_t<E>, Events> || ...);

    using EventReceiverBase::EventReceiverBase;

    // Queues the event for the receiver's thread and returns at once. Safe
    // from any thread. An event still queued when the receiver is destroyed
    // is dropped with what it carries.
    template <class E>
    requires takes<E>
    void post(E&& event) {
        postBox(std::make_unique<EventBox>(std::in_place_type<std::remove_cvref_t<E>>,
                                           std::forward<E>(event)));
    }

    // Delivers the event and returns once it has been handled. On the
    // receiver's own thread this is a direct call. BLOCKING from any other
    // thread: waits until the receiver's event loop has handled it, so the
    // caller must hold no lock that the receiver's thread may need.
    template <class E>
    requires takes<E>
    void send(E&& event) {
        EventBox box(std::in_place_type<std::remove_cvref_t<E>>, std::forward<E>(event));
        sendBox(box);
    }

protected:
    // Handles one event on the receiver's thread.
    virtual void onEvent(Event& event) = 0;

private:
    struct EventBox final : Box {
        template <class E, class... Args>
        explicit EventBox(std::in_place_type_t<E> type, Args&&... args)
            : event(type, std::forward<Args>(args)...) {}
        Event event;
    };
    void deliver(Box& box) final { onEvent(static_cast<EventBox&>(box).event); }
};

// Where events of the types Events go: any receiver that takes them all
// (and perhaps more), or nowhere. A poster keeps a target instead of the
// receiver's own type when it must not know the receiver's other events (a
// notifier in core/ posting to a view in ui/). Copyable; the receiver must
// outlive every post through it.
template <class... Events> class EventTarget {
public:
    EventTarget() = default;
    EventTarget(std::nullptr_t) {} // NOLINT: nowhere, as a null receiver
    template <class... Taken>
    requires(EventReceiver<Taken...>::template takes<Events>&&...)
        EventTarget(EventReceiver<Taken...>* receiver) // NOLINT: a receiver is a target
        : receiver_(receiver), posts_{&postTo<EventReceiver<Taken...>, Events>...} {}

    template <class E>
    requires(std::is_same_v<std::remove_cvref_t<E>, Events> || ...) void post(E&& event) const {
        using Plain = std::remove_cvref_t<E>;
        if (receiver_)
            std::get<Poster<Plain>>(posts_)(*receiver_, Plain(std::forward<E>(event)));
    }

    explicit operator bool() const { return receiver_ != nullptr; }
    bool operator==(const EventTarget& other) const { return receiver_ == other.receiver_; }

private:
    template <class E> using Poster = void (*)(EventReceiverBase&, E&&);
    template <class Receiver, class E> static void postTo(EventReceiverBase& receiver, E&& event) {
        static_cast<Receiver&>(receiver).post(std::move(event));
    }

    EventReceiverBase* receiver_ = nullptr;
    std::tuple<Poster<Events>...> posts_{};
};

// The handler of a std::visit made of one lambda per event.
template <class... Handlers> struct Overloaded : Handlers... { using Handlers::operator()...; };
template <class... Handlers> Overloaded(Handlers...) -> Overloaded<Handlers...>;

} // namespace tarn
