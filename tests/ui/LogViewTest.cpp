// The log view: lines split and kept per log, the bound, colours, export
// and what a failed export says.

#include "ui/LogView.h"

#include "ui/TextFileSave.h"

#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>
#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tarn::ui {
namespace {

// Drives the log model on its own, then once through the view that owns one. Text passed to append
// is split into entries stored under a key, and rowCount and data read back only the log that is
// shown. openLog has to come before append for a key, and it also makes that log the shown one.
// exportLog writes a log's entries to a file and leaves the cause of a failure in errno, which
// tellWriteFailed turns into a message box.
TEST(LogModel, SplitsTrimsAndDropsLinesWithoutLog) {
    LogModel m;
    m.append(7, Direction::Sent, "USER x\r\n");
    EXPECT_EQ(m.log(7), nullptr) << "a line for a key without a log is dropped";
    m.openLog(7);
    m.append(7, Direction::Sent, "  TYPE I\r\nPASV\r\n");
    // The two appends give TYPE I, PASV, a, an empty entry and b, so index 2 is the first received
    // line and b is kept though no CR LF ends it.
    m.append(7, Direction::Received, "a\r\n\r\nb");
    const auto& log = *m.log(7);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].text, "TYPE I");
    EXPECT_EQ(log[1].text, "PASV") << "no empty third entry after the last CR LF";
    EXPECT_EQ(log[0].time, log[1].time);
    EXPECT_EQ(log[3].text, "") << "an empty line between two CR LF pairs is kept";
    EXPECT_EQ(m.rowCount(), 5);
    EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toString(), "OUT");
    EXPECT_EQ(m.data(m.index(2, 1), Qt::DisplayRole).toString(), "IN");
    EXPECT_EQ(m.data(m.index(0, 2), Qt::ForegroundRole).value<QColor>(), QColor(0, 100, 255));
    EXPECT_EQ(m.data(m.index(2, 2), Qt::ForegroundRole).value<QColor>(), QColor(100, 200, 100));
}

TEST(LogModel, KeepsTheNewest2000Entries) {
    LogModel m;
    m.openLog(1);
    // One append more than the bound, so just the oldest entry, "1", has to go.
    for (int i = 1; i <= 2001; ++i)
        m.append(1, Direction::Received, std::to_string(i));
    EXPECT_EQ(m.rowCount(), 2000);
    EXPECT_EQ(m.log(1)->front().text, "2");
    EXPECT_EQ(m.log(1)->back().text, "2001");
}

TEST(LogModel, ShowsOneLogAtATime) {
    LogModel m;
    m.openLog(1);
    m.append(1, Direction::Sent, "one");
    m.openLog(2);
    EXPECT_EQ(m.rowCount(), 0);
    m.append(1, Direction::Sent, "hidden");
    EXPECT_EQ(m.rowCount(), 0) << "a line for a log not shown adds no row";
    m.removeLog(2);
    EXPECT_EQ(m.shownKey(), 1u) << "removing the shown log shows the smallest key left";
    // The rows are "one" and "hidden": a line for a log that is not shown is still stored.
    EXPECT_EQ(m.rowCount(), 2);
    m.clearLog(1);
    EXPECT_EQ(m.rowCount(), 0);
}

TEST(LogModel, ExportAppends) {
    QTemporaryDir dir;
    const std::string path = dir.filePath("log.txt").toStdString();
    LogModel m;
    m.openLog(1);
    EXPECT_FALSE(m.exportLog(path)) << "an empty log writes nothing";
    m.append(1, Direction::Sent, "LIST");
    m.append(1, Direction::Received, "150 Here");
    ASSERT_TRUE(m.exportLog(path));
    ASSERT_TRUE(m.exportLog(path));
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << "exporting twice appends the log twice";
    const std::string time = m.log(1)->front().time;
    // The direction is padded on the left, three spaces before OUT and four before IN, so the text
    // starts in the same column.
    EXPECT_EQ(lines[0], time + "   OUT   LIST");
    EXPECT_EQ(lines[1], m.log(1)->back().time + "    IN   150 Here");
}

// An export that cannot write says why: the window's command tells the
// user instead of ending as if the log had been saved.
TEST(LogModel, AFailedExportSaysWhyAndAnEmptyOneIsNoFailure) {
    QTemporaryDir dir;
    LogModel m;
    m.openLog(1);
    // Successful calls need not reset errno, so it is cleared first; the false result alone cannot
    // tell an empty log from a failed write.
    errno = 0;
    EXPECT_FALSE(m.exportLog(dir.filePath("log.txt").toStdString()));
    EXPECT_EQ(errno, 0) << "nothing to write is not a failure";
    m.append(1, Direction::Sent, "LIST");
    const QString missing = dir.filePath("no-such-folder/log.txt");
    errno = 0;
    EXPECT_FALSE(m.exportLog(missing.toStdString()));
    ASSERT_EQ(errno, ENOENT);

    QWidget window;
    tellWriteFailed(&window, missing, errno);
    // The box is looked up as a child of the window once the call has returned, so tellWriteFailed
    // must parent it there and not wait for an answer.
    const auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), missing + " could not be written: No such file or directory");
}

TEST(LogModel, LinesKeepAReadableContrastOnADarkBackground) {
    const QColor white(Qt::white);
    const QColor dark(0x23, 0x26, 0x29); // Breeze Dark's view background
    struct Case {
        QRgb colour;
        QColor background;
        bool kept; // shown in the design's colour
    };
    const Case cases[] = {
        {kSentColour, white, true},
        {kReceivedColour, white, true},
        {kSentColour, dark, false},
        {kReceivedColour, dark, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QColor(c.colour).name().toStdString() + " on " +
                     c.background.name().toStdString());
        const QColor shown = lineColour(c.colour, c.background);
        EXPECT_EQ(shown == QColor(c.colour), c.kept);
        // The ratio is required only on the dark background: the received green, (100, 200, 100)
        // in the first test, has about 2.1 on white and is still kept, against about 7 on dark.
        if (c.background == dark) {
            EXPECT_GE(contrastRatio(shown, c.background), 4.5);
            // Hue runs from 0 to 1, so 0.02 allows a drift of about 7 degrees.
            EXPECT_NEAR(shown.hslHueF(), QColor(c.colour).hslHueF(), 0.02) << "the hue stays";
        }
    }

    CLogView view;
    view.OpenLog(1);
    view.ShowLog(1);
    // The line is added before the palette changes, so its colour must not stay fixed at what it
    // was when appended.
    view.AddLine(1, Direction::Sent, "LIST");
    QPalette palette = view.palette();
    palette.setColor(QPalette::Base, dark);
    view.setPalette(palette);
    const QColor sent =
        view.model().data(view.model().index(0, 2), Qt::ForegroundRole).value<QColor>();
    EXPECT_GE(contrastRatio(sent, dark), 4.5) << "a dark palette recolours the lines";
}

} // namespace
} // namespace tarn::ui
