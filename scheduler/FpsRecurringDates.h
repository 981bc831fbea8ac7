#pragma once

// When a recurring schedule runs: a start day and time of day, a daily,
// weekly, monthly or yearly pattern, and an end condition. Occurrences are
// found by walking the calendar one day at a time from the start day; the
// walk is bounded, so a pattern that can never occur ends with no occurrence.
//
// Not thread-safe: the owning schedule's lock guards it.

#include "core/Archive.h"
#include "dates/OleDateTimeEx.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace tarn {

class CFPSRecurringDates {
public:
    enum class PatternType : std::uint16_t { Daily = 0, Weekly = 1, Monthly = 2, Yearly = 3 };
    enum class EndCondition : std::uint16_t { NoEndDate = 0, EndsAfter = 1, EndsBy = 2 };
    enum class DailyVariant : std::uint16_t { EveryNDays = 0, EveryWeekday = 1 };
    enum class MonthlyVariant : std::uint16_t {
        DayOfMonth = 0,
        Ordinal = 1,
        OrdinalWithOffset = 2
    };
    enum class YearlyVariant : std::uint16_t { Date = 0, Ordinal = 1 };

    // How a generation stops: after a number of occurrences, or once the walk
    // passes a date. Any other kind stops after the first day.
    static constexpr int kStopAfterCount = 1;
    static constexpr int kStopAfterDate = 2;

    // A generation keeps only the latest occurrences.
    static constexpr std::size_t kListLimit = 11;
    // "No end date" lists this many occurrences.
    static constexpr std::uint32_t kOpenEndedCount = 31;
    // 400 years of days: the longest walk a generation makes.
    static constexpr int kMaxWalkDays = 146097;

    using DateList = std::deque<COleDateTimeEx>;

    // Starts today, at the current time of day, with the defaults of a new
    // schedule; texts are written in the user's default locale.
    CFPSRecurringDates();

    // The stored pattern block. The offset form's five values are not part of
    // it; reading sets them to their defaults. A failed read leaves the
    // pattern unchanged.
    void Serialize(ArchiveWriter& archive) const;
    [[nodiscard]] bool Deserialize(ArchiveReader& archive);
    // The monthly offset form's five values (ordinal, day kind, interval,
    // sign, days), which the pattern block has no place for; the schedule
    // file keeps them in a block of their own after its last field. Whether
    // they differ from the defaults (only then are they written).
    bool HasOffsetForm() const;
    void SerializeOffsetForm(ArchiveWriter& archive) const;
    // A failed read leaves them unchanged.
    [[nodiscard]] bool DeserializeOffsetForm(ArchiveReader& archive);

    // Equal value and equal status.
    static bool Contains(const DateList& list, const COleDateTimeEx& date);
    bool IsOccurrence(const COleDateTimeEx& date);

    // Occurrences after the position, appended to the list. False when the
    // start date text cannot be read or the pattern type is unknown.
    [[nodiscard]] bool Generate(DateList& list, int stopKind, std::uint32_t count,
                                const COleDateTimeEx& endDate);
    [[nodiscard]] bool GenerateCount(DateList& list, std::uint32_t count);
    [[nodiscard]] bool GenerateUntil(DateList& list, const COleDateTimeEx& date);
    // By the pattern's end condition; also false when "Ends by:" has an
    // unreadable end date.
    [[nodiscard]] bool GenerateByEndCondition(DateList& list);

    // The next run of a recurring schedule. An invalid nextRun means none was
    // computed yet: the first occurrence is taken (and, with skip, passed
    // over). Returns false when there is no next run; nextRun then keeps its
    // value. Sets the position as it walks.
    [[nodiscard]] bool NextRun(COleDateTimeEx& nextRun, std::uint32_t runCount, bool skip);
    // The first occurrence later than now, whatever nextRun was: the next
    // run of a schedule just made or edited, and after a run, so that the
    // occurrences missed while no scheduler ran give one catch-up run rather
    // than one per occurrence. Returns false when there is none; nextRun
    // then keeps its value.
    [[nodiscard]] bool NextRunAfter(COleDateTimeEx& nextRun, std::uint32_t runCount,
                                    const COleDateTimeEx& now);

