#pragma once

// The protocol log: the lines connections sent and received. One view holds
// several logs, each under a numeric key, and shows one of them at a time.
// Everything runs on the user-interface thread.

#include "core/Notifier.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

class QTableView;

namespace tarn::ui {

inline constexpr std::size_t kMaxLogEntries = 2000;
// Text colours of sent and received lines.
inline constexpr QRgb kSentColour = qRgb(0, 100, 255);
inline constexpr QRgb kReceivedColour = qRgb(100, 200, 100);

// WCAG's contrast ratio of two colours: 1 (same luminance) to 21.
double contrastRatio(const QColor& a, const QColor& b);
// A log line's colour on background: the design's colour on a light
// background, made readable on a dark one (a dark theme).
QColor lineColour(QRgb colour, const QColor& background);

struct LogEntry {
    std::string time; // ctime form of the local time, without the newline
    bool sent = false;
    std::string text; // one line, without line breaks
};

using LogKey = std::uint32_t;

class LogModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    void openLog(LogKey key);
    void showLog(LogKey key);
    void removeLog(LogKey key);
    void clearLog(LogKey key);
    // Appends the lines of text (split at CR LF, trimmed at both ends) to the
    // log of key; a key without a log drops them. True when a row was added
    // to the shown log.
    bool append(LogKey key, Direction direction, const std::string& text);
    // Appends the shown log to the file at path as "%s   %3s   %s\n" lines;
    // false when there was nothing to write or the file cannot be opened.
    bool exportLog(const std::string& path) const;

    std::optional<LogKey> shownKey() const { return shown_; }
    const std::deque<LogEntry>* log(LogKey key) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The lines' background: their colours keep a readable contrast on it.
    void setBackground(const QColor& background);

private:
    void setShown(std::optional<LogKey> key);

    std::map<LogKey, std::deque<LogEntry>> logs_;
    std::optional<LogKey> shown_;
    QColor sent_colour_{kSentColour};
    QColor received_colour_{kReceivedColour};
};

class CLogView : public QWidget {
public:
    explicit CLogView(QWidget* parent = nullptr);

    void OpenLog(LogKey key);
    void ShowLog(LogKey key);
    void RemoveLog(LogKey key);
    void ClearLog(LogKey key);
    // A protocol line for the log of key.
    void AddLine(LogKey key, Direction direction, const std::string& text);
    // Appends the shown log to a text file; false when nothing was written:
    // errno says why when writing failed and stays as it was when the shown
    // log had no lines.
    bool ExportLog(const std::string& path) const;

    LogModel& model() { return model_; }
    QTableView* table() const { return table_; }

protected:
    // A new palette (a dark theme) recolours the lines.
    void changeEvent(QEvent* event) override;

private:
    void scrollToEnd();

    LogModel model_;
    QTableView* table_;
};

} // namespace tarn::ui
