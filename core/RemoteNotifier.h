#pragma once

#include "core/Messages.h"
#include "core/Notifier.h"

#include <cstdint>
#include <string>

namespace tarn {

class MessageReceiver;

struct ErrorPayload {
    std::int32_t code = 0;
    std::string text;
};

// With a progress message, whose lParam is the running total: the bytes
// moved before this block, so that the first block of a run tells where a
// resumed transfer started.
struct ProgressPayload {
    std::int64_t before = 0;
};

struct ProtocolLinePayload {
    Direction direction = Direction::Received;
    std::string text;
};

// Turns a connection's events into messages posted to a view, which handles
// them on its own thread. Texts are copied into the messages, so the
// connection may change its strings at once.
class CRemoteNotifier : public Notifier {
public:
    explicit CRemoteNotifier(MessageReceiver* view);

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
    void post(Message message);

    MessageReceiver* view_; // guarded by the notifier's lock; null once detached
};

} // namespace tarn
