// The binary archive reader on arbitrary file bytes: the primitive reads in
// an order the input picks, a stored date-time as the scheduler reads it,
// and a whole recurrence pattern followed by a short generation from it.

#include "core/Archive.h"
#include "dates/Clock.h"
#include "scheduler/ArchiveDates.h"
#include "scheduler/FpsRecurringDates.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

using namespace tarn;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void readPrimitives(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    // Two bits of the first byte per read pick what is read next.
    std::uint8_t plan = bytes[0];
    ArchiveReader reader(bytes.subspan(1));
    for (int i = 0; i < 16 && !reader.failed(); ++i, plan = std::uint8_t(plan >> 2 | plan << 6)) {
        const std::size_t before = reader.remaining();
        bool ok = false;
        switch (plan & 3) {
        case 0: {
            std::uint32_t value = 0;
            ok = reader.readDword(value);
            break;
        }
        case 1: {
            std::uint16_t value = 0;
            ok = reader.readWord(value);
            break;
        }
        case 2: {
            std::string text;
            ok = reader.readString(text);
            if (ok) {
                // What was read is written back and reads the same.
                ArchiveWriter writer;
                writer.writeString(text);
                ArchiveReader again(writer.bytes());
                std::string back;
                check(again.readString(back) && back == text && again.remaining() == 0);
            }
            break;
        }
        case 3: {
            ArchiveDateTime stored;
            ok = reader.readDateTime(stored);
            if (ok) {
                const COleDateTimeEx value = fromArchive(stored);
                check(value.isValid() == value.date().isValid());
                (void)value.time();
                (void)value.toDateTime();
            }
            break;
        }
        }
        check(ok != reader.failed());
        check(reader.remaining() <= before);
    }
}

void readPattern(std::span<const std::uint8_t> bytes) {
    CFPSRecurringDates pattern;
    ArchiveReader reader(bytes);
    if (!pattern.Deserialize(reader))
        return;
    CFPSRecurringDates::DateList list;
    (void)pattern.GenerateCount(list, 3);
    check(list.size() <= CFPSRecurringDates::kListLimit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Relative dates in the pattern's texts read against a fixed day.
    static const FixedClock clock(QDateTime(QDate(2024, 6, 15), QTime(12, 0)));
    const std::span<const std::uint8_t> bytes(data, size);
    readPrimitives(bytes);
    readPattern(bytes);
    return 0;
}
