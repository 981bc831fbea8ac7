#pragma once

// The thread that made a connection, where the connection is deleted
// (Connection.h states the rule). Made by the connection's constructor, on
// that thread.

#include <functional>
#include <memory>

class QObject;

namespace tarn {

class ConnectionOwner {
public:
    ConnectionOwner();
    // On the owner thread inside one of its own calls, the receiver is left
    // to the loop.
    ~ConnectionOwner();
    ConnectionOwner(const ConnectionOwner&) = delete;
    ConnectionOwner& operator=(const ConnectionOwner&) = delete;

    // True on the owner thread.
    bool here() const;
    // True when the owner thread can take a queued call: it has an event
    // loop and has not ended.
    bool takesCalls() const;
    // Queues fn for the owner thread.
    void post(std::function<void()> fn);

private:
    std::unique_ptr<QObject> receiver_;
};

} // namespace tarn
