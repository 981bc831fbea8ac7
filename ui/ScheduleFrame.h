#pragma once

// The scheduler window, "Scheduling": the scheduler's lists above a log view
// with one log per record. Closing it minimizes it.

#include "ui/LogView.h"
#include "ui/SchedulerView.h"

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <string>

class QLabel;

namespace tarn {
class CScheduler;
}

namespace tarn::ui {

class CScheduleFrame : public QMainWindow {
public:
    CScheduleFrame(CScheduler* scheduler, std::function<void(std::uint32_t)> stopOperation,
                   QWidget* parent = nullptr);

    CSchedulerView& view() { return *view_; }
    CLogView& log() { return *log_; }
    // A line under the lists: where schedules run when not here.
    void setNotice(const std::string& text);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    CLogView* log_;
    CSchedulerView* view_;
    QLabel* notice_ = nullptr;
};

inline constexpr char kSchedulerTitle[] = "Scheduling";

} // namespace tarn::ui
