#pragma once

// Message numbers exchanged between connections' notifiers, views, the
// operation engine and the scheduler window. They keep the numbers the
// components were designed with.

#include "platform/Message.h"

namespace tarn::msg {

// Notifier to view (wParam: operation code unless said otherwise).
inline constexpr MessageId TransferBegun = 0x500; // payload: std::string path
inline constexpr MessageId Begin = 0x501;         // lParam: argument
inline constexpr MessageId End = 0x502;           // lParam: result
inline constexpr MessageId Progress = 0x503;      // lParam: running total of bytes
inline constexpr MessageId Error = 0x504;         // payload: ErrorPayload
inline constexpr MessageId Cancel = 0x505;
inline constexpr MessageId ProtocolLine =
    0x506; // wParam: the reporting connection; payload: ProtocolLinePayload

// Between views during a drop.
inline constexpr MessageId DropOperation = 0x550;
inline constexpr MessageId DropProfileText = 0x551;
inline constexpr MessageId DropDirectory = 0x552;
inline constexpr MessageId DropHostName = 0x553;

// Operation worker to views.
inline constexpr MessageId LockView = 0x600;
inline constexpr MessageId OperationEnded = 0x601;
inline constexpr MessageId FileExistsQuestion = 0x401;
inline constexpr MessageId SyncPlanQuestion = 0x402;

} // namespace tarn::msg
