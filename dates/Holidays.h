#pragma once

// The holidays the date parser knows, by their English names, and their
// dates in a given year.

#include <QDate>
#include <QString>
#include <optional>

namespace tarn::phrases {

enum class Holiday {
    Christmas,
    ChristmasEve,
    NewYearsDay,
    NewYearsEve,
    Halloween,
    IndependenceDay,
    Easter,
    GoodFriday,
    AshWednesday,
    VeteransDay,
    MemorialDay,
    LaborDay,
    ColumbusDay,
    Thanksgiving,
    PresidentsDay,
};

// The holiday an upper-case name stands for ("XMAS EVE", "4TH OF JULY").
std::optional<Holiday> holidayNamed(const QString& name);

// The holiday's date in the year; New Year's Day is 1 January of that year.
QDate holidayIn(Holiday holiday, int year);

} // namespace tarn::phrases
