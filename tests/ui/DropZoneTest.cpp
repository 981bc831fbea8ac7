/*
 * Drives drop zones from the drop to the finished upload, and the dialogs that edit them. A drop
 * goes into DropOnMainWindow, which keeps the dropped files as pending entries. ZoneChosen then
 * turns those entries and the chosen zone's profile into a Schedule, whose start and end the small
 * drop-zone window counts. The upload tests run the real engine and pump the Qt event loop until a
 * state is reached. The fixture uses the process-wide Configuration, so it removes the stored zone
 * file before it builds each test's main window.
 */
#include "config/Configuration.h"
#include "config/DropZones.h"
#include "operations/Schedule.h"
#include "operations/UserRequest.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TextFiles.h"
#include "tests/support/VsftpdServer.h"
#include "ui/DropZoneDialogs.h"
#include "ui/DropZoneWnd.h"
#include "ui/DropZones.h"
#include "ui/MainFrame.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tarn::ui {
namespace {

namespace fs = std::filesystem;
using test::processEventsUntil;

// Upper limit for waits on a network transfer. A wait ends as soon as its condition holds, so a
// large value costs time only when a test fails.
constexpr int kServerWaitMs = 20000;

// Builds a profile in its serialized form: key=value pairs, each ended by the character 0x0B, the
// last one included. A port of 2121 gives the pair "port=2121" followed by that character.
std::string ftpProfile(const std::string& name, std::uint16_t port) {
    // This must stay a char: added to a std::string it appends one character, while an int would
    // not compile there.
    const char vt = 0x0B;
    return "name=" + name + vt + "server=127.0.0.1" + vt + "port=" + std::to_string(port) + vt +
           "user=anonymous" + vt + "password=tarn@example.org" + vt + "connect_type=1" + vt +
           "connect.passive=1" + vt;
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the caller reads or uploads it. An existing file is truncated, and binary
// mode keeps the bytes as given.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gives the paths the form a file manager's drag carries: file URLs, in the order of the paths.
QList<QUrl> urlsOf(const std::vector<fs::path>& paths) {
    QList<QUrl> urls;
    for (const fs::path& p : paths)
        urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    return urls;
}

// The order of the members matters. localDir is initialised from local, and handlers is declared
// before frame because the frame is built with it and must be destroyed first.
class DropZoneTest : public ::testing::Test {
protected:
    DropZoneTest() {
        // This comes before the frame is built because a new main window reads its zones from this
        // file. Zones left by an earlier test would otherwise appear in this one. Removing a file
        // that does not exist is not an error.
        fs::remove(Configuration::Instance().BaseDirectory() / kDropZoneFileName);
        frame.emplace(Configuration::Instance(), handlers);
        // Collects the messages meant for the user, so that tests can check their words. It is set
        // on the first frame's zones; a test that builds a second frame does not set it again.
        zones().tell = [this](QWidget*, const QString& text) {
            told.push_back(text.toStdString());
        };
    }

    // Looks the zones up in the current frame at each call, so it also works after the frame was
    // rebuilt. It must not be called while the optional is empty, and a reference from it should
    // not be kept across frame.reset().
    CDropZones& zones() { return *dropZonesOf(*frame); }

    QTemporaryDir local;
    fs::path localDir{local.path().toStdString()};
    DefaultCommandHandlers handlers;
    // Optional so that a test can destroy the main window and build another one within the same
    // test.
    std::optional<CMainFrame> frame;
    std::vector<std::string> told;
};

TEST_F(DropZoneTest, FilesDroppedOnAZoneUploadToItsProfileAndFolder) {
    test::VsftpdServer server;
    ASSERT_TRUE(server.started()) << server.output();
    fs::create_directories(fs::path(server.root) / "in");
    // kept.txt exists on both sides with different contents, so the text found on the server at
    // the end tells which one won.
    writeText(fs::path(server.root) / "in" / "kept.txt", "server's own");
    writeText(localDir / "a.txt", "alpha");
    writeText(localDir / "kept.txt", "dropped");
    fs::create_directories(localDir / "folder");
    writeText(localDir / "folder" / "inner.txt", "inner");

    zones().setZones(
        {{"Server in", ftpProfile("Up", server.port), server.root + "/in", kReplySkip}});
    // The third argument is false here because the test picks the zone itself through ZoneChosen;
    // the test of the menu leaves that argument out.
    ASSERT_TRUE(zones().DropOnMainWindow(
        urlsOf({localDir / "a.txt", localDir / "kept.txt", localDir / "folder"}), {}, false));
    EXPECT_EQ(zones().pending().sourceDirectory, localDir.string());
    // The entries are the dropped items themselves: the folder counts as one, and its inner.txt is
    // not listed here.
    EXPECT_EQ(zones().pending().entries.size(), 3u);

    CDropZoneWnd& window = zones().window();
    // The argument is the zone's position in the list given to setZones. The call takes over the
    // pending entries, which is why they are empty right afterwards.
    const Ref<Schedule> upload = zones().ZoneChosen(0);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->name, "DropZone request");
    EXPECT_EQ(upload->destinationLabel, "Server in");
    EXPECT_TRUE(zones().pending().entries.empty());
    // The count is 0 before the upload starts as well as after it ends. Seeing 1 first makes the 0
    // in the next wait mean that the drop is over.
    ASSERT_TRUE(processEventsUntil([&] { return window.activeDrops() == 1; }, kServerWaitMs));
    ASSERT_TRUE(processEventsUntil(
        [&] { return upload->finished.load() && window.activeDrops() == 0; }, kServerWaitMs))
        << upload->lastStatus();
    EXPECT_EQ(upload->lastStatus(), "Finished OK");
    EXPECT_EQ(window.picture(), 0);
    EXPECT_FALSE(window.animating());

    const fs::path in = fs::path(server.root) / "in";
    // The three files cover a plain upload, a file inside a dropped folder and a name already
    // taken on the server.
    EXPECT_EQ(test::readAll(in / "a.txt"), "alpha");
    EXPECT_EQ(test::readAll(in / "folder" / "inner.txt"), "inner");
    EXPECT_EQ(test::readAll(in / "kept.txt"), "server's own") << "the zone's reply is Skip";
    // The message is evaluated only when the check fails, so told.front() is not reached with an
    // empty list.
    EXPECT_TRUE(told.empty()) << told.front();
}

TEST_F(DropZoneTest, AFailedUploadIsToldInWords) {
    writeText(localDir / "a.txt", "alpha");
    // Nothing listens on this port.
    zones().setZones({{"Nowhere", ftpProfile("Gone", test::freeLocalPort()), "/", kReplyAppend}});
    ASSERT_TRUE(zones().DropOnMainWindow(urlsOf({localDir / "a.txt"}), {}, false));
    // The schedule is returned although the connection cannot succeed: the failure happens later,
    // while the upload runs, and arrives through the tell hook.
    const Ref<Schedule> upload = zones().ZoneChosen(0);
    ASSERT_TRUE(upload);
    // Waits for the message rather than for the finished flag, since the message is what the test
    // reads next.
    ASSERT_TRUE(processEventsUntil([&] { return !told.empty(); }, kServerWaitMs));
    EXPECT_NE(told[0].find("\"Nowhere\" did not succeed: Failed"), std::string::npos) << told[0];
    // A failed drop must be counted out like a successful one, or the window would go on
    // animating.
    EXPECT_EQ(zones().window().activeDrops(), 0);
}

TEST_F(DropZoneTest, DropsWithoutZonesOrReadableFilesOfferNoMenu) {
    writeText(localDir / "a.txt", "alpha");
    // With no zones set the drop is refused without a message: the count of one message further
    // down leaves room only for the missing file's.
    EXPECT_FALSE(zones().DropOnMainWindow(urlsOf({localDir / "a.txt"}), {}));
    EXPECT_EQ(zones().zoneMenu(), nullptr);

    zones().setZones({{"One", "", "/", kReplyAppend}, {"Two", "", "/", kReplyAppend}});
    EXPECT_FALSE(zones().DropOnMainWindow(urlsOf({localDir / "missing"}), {}));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("missing"), std::string::npos);

