/*
 * Lays out the scheduler window as a vertical splitter, with a notice line and the scheduler's
 * lists above and the log below. The notice takes up room only while it has text, and a request to
 * close is turned into minimizing.
 */
#include "ui/ScheduleFrame.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMdiSubWindow>
#include <QSplitter>
#include <QVBoxLayout>

namespace tarn::ui {

CScheduleFrame::CScheduleFrame(CScheduler* scheduler,
                               std::function<void(std::uint32_t)> stopOperation, QWidget* parent)
    : QMainWindow(parent) {
    setWindowTitle(kSchedulerTitle);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    auto* top = new QWidget(splitter);
    auto* layout = new QVBoxLayout(top);
    layout->setContentsMargins(0, 0, 0, 0);
    // Created before the view, whose constructor takes a reference to it.
    log_ = new CLogView(splitter);
    view_ = new CSchedulerView(scheduler, *log_, std::move(stopOperation), top);
    notice_ = new QLabel(top);
    notice_->setWordWrap(true);
    notice_->hide();
    layout->addWidget(notice_);
    layout->addWidget(view_, 1);
    splitter->addWidget(top);
    splitter->addWidget(log_);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);
}

void CScheduleFrame::setNotice(const std::string& text) {
    notice_->setText(QString::fromStdString(text));
    notice_->setVisible(!text.empty());
}

void CScheduleFrame::closeEvent(QCloseEvent* event) {
    // Never destroyed: closing minimizes it, and the operations go on.
    event->ignore();
    // Inside an MDI area the frame is the content of a subwindow, so that subwindow has to be
    // minimized instead.
    if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget()))
        sub->showMinimized();
    else
        showMinimized();
}

} // namespace tarn::ui