    static bool StopTest(std::uint32_t generated, const QDate& walkDay, int stopKind,
                         std::uint32_t count, const COleDateTimeEx& endDate);
    static void Append(DateList& list, const COleDateTimeEx& date);

    PatternType patternType() const { return pattern_type_; }
    void setPatternType(PatternType type) { pattern_type_ = type; }
    const std::string& startTimeText() const { return start_time_text_; }
    void setStartTimeText(std::string text) { start_time_text_ = std::move(text); }
    EndCondition endCondition() const { return end_condition_; }
    void setEndCondition(EndCondition condition) { end_condition_ = condition; }
    const std::string& startDateText() const { return start_date_text_; }
    void setStartDateText(std::string text) { start_date_text_ = std::move(text); }
    const std::string& endDateText() const { return end_date_text_; }
    void setEndDateText(std::string text) { end_date_text_ = std::move(text); }
    std::uint32_t occurrenceLimit() const { return occurrence_limit_; }
    void setOccurrenceLimit(std::uint32_t limit) { occurrence_limit_ = limit; }
    const COleDateTimeEx& position() const { return position_; }
    void setPosition(const COleDateTimeEx& position) { position_ = position; }
    const COleDateTimeEx& spareDate() const { return spare_date_; }
    void setSpareDate(const COleDateTimeEx& date) { spare_date_ = date; }

    DailyVariant dailyVariant() const { return daily_variant_; }
    void setDailyVariant(DailyVariant variant) { daily_variant_ = variant; }
    std::uint32_t dailyInterval() const { return daily_interval_; }
    void setDailyInterval(std::uint32_t days) { daily_interval_ = days; }

    std::uint32_t weeklyInterval() const { return weekly_interval_; }
    void setWeeklyInterval(std::uint32_t weeks) { weekly_interval_ = weeks; }
    // weekday 1 = Sunday to 7 = Saturday; others read false and are ignored.
    bool weekdayFlag(int weekday) const;
    void setWeekdayFlag(int weekday, bool set);

    MonthlyVariant monthlyVariant() const { return monthly_variant_; }
    void setMonthlyVariant(MonthlyVariant variant) { monthly_variant_ = variant; }
    std::uint32_t monthlyDay() const { return monthly_day_; }
    void setMonthlyDay(std::uint32_t day) { monthly_day_ = day; }
    std::uint32_t monthlyDayInterval() const { return monthly_day_interval_; }
    void setMonthlyDayInterval(std::uint32_t months) { monthly_day_interval_ = months; }
    std::uint32_t monthlyOrdinal() const { return monthly_ordinal_; }
    void setMonthlyOrdinal(std::uint32_t ordinal) { monthly_ordinal_ = ordinal; }
    std::uint32_t monthlyDayKind() const { return monthly_day_kind_; }
    void setMonthlyDayKind(std::uint32_t kind) { monthly_day_kind_ = kind; }
    std::uint32_t monthlyOrdinalInterval() const { return monthly_ordinal_interval_; }
    void setMonthlyOrdinalInterval(std::uint32_t months) { monthly_ordinal_interval_ = months; }

    std::uint32_t offsetOrdinal() const { return offset_ordinal_; }
    void setOffsetOrdinal(std::uint32_t ordinal) { offset_ordinal_ = ordinal; }
    std::uint32_t offsetDayKind() const { return offset_day_kind_; }
    void setOffsetDayKind(std::uint32_t kind) { offset_day_kind_ = kind; }
    std::uint32_t offsetInterval() const { return offset_interval_; }
    void setOffsetInterval(std::uint32_t months) { offset_interval_ = months; }
    // 0 "plus", 1 "minus".
    std::uint32_t offsetSign() const { return offset_sign_; }
    void setOffsetSign(std::uint32_t sign) { offset_sign_ = sign; }
    std::uint32_t offsetDays() const { return offset_days_; }
    void setOffsetDays(std::uint32_t days) { offset_days_ = days; }

