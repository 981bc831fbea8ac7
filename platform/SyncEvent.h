#pragma once

// Events in the manner of the operation engine: a manual-reset event stays set
// until reset; an auto-reset event releases one waiter and resets itself.
// Waits take a time-out in milliseconds (kWaitInfinite waits for ever).

#include <cstddef>
#include <span>

namespace tarn {

inline constexpr int kWaitInfinite = -1;
// Returned by waitAny when the time-out passed first.
inline constexpr int kWaitTimeout = -1;

class SyncEvent {
public:
    enum class Reset { Manual, Auto };

    explicit SyncEvent(Reset mode, bool initiallySet = false);
    SyncEvent(const SyncEvent&) = delete;
    SyncEvent& operator=(const SyncEvent&) = delete;

    void set();
    void reset();
    bool isSet() const;

    // BLOCKING. True when the event was set within the time-out.
    [[nodiscard]] bool wait(int timeoutMs);

    // BLOCKING. The index of the first set event (an auto-reset one is reset),
    // or kWaitTimeout.
    [[nodiscard]] static int waitAny(std::span<SyncEvent* const> events, int timeoutMs);

    // BLOCKING. True when all events were set at one moment within the
    // time-out; the auto-reset ones are then reset together.
    [[nodiscard]] static bool waitAll(std::span<SyncEvent* const> events, int timeoutMs);

private:
    const Reset mode_;
    bool set_; // guarded by the process-wide event mutex
};

} // namespace tarn
