// The date reader on arbitrary typed text: the locale's formats, then the
// English phrases, under each flag and hour mode. The first byte picks the
// flags, the hour mode and the locale; the rest is UTF-8 text.

#include "dates/DatePhrases.h"
#include "dates/OleDateTimeEx.h"

#include <QLocale>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace tarn;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const QLocale locales[] = {QLocale(QLocale::English, QLocale::UnitedStates),
                                      QLocale(QLocale::German, QLocale::Germany)};
    const std::uint8_t pick = data[0];
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const phrases::Context context{phrases::wallClock(QDate(2024, 6, 15), QTime(12, 0)),
                                   (pick >> 2) & 3, 1 + (pick >> 4) % 11, locales[(pick >> 7) & 1]};
    const int flags = pick & 3; // 3 is no valid flag and must fail
    const QDateTime value = phrases::parse(text, flags, context);
    if (flags == 3)
        check(!value.isValid());
    if (!value.isValid())
        return 0;
    // What parse gives becomes a stored date, as COleDateTimeEx::parse makes it.
    COleDateTimeEx stored = COleDateTimeEx::invalid();
    if (stored.setDateTime(value.date(), value.time())) {
        const COleDateTimeEx back = COleDateTimeEx::fromOleDate(stored.oleDate());
        check(back.date() == value.date());
    }
    return 0;
}
