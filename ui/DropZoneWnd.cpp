/*
 * A fixed-size, frameless window accepts dropped URLs, follows the mouse and shows how many
 * uploads are active. Drops and double clicks go out through the onDrop and onActivate callbacks,
 * either of which may be unset. Calls to dropActivity keep the count, which alone decides whether
 * the timer runs; the timer flips the picture number, and the paint event draws from it.
 */
#include "ui/DropZoneWnd.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace tarn::ui {
namespace {

bool carriesFiles(const QMimeData* data) {
    return data && data->hasUrls();
}

} // namespace

CDropZoneWnd::CDropZoneWnd()
    : QFrame(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("dropZoneWindow"));
    setWindowTitle(QStringLiteral("Drop zone"));
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    setFixedSize(kSide, kSide);
    setAcceptDrops(true);
    setAccessibleName(QStringLiteral("Drop zone"));
    timer_.setInterval(kAnimationMs);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
    updateTip();
}

// Starts and ends must come in pairs. After two starts and one end the count is 1 and the blinking
// goes on; the second end stops the timer and puts the picture back to 0.
void CDropZoneWnd::dropActivity(bool started) {
    active_drops_ += started ? 1 : -1;
    if (active_drops_ <= 0) {
        // An end without a start must not leave -1, or the next start would only bring the count
        // to 0 and show nothing.
        active_drops_ = 0;
        timer_.stop();
        picture_ = 0;
        update();
    } else if (!timer_.isActive()) {
        // Started only when idle: starting a running QTimer again resets its interval, so uploads
        // following closely would hold back the blink.
        timer_.start();
    }
    updateTip();
}

void CDropZoneWnd::tick() {
    if (active_drops_ > 0)
        picture_ = 1 - picture_;
    update();
}

void CDropZoneWnd::updateTip() {
    setToolTip(QString::asprintf("%d drops active", active_drops_));
}

// All coordinates are fractions of the area less a 2-pixel margin. For a 28-pixel square w and h
// are 24, so the arrow's tip lies 17.28 below the top, and 3.36 lower in the second picture.
void CDropZoneWnd::paintPicture(QPainter& p, const QRect& area, int picture) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(area).adjusted(2, 2, -2, -2);
    const qreal w = r.width();
    const qreal h = r.height();
    const QColor tray = picture ? QColor(0x1f, 0x6f, 0xc0) : QColor(0x55, 0x5d, 0x66);
    const QColor arrow = picture ? QColor(0xf0, 0x9a, 0x1a) : QColor(0x2f, 0x8a, 0x3c);
    // The tray: an open box along the bottom.
    QPainterPath box;
    box.moveTo(r.left(), r.top() + h * 0.55);
    box.lineTo(r.left(), r.bottom());
    box.lineTo(r.right(), r.bottom());
    box.lineTo(r.right(), r.top() + h * 0.55);
    // The pen scales with the width but stays visible when small: a width of 24 gives about 2.2, a
    // width of 11 gives 1.5 instead of 1.
    p.setPen(QPen(tray, qMax<qreal>(1.5, w / 11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(box);
    // The arrow into it, lower down in the second picture.
    const qreal drop = picture ? h * 0.14 : 0;
    const qreal cx = r.center().x();
    QPainterPath a;
    a.moveTo(cx - w * 0.12, r.top() + drop);
    a.lineTo(cx + w * 0.12, r.top() + drop);
    a.lineTo(cx + w * 0.12, r.top() + h * 0.42 + drop);
    a.lineTo(cx + w * 0.3, r.top() + h * 0.42 + drop);
    a.lineTo(cx, r.top() + h * 0.72 + drop);
    a.lineTo(cx - w * 0.3, r.top() + h * 0.42 + drop);
    a.lineTo(cx - w * 0.12, r.top() + h * 0.42 + drop);
    a.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(arrow);
    p.drawPath(a);
    p.restore();
}

void CDropZoneWnd::paintEvent(QPaintEvent* event) {
    {
        // The block ends this painter before the base class opens its own on the same widget to
        // draw the frame; two at once are not allowed.
        QPainter p(this);
        p.fillRect(contentsRect(), palette().window());
        paintPicture(p, contentsRect(), picture_);
    }
    QFrame::paintEvent(event);
}

void CDropZoneWnd::dragEnterEvent(QDragEnterEvent* event) {
    if (carriesFiles(event->mimeData()))
        event->acceptProposedAction();
}

void CDropZoneWnd::dragMoveEvent(QDragMoveEvent* event) {
    if (carriesFiles(event->mimeData()))
        event->acceptProposedAction();
}

void CDropZoneWnd::dropEvent(QDropEvent* event) {
    if (!carriesFiles(event->mimeData()))
        return;
    event->acceptProposedAction();
    // A menu opens in screen coordinates, so the position inside the window is converted first.
    if (onDrop)
        onDrop(event->mimeData()->urls(), mapToGlobal(event->position().toPoint()));
}

void CDropZoneWnd::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        grab_ = event->position().toPoint();
    QFrame::mousePressEvent(event);
}

void CDropZoneWnd::mouseMoveEvent(QMouseEvent* event) {
    // Taking the grab point off the pointer's screen position gives the new top left corner: held
    // at (10, 5) with the pointer at (210, 105), the window goes to (200, 100).
    if (event->buttons() & Qt::LeftButton)
        move(event->globalPosition().toPoint() - grab_);
    QFrame::mouseMoveEvent(event);
}

void CDropZoneWnd::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onActivate)
        onActivate();
}

} // namespace tarn::ui
