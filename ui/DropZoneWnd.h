#pragma once

// The small window that floats on the desktop while the main window is
// minimized: files dropped on it go to the drop-zone menu, any point of it
// drags it, a double click brings the main window back, and while uploads
// started from a zone run it counts them and blinks.

#include <QFrame>
#include <QList>
#include <QTimer>
#include <QUrl>
#include <functional>

namespace tarn::ui {

class CDropZoneWnd : public QFrame {
public:
    static constexpr int kSide = 30;
    static constexpr int kAnimationMs = 1000;

    CDropZoneWnd();

    // Files dropped on the window, and where the pointer was.
    std::function<void(const QList<QUrl>&, QPoint)> onDrop;
    // A double click: the way back to the main window.
    std::function<void()> onActivate;

    // An upload started from a zone started (counts up) or ended (counts
    // down).
    void dropActivity(bool started);

    int activeDrops() const { return active_drops_; }
    // 0 at rest; 0 and 1 in turn while uploads run.
    int picture() const { return picture_; }
    bool animating() const { return timer_.isActive(); }
    // One animation step, as the timer makes it.
    void tick();

    // The picture as drawn, for any size.
    static void paintPicture(QPainter& painter, const QRect& area, int picture);

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void updateTip();

    QTimer timer_;
    int active_drops_ = 0;
    int picture_ = 0;
    QPoint grab_; // where the pointer took hold, inside the window
};

} // namespace tarn::ui