    // A path from another folder is left out, and said so; the rest is
    // offered in the menu of zones.
    QTemporaryDir other;
    // A second temporary directory gives b.txt another parent than a.txt. The pending entries
    // share one source directory, so b.txt cannot join them.
    const fs::path elsewhere = fs::path(other.path().toStdString()) / "b.txt";
    writeText(elsewhere, "b");
    ASSERT_TRUE(zones().DropOnMainWindow(urlsOf({localDir / "a.txt", elsewhere}), {}));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[1].find(elsewhere.string()), std::string::npos) << told[1];
    ASSERT_EQ(zones().pending().entries.size(), 1u);
    // Entries are keyed by index, and file indices begin at kFirstFileIndex, so the single file
    // left has exactly that key.
    EXPECT_EQ(zones().pending().entries.begin()->first, kFirstFileIndex);
    QMenu* menu = zones().zoneMenu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* a : menu->actions())
        texts << (a->isSeparator() ? "-" : a->text());
    // The title and the separator take the first two places, so zone i stands at action i + 2.
    EXPECT_EQ(texts, (QStringList{"Select dropzone", "-", "One", "Two"}));
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    // Action 3 is "Two", the zone at position 1, so its command is the first zone command plus 1.
    EXPECT_EQ(menu->actions()[3]->data().toInt(), kFirstDropZoneCommand + 1);
    menu->close();

    // A zone without a profile starts nothing and says why.
    EXPECT_FALSE(zones().ZoneChosen(0));
    EXPECT_NE(told.back().find("names no profile"), std::string::npos);

    // Files dropped on the main window and on the drop-zone window both
    // reach the zone menu.
    for (QWidget* target :
         {static_cast<QWidget*>(&*frame), static_cast<QWidget*>(&zones().window())}) {
        // The events hold a pointer to the data and do not own it, so it is declared before them
        // and outlives both.
        QMimeData data;
        data.setUrls(urlsOf({localDir / "a.txt"}));
        // As a drag arrives: entering first, then the drop.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // sendEvent delivers before it returns, so whether the event was accepted can be checked
        // on the next line.
        QApplication::sendEvent(target, &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        EXPECT_TRUE(drop.isAccepted()) << target->objectName().toStdString();
        ASSERT_EQ(zones().pending().entries.size(), 1u) << target->objectName().toStdString();
        ASSERT_NE(zones().zoneMenu(), nullptr);
        zones().zoneMenu()->close();
        // Only two zones exist, so position 5 is out of range and must give null.
        EXPECT_TRUE(zones().ZoneChosen(5) == nullptr);
        // Zone 0 has no profile, so nothing starts, yet the entries must go: the second target
        // then begins with none.
        zones().ZoneChosen(0); // clears the pending entries
        EXPECT_TRUE(zones().pending().entries.empty());
    }
}

