#pragma once

// The recent-profiles list: up to five names, most recent first, kept in the
// per-user settings under "Recent" as "file1" to "file5".

#include <QString>
#include <array>
#include <optional>
#include <string>

class QSettings;
class QMenu;
class QAction;

namespace tarn::ui {

inline constexpr int kRecentCount = 5;

class CRecentFiles {
public:
    // Moves an entry of that name (any letter case) or else the last
    // position to the top and stores name there.
    void AddRecent(const std::string& name);
    // The entry at position, when there is one.
    std::optional<std::string> GetRecent(int position) const;
    void ReadList(QSettings& settings);
    // Replaces the section with the entries that are not empty.
    void WriteList(QSettings& settings) const;
    // The menu text of position n: "&n " (n modulo 10, from 1) and the name
    // with every "&" doubled.
    static QString menuText(int position, const std::string& name);
    bool empty() const;

private:
    std::array<std::string, kRecentCount> names_;
};

} // namespace tarn::ui
