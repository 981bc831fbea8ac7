#pragma once

#include "core/Lockable.h"
#include "core/OperationCode.h"
#include "core/RefCounter.h"

#include <cstdint>
#include <string>

namespace tarn {

class CConnection;

// Direction of a protocol line.
enum class Direction : int { Received = 0, Sent = 1 };

// A listener of a connection. Events arrive on whichever thread produced
// them, under the sending connection's lock: a listener records or posts and
// returns at once; it never waits for another thread and never throws.
class Notifier : public XRefCounter, public CLockable {
public:
    // The server started sending or accepting the data of path.
    virtual void OnTransferBegun(CConnection& connection, OperationCode op,
                                 const std::string& path) = 0;
    // An operation starts; argument is 0 from the connections.
    virtual void OnBegin(CConnection& connection, OperationCode op, std::int64_t argument) = 0;
    // Data moved: bytes of this block, and the bytes moved before it.
    virtual void OnProgress(CConnection& connection, OperationCode op, std::int64_t bytes,
                            const std::string& file, std::int64_t before) = 0;
    // An operation finished without error; result is 0 from the connections.
    virtual void OnEnd(CConnection& connection, OperationCode op, std::int64_t result) = 0;
    // An operation failed. code: server reply code, errno value, 500 for an
    // unsupported operation, or 0.
    virtual void OnError(CConnection& connection, OperationCode op, int code,
                         const std::string& text) = 0;
    virtual void OnCancel(CConnection& connection, OperationCode op) = 0;
    // A command sent or reply text received; a sent password is masked.
    virtual void OnProtocolLine(Direction, CConnection&, const std::string&) {}
};

} // namespace tarn
