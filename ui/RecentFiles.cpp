/*
 * Keeps a fixed array of names, most recent first, and moves it to and from a QSettings section.
 * Positions count from 0 while the stored keys count from 1, and an empty string marks a free
 * position, which GetRecent reports as no entry and WriteList leaves out.
 */
#include "ui/RecentFiles.h"

#include "core/ServerConfiguration.h"

#include <QSettings>
#include <algorithm>

namespace tarn::ui {
namespace {

constexpr char kSection[] = "Recent";

QString entryKey(int n) {
    return QString::asprintf("file%d", n);
}

} // namespace

void CRecentFiles::AddRecent(const std::string& name) {
    int at = kRecentCount - 1;
    for (int i = 0; i < kRecentCount; ++i) {
        if (equalsIgnoreCase(names_[i], name)) {
            at = i;
            break;
        }
    }
    // Only positions 0 to at shift; with at = 2, entries 0 and 1 move to 1 and 2, and the old
    // entry 2 lands in front to be overwritten. Adding a known name again therefore pushes no
    // other name out.
    std::rotate(names_.begin(), names_.begin() + at, names_.begin() + at + 1);
    names_[0] = name;
}

std::optional<std::string> CRecentFiles::GetRecent(int position) const {
    if (position < 0 || position >= kRecentCount || names_[position].empty())
        return std::nullopt;
    return names_[position];
}

void CRecentFiles::ReadList(QSettings& settings) {
    settings.beginGroup(kSection);
    for (int i = 0; i < kRecentCount; ++i)
        names_[i] = settings.value(entryKey(i + 1)).toString().toStdString();
    settings.endGroup();
}

void CRecentFiles::WriteList(QSettings& settings) const {
    // Clears the whole section first, because the loop below writes no key for a position that is
    // empty now.
    settings.remove(kSection);
    settings.beginGroup(kSection);
    for (int i = 0; i < kRecentCount; ++i) {
        if (!names_[i].empty())
            settings.setValue(entryKey(i + 1), QString::fromStdString(names_[i]));
    }
    settings.endGroup();
}

QString CRecentFiles::menuText(int position, const std::string& name) {
    QString text = QString::fromStdString(name);
    text.replace('&', QStringLiteral("&&"));
    return QString::asprintf("&%d ", (position + 1) % 10) + text;
}

bool CRecentFiles::empty() const {
    return std::all_of(names_.begin(), names_.end(),
                       [](const std::string& n) { return n.empty(); });
}

} // namespace tarn::ui
