// The schedule file reader on arbitrary bytes: the stream of a schedule as it
// comes out of its container, and, when it reads, the next run computed from
// the pattern it holds. What reads must write back to a stream that reads
// again to the same bytes.

#include "dates/Clock.h"
#include "scheduler/ScheduleStore.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FixedClock clock(QDateTime(QDate(2026, 3, 1), QTime(9, 0)));
    const std::span<const std::uint8_t> bytes(data, size);
    StoredSchedule schedule;
    if (!deserializeSchedule(bytes, schedule))
        return 0;
    const auto written = serializeSchedule(schedule);
    StoredSchedule again;
    if (!deserializeSchedule(written, again) || serializeSchedule(again) != written)
        std::abort();
    COleDateTimeEx next = schedule.nextRun;
    (void)schedule.recurrence.NextRun(next, std::uint32_t(schedule.runCount), false);
    return 0;
}