// The argument of dropActivity is a flag, not an amount: 1 reports a drop that begins and 0 one
// that ends. Two begins and one end leave a count of 1, and the animation stops when the count
// reaches 0.
TEST_F(DropZoneTest, TheWindowCountsActiveDropsAndAnimatesWhileAnyRuns) {
    CDropZoneWnd& w = zones().window();
    EXPECT_EQ(w.toolTip(), "0 drops active");
    EXPECT_EQ(w.size(), QSize(30, 30));
    w.dropActivity(1);
    w.dropActivity(1);
    EXPECT_EQ(w.toolTip(), "2 drops active");
    EXPECT_TRUE(w.animating());
    w.tick();
    EXPECT_EQ(w.picture(), 1);
    w.tick();
    EXPECT_EQ(w.picture(), 0);
    // A third tick moves the alternating picture away from 0 again, so the 0 expected at the end
    // shows that stopping resets it.
    w.tick();
    w.dropActivity(0);
    EXPECT_EQ(w.toolTip(), "1 drops active");
    EXPECT_TRUE(w.animating());
    w.dropActivity(0);
    w.dropActivity(0); // one end too many stays at 0
    EXPECT_EQ(w.toolTip(), "0 drops active");
    EXPECT_EQ(w.picture(), 0);
    EXPECT_FALSE(w.animating());
}

