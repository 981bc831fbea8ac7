#pragma once

// The events the scheduler and the windows' operations post to the
// scheduler window: to its lists (a row added, changed or removed, a run's
// progress) and to its log. One struct each, with its own fields.

#include "core/Notifier.h"
#include "core/RefCounter.h"
#include "platform/EventReceiver.h"

#include <cstdint>
#include <string>

namespace tarn {

class ScheduleRecord;

// The two lists of the scheduler window.
enum class ScheduleList { Active, Scheduled };

// A record appears on a list; it travels with the event, so that the
// window can read it.
struct RecordListed {
    Ref<ScheduleRecord> record;
    ScheduleList list = ScheduleList::Active;
};

// A record's row on the "Scheduled" list is to be read again.
struct ScheduledRowChanged {
    std::uint32_t id = 0;
};

// A row leaves a list (a record's, or an operation's of a window).
struct RowRemoved {
    std::uint32_t id = 0;
    ScheduleList list = ScheduleList::Active;
};

// The file a running operation is working on now.
struct CurrentFileChanged {
    std::uint32_t id = 0;
    std::string file;
};

struct TotalSizeKnown {
    std::uint32_t id = 0;
    std::int64_t size = 0;
};

struct BytesDoneChanged {
    std::uint32_t id = 0;
    std::int64_t count = 0;
};

// A line of a record's log: a protocol line, or a line of the operation
// engine's own (shown as received).
struct RecordLogLine {
    std::uint32_t id = 0;
    Direction direction = Direction::Received;
    std::string text;
};

// Where the scheduler posts the rows of its records and their logs.
using SchedulerViewTarget = EventTarget<RecordListed, ScheduledRowChanged, RowRemoved,
                                        CurrentFileChanged, TotalSizeKnown, BytesDoneChanged>;
using SchedulerLogTarget = EventTarget<RecordLogLine>;

} // namespace tarn
