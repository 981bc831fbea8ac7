#pragma once

// One file of the transfer queue: where it comes from and goes to, how far
// it got, and how its life goes as a table of transitions (queued, running,
// then done or failed; failed items queued again on a retry).

#include "operations/OperationDescription.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

// The codes are those of the queue file.
enum class QueueState : std::int32_t { Queued = 0, Running = 1, Failed = 2, Done = 3 };
inline constexpr std::array<QueueState, 4> kQueueStates = {QueueState::Queued, QueueState::Running,
                                                           QueueState::Failed, QueueState::Done};

// "Queued", "Running", "Failed", "Done".
const char* queueStateName(QueueState state);
// The state of a stored code; nothing for a code no state has.
std::optional<QueueState> queueStateOf(std::int64_t code);

// Which way a file moves; the codes are those of the queue file.
enum class TransferDirection : std::int32_t {
    Download = 0,       // a server to this machine
    Upload = 1,         // this machine to a server
    BetweenServers = 2, // one server to another
    OnThisMachine = 3,  // one local folder to another
};
std::optional<TransferDirection> transferDirectionOf(std::int64_t code);

// What happens to an item.
enum class QueueEvent {
    Start,    // the engine takes it
    Finish,   // the whole file arrived under its name
    Fail,     // it failed, with a reason
    Stop,     // the engine gave it back unfinished (the queue paused, the
              // program ended); what it moved stays
    Retry,    // the user wants a failed item again
    Remove,   // the user takes it out of the queue
    MoveUp,   // one place earlier among the queued items
    MoveDown, // one place later
};
const char* queueEventName(QueueEvent event);

// One row of the life of an item: event takes an item in state from to
// state to, or out of the queue when to is empty.
struct QueueTransition {
    QueueState from;
    QueueEvent event;
    std::optional<QueueState> to;
};

// Every transition there is; an event not listed for a state is refused.
inline constexpr QueueTransition kQueueTransitions[] = {
    {QueueState::Queued, QueueEvent::Start, QueueState::Running},
    {QueueState::Queued, QueueEvent::Remove, std::nullopt},
    {QueueState::Queued, QueueEvent::MoveUp, QueueState::Queued},
    {QueueState::Queued, QueueEvent::MoveDown, QueueState::Queued},
    {QueueState::Running, QueueEvent::Finish, QueueState::Done},
    {QueueState::Running, QueueEvent::Fail, QueueState::Failed},
    {QueueState::Running, QueueEvent::Stop, QueueState::Queued},
    {QueueState::Failed, QueueEvent::Retry, QueueState::Queued},
    {QueueState::Failed, QueueEvent::Remove, std::nullopt},
    {QueueState::Done, QueueEvent::Remove, std::nullopt},
};

// The transition event makes from an item in state from; null when the
// event does not apply to such an item.
const QueueTransition* findTransition(QueueState from, QueueEvent event);

// A part of a file, from begin up to (not including) end.
struct ByteRange {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};

// Adds range to ranges (in order, none touching another), joining the ones
// it overlaps or touches. An empty or negative range changes nothing.
void addRange(std::vector<ByteRange>& ranges, ByteRange range);
// The parts of the first size bytes that ranges leave out, in order.
std::vector<ByteRange> missingRanges(const std::vector<ByteRange>& ranges, std::int64_t size);
// "0-1048576,2097152-3145728": the queue file's form.
std::string rangesText(const std::vector<ByteRange>& ranges);
// The ranges of that form; nothing for any other text, so that a damaged
// row never passes for parts of the file that arrived.
std::optional<std::vector<ByteRange>> rangesFromText(std::string_view text);

// Where an item comes from or goes to.
struct QueueSide {
    // The side's profile: the name of a stored profile, or else its text
    // form (a quick connection's, a drop zone's). Both empty for this
    // machine.
    std::string profileName;
    std::string profileText;
    // The server's display name ("local" for this machine).
    std::string label;
    // Ends with "/".
    std::string directory;
    std::string name;

    std::string path() const { return directory + name; }
};

struct QueueItem {
    // The queue's key, given when the item is added.
    std::int64_t id = 0;
    QueueSide source;
    QueueSide destination;
    TransferDirection direction = TransferDirection::Download;
    // -1: not known.
    std::int64_t size = -1;
    QueueState state = QueueState::Queued;
    // Why it failed (the last failure of a retried item is dropped).
    std::string reason;
    // How far the copy got: for a segmented transfer, the bytes of the
    // completed segments.
    std::int64_t bytesDone = 0;
    // How the last copy of the file began, so that it goes on from there:
    // the source's size and time then, and the file it writes to.
    std::optional<FileAttempt> attempt;
    // The file in the destination directory the attempt writes to until
    // the whole file arrived (empty: it writes under the real name).
    std::string temporaryFile;
    // A segmented transfer's segments that arrived whole, in order.
    std::vector<ByteRange> segments;
    // Its place in the queue's order (smaller runs first).
    std::int64_t position = 0;
};

} // namespace tarn
