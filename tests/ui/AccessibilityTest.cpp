// Screen readers find every control by name: a walk through the windows'
// accessible tree, as a screen reader sees it.

#include "config/Configuration.h"
#include "tests/support/EventLoop.h"
#include "ui/ChildFrame.h"
#include "ui/CommandHandlers.h"
#include "ui/MainFrame.h"
#include "ui/QueuePane.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tarn::ui {
namespace {

// Roles a user acts on or reads, which a screen reader announces by name.
bool needsName(QAccessible::Role role) {
    switch (role) {
    case QAccessible::PushButton:
    case QAccessible::ButtonMenu:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ComboBox:
    case QAccessible::EditableText:
    case QAccessible::SpinBox:
    case QAccessible::List:
    case QAccessible::Table:
    case QAccessible::Tree:
    case QAccessible::ColumnHeader:
    case QAccessible::ProgressBar:
    case QAccessible::StatusBar:
    case QAccessible::PageTab:
    case QAccessible::MenuItem:
        return true;
    default:
        return false;
    }
}

// Visits the tree depth first. Nodes that need a name either raise named or add their path to
// unnamed, for example "window/QWidget#panel/QPushButton#go role 0x2b". Both results add up over
// several calls, so the caller can walk more than one window.
void walk(QAccessibleInterface* node, const std::string& path, std::vector<std::string>& unnamed,
          int& named, int depth = 0) {
    // An invisible node ends its whole branch, and the depth limit ends the walk should an
    // interface lead back to an ancestor.
    if (!node || depth > 40 || node->state().invisible)
        return;
    const QAccessible::Role role = node->role();
    const QString name = node->text(QAccessible::Name).trimmed();
    QString where = QString::number(role, 16);
    // Nodes without a QObject behind them keep the hexadecimal role as their part of the path.
    if (QObject* o = node->object())
        where =
            QString::fromLatin1(o->metaObject()->className()) + QLatin1Char('#') + o->objectName();
    const std::string here = path + "/" + where.toStdString();
    if (needsName(role)) {
        if (name.isEmpty())
            unnamed.push_back(here + " role 0x" + QString::number(role, 16).toStdString());
        else
            ++named;
    }
    // The rows of a list are its data, named by their cells: its columns
    // are looked at, not every row.
    if (role == QAccessible::Table || role == QAccessible::List || role == QAccessible::Tree) {
        // A list without a table interface is checked for its own name alone.
        if (QAccessibleTableInterface* table = node->tableInterface()) {
            for (int c = 0; c < table->columnCount(); ++c) {
                if (table->columnDescription(c).trimmed().isEmpty())
                    unnamed.push_back(here + " column " + std::to_string(c));
                else
                    ++named;
            }
        }
        return;
    }
    for (int i = 0; i < node->childCount(); ++i)
        walk(node->child(i), here, unnamed, named, depth + 1);
}

// The frame is walked twice, first with no connection and then with one open, because a connection
// window brings controls the empty frame lacks. What stays on screen is counted both times.
TEST(AccessibilityTest, EveryControlOfTheWindowsHasAName) {
    DefaultCommandHandlers handlers;
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    std::vector<std::string> unnamed;
    int named = 0;
    walk(QAccessible::queryAccessibleInterface(&frame), "start", unnamed, named);

    QuickConnectRequest local;
    local.connectType = 0;
    CChildFrame* window = frame.NewQuickConnection(local);
    ASSERT_NE(window, nullptr);
    // Waiting for rows lets the lists fill before their columns are read.
    ASSERT_TRUE(test::processEventsUntil([&] { return window->localView().model().rowCount() > 0; },
                                         20000));
    walk(QAccessible::queryAccessibleInterface(&frame), "window", unnamed, named);

    QTemporaryDir dir;
    TransferQueue queue;
    // The queue lives in a temporary directory, so the pane is shown with a fresh one.
    ASSERT_TRUE(queue.open(TransferQueue::fileIn(dir.path().toStdString()), FileKey{}));
    QueuePane pane(queue);
    pane.show();
    walk(QAccessible::queryAccessibleInterface(&pane), "queue", unnamed, named);

    for (const std::string& u : unnamed)
        ADD_FAILURE() << "no accessible name: " << u;
    // Without this the test would also pass when the walk ended at its first node and found
    // nothing unnamed.
    EXPECT_GT(named, 20) << "the walk reached the controls";
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
} // namespace tarn::ui
