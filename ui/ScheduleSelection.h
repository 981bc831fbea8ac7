#pragma once

// What the connection windows' Schedule commands ask besides the scheduling
// dialog: a new name for each entry of a scheduled rename, and a beep when
// there is nothing to schedule. Replaceable, so that tests can answer.

#include <QString>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace tarn::ui {

// The new name of one entry, asked in the rename dialog; none when
// cancelled.
using RenamePrompt =
    std::function<std::optional<std::string>(QWidget* parent, const std::string& name)>;
RenamePrompt& scheduleRenamePrompt();

// The warning sound of a Schedule command that found nothing to schedule.
std::function<void()>& scheduleNothingBeep();

} // namespace tarn::ui
