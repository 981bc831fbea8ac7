/*
 * Shows the lock keys as three sunken panes and keeps them current by polling. A timer owned by
 * the widget runs poll(), which passes what read() found to display(); display() writes or empties
 * the pane texts, and text() reads them back from the panes. The labels, the names, the panes and
 * the flags in display() share one order: caps, num, scroll.
 */
#include "ui/controls/LockIndicators.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>

#ifdef TARN_HAVE_X11
#include <X11/XKBlib.h>
#endif

namespace tarn::ui {
namespace {

constexpr const char* kTexts[] = {"CAP", "NUM", "SCRL"};
constexpr const char* kNames[] = {"Caps Lock", "Num Lock", "Scroll Lock"};

} // namespace

LockIndicators::LockIndicators(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    for (std::size_t i = 0; i < panes_.size(); ++i) {
        auto* pane = new QLabel(this);
        pane->setFrameShape(QFrame::Panel);
        pane->setFrameShadow(QFrame::Sunken);
        pane->setAlignment(Qt::AlignCenter);
        pane->setAccessibleName(QString::fromLatin1(kNames[i]));
        // Room for the label plus 8 pixels, kept while display() has the pane empty, so the status
        // bar does not shift when a key is pressed.
        pane->setMinimumWidth(pane->fontMetrics().horizontalAdvance(kTexts[i]) + 8);
        layout->addWidget(pane);
        panes_[i] = pane;
    }
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { poll(); });
    timer->start(kLockPollMs);
    poll();
}

std::optional<LockIndicators::State> LockIndicators::read() {
#ifdef TARN_HAVE_X11
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* dpy = x11 ? x11->display() : nullptr;
    if (!dpy)
        return std::nullopt;
    State s;
    const std::pair<const char*, bool*> names[] = {
        {"Caps Lock", &s.caps}, {"Num Lock", &s.num}, {"Scroll Lock", &s.scroll}};
    for (const auto& [name, out] : names) {
        // True asks only for an atom that exists already; without one the result is None and the
        // flag keeps its false.
        const Atom atom = XInternAtom(dpy, name, True);
        Bool on = False;
        if (atom != None && XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr) == True)
            *out = on == True;
    }
    return s;
#else
    return std::nullopt;
#endif
}

void LockIndicators::poll() {
    // Without a readable state the panes keep what they showed last.
    if (const std::optional<State> s = read())
        display(*s);
}

void LockIndicators::display(const State& state) {
    const bool on[] = {state.caps, state.num, state.scroll};
    for (std::size_t i = 0; i < panes_.size(); ++i)
        panes_[i]->setText(on[i] ? kTexts[i] : "");
}

QString LockIndicators::text() const {
    QStringList parts;
    for (QLabel* p : panes_)
        parts << p->text();
    return parts.join(' ');
}

} // namespace tarn::ui