// Showing and hiding is checked in a wait because window state changes may arrive through the
// event loop.
TEST_F(DropZoneTest, MinimizingShowsTheWindowAndRestoringHidesIt) {
    frame->show();
    frame->showMinimized();
    ASSERT_TRUE(processEventsUntil([&] { return zones().window().isVisible(); }));
    frame->Restore();
    EXPECT_TRUE(processEventsUntil([&] { return !zones().window().isVisible(); }));
}

TEST_F(DropZoneTest, ZonesAreKeptInTheFileAcrossMainWindows) {
    // A hex escape takes in all hex digits that follow it, so \x0b is safe to write here only
    // because the string ends after it.
    const std::vector<DropZone> kept = {{"A", "name=A\x0b", "/a", kReplySkip},
                                        {"B", "", "/b", kReplyOverwrite}};
    zones().setZones(kept);
    // The first window is destroyed before the second is built, so the second can know the zones
    // only from the file.
    frame.reset();
    frame.emplace(Configuration::Instance(), handlers);
    EXPECT_EQ(zones().zones(), kept);

    // A file that does not read (damaged here) is not replaced by an empty
    // list when the window goes.
    const fs::path file = zones().filePath();
    // The path was fetched first because zones() needs a frame. The frame goes before the file is
    // damaged, so that the old window cannot write over the damaged bytes.
    frame.reset();
    std::string bytes = test::readAll(file);
    // Flipping one bit always changes the byte and keeps the length. The file must hold more than
    // 30 bytes for this index to be valid.
    bytes[30] = static_cast<char>(bytes[30] ^ 1);
    writeText(file, bytes);
    frame.emplace(Configuration::Instance(), handlers);
    EXPECT_TRUE(zones().zones().empty());
    frame.reset();
    EXPECT_EQ(test::readAll(file), bytes);
}

TEST_F(DropZoneTest, ListDialogAddsEditsAndRemovesOnACopy) {
    Configuration& store = Configuration::Instance();
    // The dialog gets its own list of zones. The store is passed beside it, and the edits are read
    // back through zones().
    CDropZoneListDlg list(store, {{"First", "", "/1", kReplySkip}});
    int configRuns = 0;
    // Stands in for running the zone dialog. The first call comes from addZone and checks the
    // presets of a new zone; the second comes from editZone. Returning true tells the list to keep
    // the edit, and accept() must come first so that the fields reach the zone.
    list.runConfig = [&](CDropZoneConfigDlg& d) {
        ++configRuns;
        if (configRuns == 1) {
            EXPECT_EQ(d.nameEdit()->text(), "New drop zone");
            EXPECT_EQ(d.actionList()->currentText(), "Append");
            EXPECT_EQ(d.profileEdit()->text(), "No name");
            d.nameEdit()->setText("Second");
            d.directoryEdit()->setText("/2");
            d.actionList()->setCurrentIndex(d.actionList()->findText("Overwrite"));
            d.accept();
            return true;
        }
        d.nameEdit()->setText("Renamed");
        d.accept();
        return true;
    };
    list.addZone();
    ASSERT_EQ(list.zones().size(), 2u);
    EXPECT_EQ(list.zones()[1], (DropZone{"Second", "", "/2", kReplyOverwrite}));
    EXPECT_EQ(list.list()->item(1)->text(), "Second");

    list.list()->setCurrentRow(0);
    list.editZone();
    EXPECT_EQ(list.zones()[0].zoneName, "Renamed");
    EXPECT_EQ(list.list()->item(0)->text(), "Renamed");

    // Row 0 is still the current one, so "Renamed" goes and "Second" moves up to position 0.
    list.removeZone();
    ASSERT_EQ(list.zones().size(), 1u);
    EXPECT_EQ(list.zones()[0].zoneName, "Second");

    // Cancel leaves the zone as it was; no selection does nothing.
    list.runConfig = [](CDropZoneConfigDlg& d) {
        d.nameEdit()->setText("Dropped");
        return false;
    };
    list.editZone();
    EXPECT_EQ(list.zones()[0].zoneName, "Second");
    // Row -1 clears the current row of the list widget.
    list.list()->setCurrentRow(-1);
    list.removeZone();
    EXPECT_EQ(list.zones().size(), 1u);
}