    YearlyVariant yearlyVariant() const { return yearly_variant_; }
    void setYearlyVariant(YearlyVariant variant) { yearly_variant_ = variant; }
    std::uint32_t yearlyMonth() const { return yearly_month_; }
    void setYearlyMonth(std::uint32_t month) { yearly_month_ = month; }
    std::uint32_t yearlyDay() const { return yearly_day_; }
    void setYearlyDay(std::uint32_t day) { yearly_day_ = day; }
    std::uint32_t yearlyOrdinal() const { return yearly_ordinal_; }
    void setYearlyOrdinal(std::uint32_t ordinal) { yearly_ordinal_ = ordinal; }
    std::uint32_t yearlyDayKind() const { return yearly_day_kind_; }
    void setYearlyDayKind(std::uint32_t kind) { yearly_day_kind_ = kind; }
    std::uint32_t yearlyOrdinalMonth() const { return yearly_ordinal_month_; }
    void setYearlyOrdinalMonth(std::uint32_t month) { yearly_ordinal_month_ = month; }

private:
    // What one walk day offers: a candidate day (invalid for none) and the day
    // compared with the position (the candidate itself, or the walk day on
    // which its month or year began).
    struct Candidate {
        QDate date;
        QDate comparedDay;
    };
    using CandidateOf = std::function<Candidate(const QDate& walkDay, bool firstDay)>;

    bool GenerateDaily(DateList& list, int stopKind, std::uint32_t count,
                       const COleDateTimeEx& endDate);
    bool GenerateWeekly(DateList& list, int stopKind, std::uint32_t count,
                        const COleDateTimeEx& endDate);
    bool GenerateMonthly(DateList& list, int stopKind, std::uint32_t count,
                         const COleDateTimeEx& endDate);
    bool GenerateYearly(DateList& list, int stopKind, std::uint32_t count,
                        const COleDateTimeEx& endDate);
    bool ReadStartDate(int parseFlags, QDate& start) const;
    void Walk(DateList& list, int stopKind, std::uint32_t count, const COleDateTimeEx& endDate,
              const QDate& start, const CandidateOf& candidateOf) const;
    void ResetOffsetForm();

    PatternType pattern_type_ = PatternType::Daily;
    std::string start_time_text_;
    EndCondition end_condition_ = EndCondition::NoEndDate;
    std::string start_date_text_;
    std::string end_date_text_;
    std::uint32_t occurrence_limit_ = 10;
    COleDateTimeEx position_;
    COleDateTimeEx spare_date_;
    DailyVariant daily_variant_ = DailyVariant::EveryNDays;
    std::uint32_t daily_interval_ = 1;
    std::uint32_t weekly_interval_ = 1;
    std::array<std::uint32_t, 7> weekday_flags_{}; // Sunday first
    MonthlyVariant monthly_variant_ = MonthlyVariant::DayOfMonth;
    std::uint32_t monthly_day_ = 1;
    std::uint32_t monthly_day_interval_ = 1;
    std::uint32_t monthly_ordinal_ = 0;
    std::uint32_t monthly_day_kind_ = 0;
    std::uint32_t monthly_ordinal_interval_ = 1;
    std::uint32_t offset_ordinal_ = 0;
    std::uint32_t offset_day_kind_ = 0;
    std::uint32_t offset_interval_ = 1;
    std::uint32_t offset_sign_ = 0;
    std::uint32_t offset_days_ = 1;
    YearlyVariant yearly_variant_ = YearlyVariant::Date;
    std::uint32_t yearly_month_ = 1;
    std::uint32_t yearly_day_ = 1;
    std::uint32_t yearly_ordinal_ = 0;
    std::uint32_t yearly_day_kind_ = 0;
    std::uint32_t yearly_ordinal_month_ = 1;
};

} // namespace tarn
