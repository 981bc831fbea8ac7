#pragma once

#include "core/Notifier.h"
#include "core/NotifierEvents.h"

#include <cstdint>
#include <string>

namespace tarn {

// Turns a connection's events into events posted to a view, which handles
// them on its own thread. Texts are copied into the events, so the
// connection may change its strings at once.
class CRemoteNotifier : public Notifier {
public:
    explicit CRemoteNotifier(NotifierTarget view);

    // Stops posting; the view calls this before it goes away, since a
    // connection may still hold this notifier.
    void Detach();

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

private:
    template <class Event> void post(Event event);

    NotifierTarget view_; // guarded by the notifier's lock; nowhere once detached
};

} // namespace tarn
