/*
 * Works out the dates on which a recurring schedule falls and the date-time of its next run, and
 * stores the pattern in an archive. A Generate call picks the pattern's method, which hands Walk a
 * function offering candidate dates day by day from the start date; Walk keeps those later than
 * position_, so the phase of an interval depends on the start date and not on the position.
 * NextRun moves position_ and asks for one occurrence, so later Generate and IsOccurrence calls go
 * on from where it left off. Deserialize must come before DeserializeOffsetForm, because it resets
 * the offset fields.
 */
#include "scheduler/FpsRecurringDates.h"

#include "dates/Calendar.h"
#include "dates/Clock.h"

namespace tarn {

namespace {

constexpr std::uint32_t kOffsetMinus = 1;
constexpr int kLastDayOfFebruary = 29;

COleDateTimeEx midnightOf(const QDate& date) {
    return COleDateTimeEx(date, QTime(0, 0));
}

// Counters that run 1..interval and start at interval, so the first period
// is an occurring one.
std::uint32_t nextInPeriod(std::uint32_t counter, std::uint32_t interval) {
    // With interval 3 the counter runs 3, 1, 2, 3, so the first and every third period after it
    // match; with interval 1 it stays at 1 and every period matches. Callers rule out interval 0
    // beforehand.
    return counter >= interval ? 1 : counter + 1;
}

} // namespace

// A new pattern starts today at the present time and has an end date 14 days on. The position is
// today's midnight, and Walk wants days later than that, so generating straight away leaves today
// out; NextRun moves the position itself and can return today.
CFPSRecurringDates::CFPSRecurringDates() {
    const QDateTime now = clockNow();
    const QDate today = now.date();
    start_time_text_ = formatTimeText(now.time()).toStdString();
    start_date_text_ = formatDateText(today).toStdString();
    end_date_text_ = formatDateText(today.addDays(14)).toStdString();
    position_ = midnightOf(today);
    // Weekdays count from 1 for Sunday, while the array counts from 0.
    weekday_flags_[weekdayOf(today) - 1] = 1;
    yearly_month_ = static_cast<std::uint32_t>(today.month());
    yearly_ordinal_month_ = yearly_month_;
}

// The order and widths here are the stored format and must match Deserialize field by field: words
// for the enums, double words for the numbers. The offset fields are not part of it;
// SerializeOffsetForm writes them separately. The position is not stored either.
void CFPSRecurringDates::Serialize(ArchiveWriter& archive) const {
    archive.writeWord(static_cast<std::uint16_t>(pattern_type_));
    archive.writeString(start_time_text_);
    archive.writeWord(static_cast<std::uint16_t>(end_condition_));
    archive.writeString(start_date_text_);
    archive.writeString(end_date_text_);
    archive.writeDword(occurrence_limit_);
    archive.writeWord(static_cast<std::uint16_t>(daily_variant_));
    archive.writeDword(daily_interval_);
    archive.writeDword(weekly_interval_);
    for (std::uint32_t flag : weekday_flags_) {
        archive.writeDword(flag);
    }
    archive.writeWord(static_cast<std::uint16_t>(monthly_variant_));
    for (std::uint32_t value : {monthly_day_, monthly_day_interval_, monthly_ordinal_,
                                monthly_day_kind_, monthly_ordinal_interval_}) {
        archive.writeDword(value);
    }
    archive.writeWord(static_cast<std::uint16_t>(yearly_variant_));
    for (std::uint32_t value :
         {yearly_month_, yearly_day_, yearly_ordinal_, yearly_day_kind_, yearly_ordinal_month_}) {
        archive.writeDword(value);
    }
}

bool CFPSRecurringDates::Deserialize(ArchiveReader& archive) {
    // Reading goes into a copy, so a truncated archive returns false and leaves this object as it
    // was. The copy also carries over the present position, which the archive does not hold.
    CFPSRecurringDates read = *this;
    std::uint16_t patternType = 0;
    std::uint16_t endCondition = 0;
    std::uint16_t dailyVariant = 0;
    std::uint16_t monthlyVariant = 0;
    std::uint16_t yearlyVariant = 0;
    bool ok = archive.readWord(patternType) && archive.readString(read.start_time_text_) &&
              archive.readWord(endCondition) && archive.readString(read.start_date_text_) &&
              archive.readString(read.end_date_text_) &&
              archive.readDword(read.occurrence_limit_) && archive.readWord(dailyVariant) &&
              archive.readDword(read.daily_interval_) && archive.readDword(read.weekly_interval_);
    for (std::uint32_t& flag : read.weekday_flags_) {
        // Once a read has failed, ok short-circuits the rest, so nothing more is taken from the
        // archive.
        ok = ok && archive.readDword(flag);
    }
    ok = ok && archive.readWord(monthlyVariant);
    for (std::uint32_t* value :
         {&read.monthly_day_, &read.monthly_day_interval_, &read.monthly_ordinal_,
          &read.monthly_day_kind_, &read.monthly_ordinal_interval_}) {
        ok = ok && archive.readDword(*value);
    }
    ok = ok && archive.readWord(yearlyVariant);
    for (std::uint32_t* value : {&read.yearly_month_, &read.yearly_day_, &read.yearly_ordinal_,
                                 &read.yearly_day_kind_, &read.yearly_ordinal_month_}) {
        ok = ok && archive.readDword(*value);
    }
    if (!ok) {
        return false;
    }
    // The numbers are cast unchecked, so a value outside the enum can get in here. The generators
    // cope with it: an unknown pattern type makes Generate return false, and an unknown variant
    // yields no dates.
    read.pattern_type_ = static_cast<PatternType>(patternType);
    read.end_condition_ = static_cast<EndCondition>(endCondition);
    read.daily_variant_ = static_cast<DailyVariant>(dailyVariant);
    read.monthly_variant_ = static_cast<MonthlyVariant>(monthlyVariant);
    read.yearly_variant_ = static_cast<YearlyVariant>(yearlyVariant);
    // The main record says nothing about the offset form, so values left from an earlier pattern
    // must not survive the load.
    read.ResetOffsetForm();
    *this = std::move(read);
    return true;
}

// Tells whether the offset fields differ from their reset values. It resets a copy and compares,
// so ResetOffsetForm stays the one place here that defines those values.
bool CFPSRecurringDates::HasOffsetForm() const {
    CFPSRecurringDates defaults = *this;
    defaults.ResetOffsetForm();
    return offset_ordinal_ != defaults.offset_ordinal_ ||
           offset_day_kind_ != defaults.offset_day_kind_ ||
           offset_interval_ != defaults.offset_interval_ || offset_sign_ != defaults.offset_sign_ ||
           offset_days_ != defaults.offset_days_;
}

void CFPSRecurringDates::SerializeOffsetForm(ArchiveWriter& archive) const {
    for (std::uint32_t value :
         {offset_ordinal_, offset_day_kind_, offset_interval_, offset_sign_, offset_days_}) {
        archive.writeDword(value);
    }
}

// Reads the five values in the order SerializeOffsetForm writes them. They are assigned only once
// all are read, so a failure changes nothing.
bool CFPSRecurringDates::DeserializeOffsetForm(ArchiveReader& archive) {
    std::array<std::uint32_t, 5> values{};
    for (std::uint32_t& value : values) {
        if (!archive.readDword(value)) {
            return false;
        }
    }
    offset_ordinal_ = values[0];
    offset_day_kind_ = values[1];
    offset_interval_ = values[2];
    offset_sign_ = values[3];
    offset_days_ = values[4];
    return true;
}

void CFPSRecurringDates::ResetOffsetForm() {
    offset_ordinal_ = 0;
    offset_day_kind_ = 0;
    offset_interval_ = 1;
    offset_sign_ = 0;
    offset_days_ = 1;
}

// A weekday outside 1 to 7 reads as not set, and setWeekdayFlag ignores it.
bool CFPSRecurringDates::weekdayFlag(int weekday) const {
    return weekday >= 1 && weekday <= 7 && weekday_flags_[weekday - 1] != 0;
}

void CFPSRecurringDates::setWeekdayFlag(int weekday, bool set) {
    if (weekday >= 1 && weekday <= 7) {
        weekday_flags_[weekday - 1] = set ? 1 : 0;
    }
}

bool CFPSRecurringDates::Contains(const DateList& list, const COleDateTimeEx& date) {
    for (const COleDateTimeEx& entry : list) {
        if (entry == date) {
            return true;
        }
    }
    return false;
}

// Generates up to the date and looks for it in the list. Only days after position_ are generated,
// so an earlier date is not found even if the pattern falls on it. The list holds midnights, so
// pass the date at midnight. The list limit does no harm here, because Append drops the oldest
// entries and the wanted date would be the newest.
bool CFPSRecurringDates::IsOccurrence(const COleDateTimeEx& date) {
    DateList list;
    return GenerateUntil(list, date) && Contains(list, date);
}

bool CFPSRecurringDates::Generate(DateList& list, int stopKind, std::uint32_t count,
                                  const COleDateTimeEx& endDate) {
    switch (pattern_type_) {
    case PatternType::Daily:
        return GenerateDaily(list, stopKind, count, endDate);
    case PatternType::Weekly:
        return GenerateWeekly(list, stopKind, count, endDate);
    case PatternType::Monthly:
        return GenerateMonthly(list, stopKind, count, endDate);
    case PatternType::Yearly:
        return GenerateYearly(list, stopKind, count, endDate);
    }
    return false;
}

bool CFPSRecurringDates::GenerateCount(DateList& list, std::uint32_t count) {
    // The empty end date is never looked at, since both StopTest and Walk use it only for
    // kStopAfterDate.
    return Generate(list, kStopAfterCount, count, COleDateTimeEx());
}

bool CFPSRecurringDates::GenerateUntil(DateList& list, const COleDateTimeEx& date) {
    return Generate(list, kStopAfterDate, 0, date);
}

bool CFPSRecurringDates::GenerateByEndCondition(DateList& list) {
    switch (end_condition_) {
    case EndCondition::EndsAfter:
        return GenerateCount(list, occurrence_limit_);
    case EndCondition::EndsBy: {
        COleDateTimeEx end;
        if (!end.parseWithLocale(QString::fromStdString(end_date_text_))) {
            return false;
        }
        return GenerateUntil(list, end);
    }
    default:
        return GenerateCount(list, kOpenEndedCount);
    }
}

// Walk calls this with the day it would visit next. With an end of 10 March 09:00, midnight of 10
// March is not past the end and that day is still walked; midnight of 11 March is, and the walk
// stops. An unknown stop kind ends the walk after its first day.
bool CFPSRecurringDates::StopTest(std::uint32_t generated, const QDate& walkDay, int stopKind,
                                  std::uint32_t count, const COleDateTimeEx& endDate) {
    switch (stopKind) {
    case kStopAfterCount:
        return generated >= count;
    case kStopAfterDate:
        return midnightOf(walkDay) > endDate;
    default:
        return true;
    }
}

// Keeps the newest kListLimit dates by dropping from the front. Walk counts dropped dates as
// generated, so a large count still ends where it should.
void CFPSRecurringDates::Append(DateList& list, const COleDateTimeEx& date) {
    while (list.size() >= kListLimit) {
        list.pop_front();
    }
    list.push_back(date);
}

// False means the stored text gave no usable date, and the generators pass that on as failure. A
// pattern that can never occur is different: it returns true with nothing added to the list.
bool CFPSRecurringDates::ReadStartDate(int parseFlags, QDate& start) const {
    COleDateTimeEx value;
    if (!value.parse(start_date_text_, parseFlags)) {
        return false;
    }
    start = value.date();
    return start.isValid();
}

// Visits at most kMaxWalkDays days from start, which also ends the search for a pattern that
// yields nothing. The candidate function is called once for each visited day in order, even for
// days up to the position, because the callers' interval counters advance inside it. An invalid
// candidate date means the day offers nothing.
void CFPSRecurringDates::Walk(DateList& list, int stopKind, std::uint32_t count,
                              const COleDateTimeEx& endDate, const QDate& start,
                              const CandidateOf& candidateOf) const {
    QDate last = start.addDays(-1);
    std::uint32_t generated = 0;
    QDate day = start;
    for (int walked = 0; walked < kMaxWalkDays && day.isValid(); ++walked) {
        const Candidate candidate = candidateOf(day, walked == 0);
        // The position is compared with the day that made the offer, not with the date offered.
        // Ordinal and yearly patterns offer a date on the first of the month or year, so with the
        // position at 15 March the offer made on 1 March is passed over and the one made on 1
        // April counts. The tests against last and start keep the list in order and drop dates
        // before the start, such as an offset moved back too far.
        const bool qualifies = candidate.date.isValid() &&
                               midnightOf(candidate.comparedDay) > position_ &&
                               candidate.date >= last && candidate.date >= start;
        // Up to a date, nothing after that date is an occurrence, whichever
        // day of the walk offered it.
        const bool pastEnd = stopKind == kStopAfterDate && midnightOf(candidate.date) > endDate;
        if (qualifies && !pastEnd) {
            Append(list, midnightOf(candidate.date));
            last = candidate.date;
            ++generated;
        }
        day = day.addDays(1);
        // The test comes after the day has been handled, so the first day is visited even when the
        // end lies before the start; pastEnd is what keeps that day out of the list.
        if (StopTest(generated, day, stopKind, count, endDate)) {
            break;
        }
    }
}

bool CFPSRecurringDates::GenerateDaily(DateList& list, int stopKind, std::uint32_t count,
                                       const COleDateTimeEx& endDate) {
    QDate start;
    if (!ReadStartDate(COleDateTimeEx::kParseDateOnly, start)) {
        return false;
    }
    if (daily_variant_ == DailyVariant::EveryWeekday) {
        // Weekdays need no counter, so daily_interval_ plays no part in this variant.
        Walk(list, stopKind, count, endDate, start, [](const QDate& day, bool) {
            return matchesDayKind(day, kDayKindWeekday) ? Candidate{day, day} : Candidate{};
        });
        return true;
    }
    if (daily_variant_ != DailyVariant::EveryNDays || daily_interval_ == 0) {
        return true; // can never occur
    }
    const std::uint32_t interval = daily_interval_;
    std::uint32_t counter = interval;
    Walk(list, stopKind, count, endDate, start, [&](const QDate& day, bool) {
        const bool occurs = counter == interval;
        counter = nextInPeriod(counter, interval);
        return occurs ? Candidate{day, day} : Candidate{};
    });
    return true;
}

bool CFPSRecurringDates::GenerateWeekly(DateList& list, int stopKind, std::uint32_t count,
                                        const COleDateTimeEx& endDate) {
    QDate start;
    if (!ReadStartDate(COleDateTimeEx::kParseDateAndTime, start)) {
        return false;
    }
    bool anyDay = false;
    for (std::uint32_t flag : weekday_flags_) {
        anyDay = anyDay || flag != 0;
    }
    if (weekly_interval_ == 0 || !anyDay) {
        return true;
    }
    const std::uint32_t interval = weekly_interval_;
    std::uint32_t counter = interval;
    Walk(list, stopKind, count, endDate, start, [&](const QDate& day, bool firstDay) {
        const int weekday = weekdayOf(day);
        // Weeks run from Sunday; the week holding the start day is the first.
        if (!firstDay && weekday == 1) {
            // The counter moves on each Sunday except when the walk starts on one. With interval
            // 2, a Wednesday start and only Monday flagged, the start week's Monday is already
            // gone, the next week has counter 1, and the first occurrence is the Monday 12 days
            // after the start.
            counter = nextInPeriod(counter, interval);
        }
        return counter == interval && weekdayFlag(weekday) ? Candidate{day, day} : Candidate{};
    });
    return true;
}

bool CFPSRecurringDates::GenerateMonthly(DateList& list, int stopKind, std::uint32_t count,
                                         const COleDateTimeEx& endDate) {
    QDate start;
    if (!ReadStartDate(COleDateTimeEx::kParseDateAndTime, start)) {
        return false;
    }
    if (monthly_variant_ == MonthlyVariant::DayOfMonth) {
        const std::uint32_t interval = monthly_day_interval_;
        const std::uint32_t dayOfMonth = monthly_day_;
        if (interval == 0 || dayOfMonth < 1 || dayOfMonth > 31) {
            return true;
        }
        std::uint32_t counter = interval;
        Walk(list, stopKind, count, endDate, start, [&](const QDate& day, bool firstDay) {
            if (!firstDay && day.day() == 1) {
                // The month of the start date is the first period even if its day has passed.
                // Starting on 20 March with day 15 and interval 2, March offers nothing, April has
                // counter 1, and 15 May comes first. Months too short for the day offer nothing
                // but still count towards the interval.
                counter = nextInPeriod(counter, interval);
            }
            return counter == interval && std::uint32_t(day.day()) == dayOfMonth
                       ? Candidate{day, day}
                       : Candidate{};
        });
        return true;
    }
    const bool offsetForm = monthly_variant_ == MonthlyVariant::OrdinalWithOffset;
    if (!offsetForm && monthly_variant_ != MonthlyVariant::Ordinal) {
        return true;
    }
    const std::uint32_t interval = offsetForm ? offset_interval_ : monthly_ordinal_interval_;
    const int ordinal = int(offsetForm ? offset_ordinal_ : monthly_ordinal_);
    const int kind = int(offsetForm ? offset_day_kind_ : monthly_day_kind_);
    // Any sign other than kOffsetMinus counts forwards. With 3 offset days and the minus sign, an
    // ordinal day on the 14th becomes the 11th.
    const qint64 shift = !offsetForm                    ? 0
                         : offset_sign_ == kOffsetMinus ? -qint64(offset_days_)
                                                        : qint64(offset_days_);
    if (interval == 0) {
        return true;
    }
    std::uint32_t counter = interval;
    Walk(list, stopKind, count, endDate, start, [&](const QDate& day, bool firstDay) {
        // One offer is made per month: on the walk's first day for the start month, then on the
        // 1st of each later month. The counter therefore moves after the offer, not before it as
        // in the day-of-month variant.
        if (!firstDay && day.day() != 1) {
            return Candidate{};
        }
        Candidate candidate;
        if (counter == interval) {
            const QDate date = ordinalDayOfMonth(day.month(), day.year(), ordinal, kind);
            candidate = {date.isValid() ? date.addDays(shift) : date, day};
        }
        counter = nextInPeriod(counter, interval);
        return candidate;
    });
    return true;
}

bool CFPSRecurringDates::GenerateYearly(DateList& list, int stopKind, std::uint32_t count,
                                        const COleDateTimeEx& endDate) {
    QDate start;
    if (!ReadStartDate(COleDateTimeEx::kParseDateAndTime, start)) {
        return false;
    }
    if (yearly_variant_ == YearlyVariant::Date) {
        const int month = int(yearly_month_);
        const int dayOfMonth = int(yearly_day_);
        // The length is taken from a leap year so that 29 February is accepted. In other years
        // QDate makes that date invalid, and Walk skips it.
        const int longest = month == 2 ? kLastDayOfFebruary : daysInMonth(month, 2000);
        if (yearly_month_ > 12 || yearly_day_ < 1 || dayOfMonth > longest) {
            return true; // 31 April, 30 February and the like never come
        }
        // The year's date is offered once, on the walk's first day or on 1 January. If it lies
        // before the start, as 3 March does for a start on 10 June, Walk rejects it and the next
        // year's offer is the first to count.
        Walk(list, stopKind, count, endDate, start, [&](const QDate& day, bool firstDay) {
            if (!firstDay && day.dayOfYear() != 1) {
                return Candidate{};
            }
            return Candidate{QDate(day.year(), month, dayOfMonth), day};
        });
        return true;
    }
    if (yearly_variant_ != YearlyVariant::Ordinal) {
        return true;
    }
    const int month = int(yearly_ordinal_month_);
    const int ordinal = int(yearly_ordinal_);
    const int kind = int(yearly_day_kind_);
    Walk(list, stopKind, count, endDate, start, [&](const QDate& day, bool firstDay) {
        if (!firstDay && day.dayOfYear() != 1) {
            return Candidate{};
        }
        return Candidate{ordinalDayOfMonth(month, day.year(), ordinal, kind), day};
    });
    return true;
}

// A valid nextRun is the run to continue from, and only its date matters; an invalid one asks for
// the first occurrence, or the second when skip is set. On failure nextRun keeps its value, though
// position_ may have moved. Seconds of the start time are dropped.
bool CFPSRecurringDates::NextRun(COleDateTimeEx& nextRun, std::uint32_t runCount, bool skip) {
    COleDateTimeEx startTime;
    if (!startTime.parseWithLocale(QString::fromStdString(start_time_text_),
                                   COleDateTimeEx::kParseTimeOnly)) {
        return false;
    }
    const QTime timeOfDay(startTime.hour(), startTime.minute());

    QDate endDate;
    if (end_condition_ == EndCondition::EndsBy) {
        COleDateTimeEx end;
        if (!end.parseWithLocale(QString::fromStdString(end_date_text_))) {
            return false;
        }
        endDate = end.date();
    }
    const auto pastEnd = [&](const QDate& occurrence) {
        // The end date itself still counts, since only a later occurrence is past it.
        return end_condition_ == EndCondition::EndsBy && occurrence > endDate;
    };
    // The first occurrence after the position's day.
    const auto nextAfter = [&](const QDate& day, QDate& occurrence) {
        position_ = midnightOf(day);
        DateList list;
        if (!GenerateCount(list, 1) || list.empty()) {
            return false;
        }
        occurrence = list.back().date();
        return true;
    };

    QDate from;
    if (nextRun.isValid()) {
        from = nextRun.date();
    } else {
        QDate start;
        QDate first;
        // The position goes to the day before the start so that the start day itself can be the
        // first occurrence.
        if (!ReadStartDate(COleDateTimeEx::kParseDateAndTime, start) ||
            !nextAfter(start.addDays(-1), first) || pastEnd(first)) {
            return false;
        }
        if (!skip) {
            nextRun = COleDateTimeEx(first, timeOfDay);
            return true;
        }
        from = first;
    }
    QDate occurrence;
    // The run limit is tested only on this path: with a limit of 3, runCount 3 ends the schedule.
    // The first occurrence returned above does not look at runCount.
    if (!nextAfter(from, occurrence) || pastEnd(occurrence) ||
        (end_condition_ == EndCondition::EndsAfter && runCount >= occurrence_limit_)) {
        return false;
    }
    nextRun = COleDateTimeEx(occurrence, timeOfDay);
    return true;
}

bool CFPSRecurringDates::NextRunAfter(COleDateTimeEx& nextRun, std::uint32_t runCount,
                                      const COleDateTimeEx& now) {
    // Works on a local value, so nextRun changes only on success. Example: daily at 08:00 from 1
    // March, now 10 March 09:00. The first call gives 1 March, the jump restarts from 9 March and
    // gives 10 March 08:00, and the loop moves on to 11 March 08:00. An occurrence exactly at now
    // is passed over too. Since runCount stays the same throughout, missed occurrences do not use
    // up the limit.
    COleDateTimeEx next = COleDateTimeEx::invalid();
    if (!NextRun(next, runCount, false))
        return false;
    // The days before today are passed over in one step: the walk starts
    // again from yesterday, not once per missed occurrence.
    if (!(now < next) && next.date() < now.date()) {
        next = COleDateTimeEx(now.date().addDays(-1), QTime(0, 0));
        if (!NextRun(next, runCount, false))
            return false;
    }
    // Today's occurrence when its time has passed.
    while (!(now < next)) {
        if (!NextRun(next, runCount, false))
            return false;
    }
    nextRun = next;
    return true;
}

} // namespace tarn