TEST_F(DropZoneTest, ConfigDialogTakesAStoredProfileAndEditsItsOwnCopy) {
    Configuration& store = Configuration::Instance();
    const Ref<ServerConfiguration> stored = store.CreateNewProfile();
    stored->Set("name", "Zone target");
    // The store is shared by the whole process and may already hold this name. The name can change
    // here, so it is read back afterwards and used for the later lookup and the deletion.
    store.MakeNameUnique(*stored);
    ASSERT_TRUE(store.AddProfile(*stored));
    const std::string storedName = stored->Get("name");

    // The dialog edits this object in place, which is how the checks below see its changes. It
    // must outlive the dialog.
    DropZone zone{"Z", "", "/", kReplyOverwrite};
    CDropZoneConfigDlg dialog(store, zone);
    EXPECT_EQ(dialog.actionList()->currentText(), "Overwrite");
    dialog.hooks().chooseProfile = [](QWidget*) { return std::optional<std::string>(); };
    dialog.chooseProfile();
    EXPECT_EQ(zone.zoneProfile, "") << "a cancelled list takes nothing";
    dialog.hooks().chooseProfile = [&](QWidget*) { return std::optional<std::string>(storedName); };
    dialog.chooseProfile();
    // The zone holds the full serialized profile and not its name, so later edits of the zone do
    // not reach the stored profile.
    EXPECT_EQ(zone.zoneProfile, stored->Serialize());
    EXPECT_EQ(dialog.profileEdit()->text().toStdString(), storedName);

    // Plays a user who changes the server and confirms. The hook works on the profile that the
    // zone's text was turned into.
    dialog.hooks().runProfileDialog = [](CServerConfigDlg& d) {
        d.profile()->Set("server", "zone.example.org");
        return true;
    };
    dialog.editProfile();
    EXPECT_NE(zone.zoneProfile.find("server=zone.example.org"), std::string::npos);
    EXPECT_NE(store.GetProfile(storedName, false)->Get("server"), "zone.example.org")
        << "the stored profile is not touched";

    // Changes the zone behind the dialog's back. This works because editProfile reads the zone's
    // text when it is called.
    zone.zoneProfile = "name=System\x0b";
    bool ran = false;
    // The assignment doubles as the return value: the hook would record its call and confirm.
    dialog.hooks().runProfileDialog = [&](CServerConfigDlg&) { return ran = true; };
    dialog.editProfile();
    EXPECT_FALSE(ran) << "the system profile is not edited from a zone";

    dialog.nameEdit()->setText("Named");
    dialog.directoryEdit()->setText("/d");
    dialog.actionList()->setCurrentIndex(dialog.actionList()->findText("Skip"));
    // Name, directory and action are written to the zone here, unlike the profile, which the calls
    // above stored at once.
    dialog.accept();
    EXPECT_EQ(zone.zoneName, "Named");
    EXPECT_EQ(zone.dropDirectory, "/d");
    EXPECT_EQ(zone.zoneAction, kReplySkip);
    (void)store.DeleteProfile(storedName);
}

} // namespace
} // namespace tarn::ui
