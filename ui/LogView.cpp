/*
 * Keeps a separate list of protocol lines for each LogKey and shows one list at a time in a table.
 * CLogView passes its calls on to LogModel, which holds the lists in logs_ and the key of the
 * visible one in shown_. Lines for a hidden log are stored without any signal to the table; lines
 * for the shown one are announced row by row and scroll it to the end. shown_ must be empty or a
 * key present in logs_, because the shown log is fetched with at(), which throws otherwise.
 */
#include "ui/LogView.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tarn::ui {
namespace {

// In the column order that data() uses; the constructor of CLogView measures these texts, blanks
// included, for the first column widths.
const char* const kLogHeaders[] = {
    "   Time                       ",
    " Dir ",
    "                                        Text                               ",
};

std::string nowText() {
    const std::time_t now = std::time(nullptr);
    char buffer[64] = {};
    std::tm local{};
    localtime_r(&now, &local);
    // The ctime form: "Www Mmm dd hh:mm:ss yyyy".
    std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
    return buffer;
}

// Unlike std::isspace, this does not depend on the locale and can take negative char values, which
// bytes of non-ASCII text may be.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && isBlank(s[begin]))
        ++begin;
    while (end > begin && isBlank(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

} // namespace

// Opening a key a second time keeps its lines, since try_emplace leaves an existing log alone.
void LogModel::openLog(LogKey key) {
    logs_.try_emplace(key);
    showLog(key);
}

void LogModel::showLog(LogKey key) {
    // An unknown key blanks the table instead of leaving the previous log in view.
    if (!logs_.count(key)) {
        setShown(std::nullopt);
        return;
    }
    // Showing the same log again does no reset, which would cost the table its selection.
    if (shown_ != key)
        setShown(key);
}

void LogModel::removeLog(LogKey key) {
    // shown_ is cleared before the erase, so that the table never asks for rows of a log that is
    // gone.
    if (shown_ == key)
        setShown(std::nullopt);
    logs_.erase(key);
    // The first log left takes over, so the table is not blank while there is still a log to show.
    if (!shown_ && !logs_.empty())
        setShown(logs_.begin()->first);
}

void LogModel::clearLog(LogKey key) {
    auto it = logs_.find(key);
    if (it == logs_.end() || it->second.empty())
        return;
    // The table knows only the shown log, so a hidden one is emptied without a reset.
    if (shown_ == key)
        beginResetModel();
    it->second.clear();
    if (shown_ == key)
        endResetModel();
}

// shown_ is assigned only here, so each switch makes the table read its rows anew.
void LogModel::setShown(std::optional<LogKey> key) {
    beginResetModel();
    shown_ = key;
    endResetModel();
}

// Trims the text, then stores an entry for each piece between CRLF pairs, all with the same time:
// "A", CRLF, "B", CRLF loses its final break and gives two entries. A text of blanks alone gives
// one empty entry. True means that the shown log has grown, which CLogView takes as the sign to
// scroll; a hidden or unknown log answers false.
bool LogModel::append(LogKey key, Direction direction, const std::string& text) {
    auto it = logs_.find(key);
    if (it == logs_.end())
        return false;
    std::deque<LogEntry>& log = it->second;
    const bool shown = shown_ == key;
    const std::string time = nowText();
    const std::string body = trimmed(text);
    bool added = false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t crlf = body.find("\r\n", from);
        const std::string piece =
            body.substr(from, crlf == std::string::npos ? std::string::npos : crlf - from);
        // The oldest entry goes before the new one comes in, so the log stays within
        // kMaxLogEntries, and size() below is already the right row number for the insertion.
        if (shown && log.size() >= kMaxLogEntries) {
            beginRemoveRows({}, 0, 0);
            log.pop_front();
            endRemoveRows();
        } else if (log.size() >= kMaxLogEntries) {
            log.pop_front();
        }
        if (shown)
            beginInsertRows({}, static_cast<int>(log.size()), static_cast<int>(log.size()));
        log.push_back({time, direction == Direction::Sent, piece});
        if (shown) {
            endInsertRows();
            added = true;
        }
        if (crlf == std::string::npos)
            break;
        from = crlf + 2;
    }
    return added;
}

bool LogModel::exportLog(const std::string& path) const {
    if (!shown_)
        return false;
    const auto& log = logs_.at(*shown_);
    if (log.empty())
        return false;
    // Opened for appending, so exporting to the same path again adds to the file.
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
        return false;
    bool ok = true;
    for (const LogEntry& e : log) {
        if (std::fprintf(f, "%s   %3s   %s\n", e.time.c_str(), e.sent ? "OUT" : "IN",
                         e.text.c_str()) < 0)
            ok = false;
    }
    // fclose writes out what is still buffered, so a full disk may show up only here. It stands
    // before ok so that the file is closed even after a failed write.
    return std::fclose(f) == 0 && ok;
}

const std::deque<LogEntry>* LogModel::log(LogKey key) const {
    auto it = logs_.find(key);
    return it == logs_.end() ? nullptr : &it->second;
}

int LogModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !shown_)
        return 0;
    return static_cast<int>(logs_.at(*shown_).size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 3;
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !shown_)
        return {};
    const auto& log = logs_.at(*shown_);
    if (index.row() >= static_cast<int>(log.size()))
        return {};
    const LogEntry& e = log[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        if (index.column() == 0)
            return QString::fromStdString(e.time);
        if (index.column() == 1)
            return e.sent ? QStringLiteral("OUT") : QStringLiteral("IN");
        return QString::fromStdString(e.text);
    case Qt::ForegroundRole:
        return e.sent ? sent_colour_ : received_colour_;
    case Qt::TextAlignmentRole:
        if (index.column() < 2)
            return QVariant(Qt::AlignCenter);
        return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    default:
        return {};
    }
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section > 2)
        return {};
    if (role == Qt::DisplayRole)
        return QString::fromLatin1(kLogHeaders[section]);
    return {};
}

namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white; the channels are made
// linear before they are weighted.
double relativeLuminance(const QColor& c) {
    auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

constexpr double kReadableContrast = 4.5;
// Below this luminance a background counts as dark (mid grey is 0.18).
constexpr double kDarkLuminance = 0.18;

// colour as close to itself as it can stay on a dark background (same hue,
// lighter a step at a time) with at least WCAG AA's contrast.
QColor readableOnDark(QRgb colour, const QColor& background) {
    QColor c(colour);
    float h = 0;
    float s = 0;
    float l = 0;
    c.getHslF(&h, &s, &l);
    // The 100 steps of 0.01 span the whole lightness range, with white at its end. Against a
    // background at kDarkLuminance white has 1.05 / 0.23, about 4.57, so the 4.5 is within reach
    // on every background that lineColour sends here.
    for (int step = 0; step < 100 && contrastRatio(c, background) < kReadableContrast; ++step) {
        l = std::min(l + 0.01F, 1.0F);
        c = QColor::fromHslF(h, s, l).toRgb();
    }
    return c;
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The lighter colour is always on top, so the order of the arguments does not matter: equal
    // colours give 1, black and white give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor lineColour(QRgb colour, const QColor& background) {
    if (relativeLuminance(background) >= kDarkLuminance)
        return QColor(colour);
    return readableOnDark(colour, background);
}

void LogModel::setBackground(const QColor& background) {
    sent_colour_ = lineColour(kSentColour, background);
    received_colour_ = lineColour(kReceivedColour, background);
    // An empty table has no last row to name in the signal. Only the foreground role is announced,
    // as the texts stay the same.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1),
                         {Qt::ForegroundRole});
}

CLogView::CLogView(QWidget* parent) : QWidget(parent), table_(new QTableView(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);
    // Must come before the column widths are set: without a model the header has no columns to
    // size.
    table_->setModel(&model_);
    table_->setAccessibleName(QStringLiteral("Protocol log"));
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    const QFontMetrics fm = table_->horizontalHeader()->fontMetrics();
    for (int c = 0; c < 3; ++c)
        table_->setColumnWidth(c, fm.horizontalAdvance(QString::fromLatin1(kLogHeaders[c])) + 16);
    // The time column fits a whole time text, whatever the font.
    const int timeWidth = table_->fontMetrics().horizontalAdvance("Wed Sep 30 00:00:00 0000") + 24;
    table_->setColumnWidth(0, std::max(table_->columnWidth(0), timeWidth));
    model_.setBackground(table_->palette().color(QPalette::Base));
}

void CLogView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The list takes this palette after this event: read this one.
    if (event->type() == QEvent::PaletteChange)
        model_.setBackground(palette().color(QPalette::Base));
}

void CLogView::OpenLog(LogKey key) {
    model_.openLog(key);
    scrollToEnd();
}

void CLogView::ShowLog(LogKey key) {
    // Read before showLog changes it. Asking for the log already in view then leaves the scroll
    // position where the user put it.
    const bool changed = model_.shownKey() != key;
    model_.showLog(key);
    if (changed)
        scrollToEnd();
}

void CLogView::RemoveLog(LogKey key) {
    model_.removeLog(key);
}

void CLogView::ClearLog(LogKey key) {
    model_.clearLog(key);
}

void CLogView::AddLine(LogKey key, Direction direction, const std::string& text) {
    if (model_.append(key, direction, text))
        scrollToEnd();
}

bool CLogView::ExportLog(const std::string& path) const {
    return model_.exportLog(path);
}

void CLogView::scrollToEnd() {
    table_->scrollToBottom();
}

} // namespace tarn::ui
