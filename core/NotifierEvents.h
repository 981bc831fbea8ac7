#pragma once

// The events a connection's notifier (CRemoteNotifier) posts to a file list
// view, one struct each with its own fields. Texts are copies, so the
// connection may change its strings at once.

#include "core/Notifier.h"
#include "core/OperationCode.h"
#include "platform/EventReceiver.h"

#include <cstdint>
#include <string>

namespace tarn {

class CConnection;

struct ErrorPayload {
    std::int32_t code = 0;
    std::string text;
};

// The server has started sending or taking the data of path.
struct TransferBegun {
    OperationCode op = OperationCode::Idle;
    std::string path;
};

struct OperationBegun {
    OperationCode op = OperationCode::Idle;
    std::int64_t argument = 0;
};

// Data moved: total is the running total of bytes, before what was moved
// before this block, so that the first block of a run tells where a
// resumed transfer started.
struct TransferProgress {
    OperationCode op = OperationCode::Idle;
    std::int64_t total = 0;
    std::int64_t before = 0;
};

struct OperationEnded {
    OperationCode op = OperationCode::Idle;
    std::int64_t result = 0;
};

struct OperationFailed {
    OperationCode op = OperationCode::Idle;
    ErrorPayload error;
};

struct OperationCancelled {
    OperationCode op = OperationCode::Idle;
};

// A line of the protocol log. connection names the reporting connection
// (identity only, never dereferenced), so that a view can tell whether the
// line is its own connection's.
struct ProtocolLine {
    const CConnection* connection = nullptr;
    Direction direction = Direction::Received;
    std::string text;
};

// Where a notifier posts: a receiver that takes every notifier event.
using NotifierTarget = EventTarget<TransferBegun, OperationBegun, TransferProgress, OperationEnded,
                                   OperationFailed, OperationCancelled, ProtocolLine>;

} // namespace tarn
