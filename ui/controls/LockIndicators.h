#pragma once

// The caps lock, num lock and scroll lock indicators of a status bar. The
// state comes from the X server's keyboard indicators; on a platform
// without one (offscreen, Wayland) the panes stay empty.

#include <QWidget>
#include <array>
#include <optional>

class QLabel;
class QTimer;

namespace tarn::ui {

class LockIndicators : public QWidget {
public:
    explicit LockIndicators(QWidget* parent = nullptr);

    // Caps, num and scroll lock as last read; none when not readable.
    struct State {
        bool caps = false;
        bool num = false;
        bool scroll = false;
    };
    static std::optional<State> read();

    // Shows state (tests set it; the timer reads it).
    void display(const State& state);
    QString text() const;

private:
    void poll();

    std::array<QLabel*, 3> panes_{};
};

inline constexpr int kLockPollMs = 300;

} // namespace tarn::ui
