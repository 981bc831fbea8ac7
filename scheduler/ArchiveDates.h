#pragma once

// Date-times in stored records: the archive keeps the status and the
// automation date as they are; a status no writer produces reads as invalid.

#include "core/Archive.h"
#include "dates/OleDateTimeEx.h"

namespace tarn {

inline ArchiveDateTime toArchive(const COleDateTimeEx& value) {
    return {static_cast<std::uint32_t>(value.status()), value.oleDate()};
}

inline COleDateTimeEx fromArchive(const ArchiveDateTime& stored) {
    using Status = COleDateTimeEx::Status;
    const Status status = stored.status <= static_cast<std::uint32_t>(Status::Null)
                              ? static_cast<Status>(stored.status)
                              : Status::Invalid;
    return COleDateTimeEx::fromOleDate(stored.value, status);
}

} // namespace tarn
