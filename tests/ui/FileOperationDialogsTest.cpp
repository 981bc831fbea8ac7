// The file operation dialogs: what each accepts and refuses and what it
// hands back, then each command of a connection window that uses them, run
// end to end on the engine against vsftpd and sshd on 127.0.0.1.

#include "ui/dialogs/FileOperationDialogs.h"

#include "config/Configuration.h"
#include "config/Keys.h"
#include "core/FileDetails.h"
#include "operations/UserRequest.h"
#include "tests/support/EventLoop.h"
#include "tests/support/SshdServer.h"
#include "tests/support/VsftpdServer.h"
#include "ui/ChildFrame.h"
#include "ui/CommandIds.h"
#include "ui/LogView.h"
#include "ui/MainFrame.h"
#include "ui/ResultPanels.h"
#include "ui/WindowOperations.h"
#include "ui/dialogs/FileExistsDialog.h"
#include "ui/dialogs/RecurrenceDialog.h"
#include "ui/dialogs/SyncPlanDialog.h"

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

namespace tarn::ui {
namespace {

using test::processEventsUntil;
namespace fs = std::filesystem;

// Upper limit for each wait on a server or a worker. A wait returns as soon as its condition
// holds.
constexpr int kWaitMs = 30000;

// ---- the dialogs on their own ----

TEST(ModeFromAttributesTest, ReadsPermissionTexts) {
    // The nine letters after the type character give the mode. In "-rwsr-sr-t" the letters give
    // 0755, and s, s and t add 04000, 02000 and 01000, which makes 07755. A text too short to read
    // gives 0777, so ten dashes giving 0 shows that a real empty mode is not mistaken for an
    // unreadable one.
    const struct {
        const char* text;
        std::uint32_t mode;
    } cases[] = {
        {"drwxr-xr-x", 0755}, {"-rw-r--r--", 0644}, {"-rwsr-sr-t", 07755}, {"drwxrwxrwt", 01777},
        {"-rwSr--r--", 0744}, // a capital letter is execute, no special bit
        {"rwxr-xr-x", 0777},  // nine characters: too short
        {"", 0777},           {"----------", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ModeFromAttributes(c.text), c.mode);
    }
    // The text is octal without a leading zero.
    EXPECT_EQ(modeText(0755), "755");
    EXPECT_EQ(modeText(07755), "7755");
    EXPECT_EQ(modeText(0), "0");
}

TEST(RenameDialogTest, RefusesEmptyAndUnchangedNamesAndStaysOpen) {
    // A null refusal means that the name is accepted. The comparison is exact, so a change of case
    // or an added space counts as a new name.
    const struct {
        const char* oldName;
        const char* newName;
        const char* refusal;
    } cases[] = {
        {"a.txt", "A.TXT", nullptr}, // letter case alone is a new name
        {"a.txt", "b.txt", nullptr},
        {"a.txt", " a.txt", nullptr}, // taken as typed, not trimmed
        {"a.txt", "a.txt", CFileRenameDialog::kSame},
        {"a.txt", "", CFileRenameDialog::kEmpty},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.oldName) + " -> " + c.newName);
        CFileRenameDialog dialog;
        dialog.oldName = c.oldName;
        dialog.show();
        EXPECT_EQ(dialog.focusWidget(), dialog.newNameEdit()) << "typing goes to the new name";
        EXPECT_TRUE(dialog.newNameEdit()->text().isEmpty()) << "the new name starts empty";
        dialog.newNameEdit()->setText(c.newName);
        // Calling accept() runs the same check as the button. On refusal it opens a message box
        // and returns with the dialog still visible, so the test can go on without a nested event
        // loop.
        dialog.accept();
        if (c.refusal) {
            EXPECT_TRUE(dialog.isVisible()) << "a refused name keeps the dialog open";
            // This must be an assertion that ends the test, since the box is used on the next
            // lines.
            ASSERT_NE(dialog.refusalBox(), nullptr);
            EXPECT_EQ(dialog.refusalBox()->text().toStdString(), c.refusal);
            EXPECT_EQ(dialog.refusalBox()->windowTitle(), "Error");
            dialog.refusalBox()->close();
            // The box was closed but the rename dialog was not, so the dialog must have no
            // accepted result yet.
            EXPECT_NE(dialog.result(), QDialog::Accepted);
        } else {
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(dialog.newName, c.newName);
            EXPECT_EQ(dialog.refusalBox(), nullptr);
        }
    }
}

TEST(ChmodDialogTest, ShowsTheModeAndRebuildsItFromTheBoxes) {
    CChmodDialog dialog;
    dialog.name = "run.sh";
    // The text reads as 0750. The boxes run from the highest permission bit down, three each for
    // owner, group and others, so 0750 ticks boxes 0, 1, 2, 3 and 5. Boxes 9 to 11 are the special
    // bits.
    dialog.mode = ModeFromAttributes("-rwxr-x---");
    // The mode is set before show() because the boxes are filled from it when the dialog opens.
    dialog.show();
    // Owner Read, Write, Execute, group Read and Execute; nothing else.
    const bool expected[12] = {true,  true,  true,  true,  false, true,
                               false, false, false, false, false, false};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(dialog.bitBox(i)->isChecked(), expected[i]) << "box " << i;
    EXPECT_FALSE(dialog.applyToAllBox()->isChecked());

    // Every box cleared gives 0, which the record carries as "0".
    for (int i = 0; i < 12; ++i)
        dialog.bitBox(i)->setChecked(false);
    dialog.accept();
    EXPECT_EQ(dialog.mode, 0u);
    EXPECT_EQ(modeText(dialog.mode), "0");

    // The special bits and the box for all files come back too.
    CChmodDialog second;
    second.mode = 0644;
    second.show();
    second.bitBox(9)->setChecked(true);  // set user ID
    second.bitBox(11)->setChecked(true); // sticky
    second.applyToAllBox()->setChecked(true);
    second.accept();
    // The start value 0644 plus 04000 for box 9 and 01000 for box 11 gives 05644. Box 10 was left
    // alone, so 02000 is missing.
    EXPECT_EQ(second.mode, 05644u);
    EXPECT_TRUE(second.applyToAll);

    // Cancel leaves the mode as it was.
    CChmodDialog third;
    third.mode = 0600;
    third.show();
    // Owner Execute would turn 0600 into 0700 if reject() took the boxes over.
    third.bitBox(2)->setChecked(true);
    third.reject();
    EXPECT_EQ(third.mode, 0600u);
}

TEST(NamePromptAndCustomCommandTest, HandBackTheTextAsTyped) {
    CChangeCurrentDirectoryDialog prompt;
    EXPECT_EQ(prompt.windowTitle(), "Change remote directory");
    // Caption and label are set after construction and before show(), which puts them into the
    // window. Until then the dialog has its own title, as checked above.
    prompt.caption = EngineCommandHandlers::kCreateDirectoryCaption;
    prompt.label = EngineCommandHandlers::kCreateDirectoryLabel;
    prompt.show();
    EXPECT_EQ(prompt.windowTitle(), "Create directory");
    EXPECT_NE(prompt.findChild<QLabel*>(), nullptr);
    EXPECT_EQ(prompt.findChild<QLabel*>()->text(), "Name of directory to create:");
    // The spaces at both ends must survive: the text goes on as a directory name and is not
    // trimmed.
    QTest::keyClicks(prompt.edit(), " two words ");
    QTest::keyClick(prompt.edit(), Qt::Key_Return);
    EXPECT_EQ(prompt.result(), QDialog::Accepted) << "Enter presses Change";
    EXPECT_EQ(prompt.text, " two words ");

    CCustomCommandDialog custom;
    custom.show();
    QTest::keyClicks(custom.edit(), "SITE CHMOD 600 notes.txt");
    QTest::keyClick(custom.edit(), Qt::Key_Return);
    EXPECT_EQ(custom.result(), QDialog::Accepted);
    EXPECT_EQ(custom.command, "SITE CHMOD 600 notes.txt");
}

TEST(SearchDialogTest, DepthStaysWithinItsRangeAndFieldsComeBack) {
    // The spin box takes no key that would leave its range; text it
    // cannot read (emptied) is refused and the dialog stays open.
    const struct {
        // For "10001" the box takes the keys 1, 0, 0 and 0 and refuses the last 1, because 10001
        // is above the limit of 10000; the depth stays 1000. An "x" is refused as well and leaves
        // the preset 0.
        const char* typed;
        bool accepted;
        int depth;
    } cases[] = {{"0", true, 0},        {"1", true, 1}, {"10000", true, 10000},
                 {"10001", true, 1000}, {"x", true, 0}, {"", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        CSearchDialog dialog;
        dialog.show();
        // With the whole text selected, the first key taken replaces the preset instead of being
        // added to it, and Backspace empties the box.
        dialog.depthBox()->selectAll();
        if (*c.typed)
            QTest::keyClicks(dialog.depthBox(), c.typed);
        else
            QTest::keyClick(dialog.depthBox(), Qt::Key_Backspace);
        dialog.accept();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted);
        EXPECT_EQ(dialog.isVisible(), !c.accepted);
        // The depth is checked only after an accepted dialog, since a refused one hands nothing
        // back.
        if (c.accepted) {
            EXPECT_EQ(dialog.depth, c.depth);
        }
    }

    // A second dialog sets each field to a value other than its preset, except the start
    // directory, which must come back as it was given.
    CSearchDialog dialog;
    dialog.startDirectory = "/pub";
    dialog.show();
    EXPECT_EQ(dialog.directoryEdit()->text(), "/pub");
    EXPECT_TRUE(dialog.detachedBox()->isChecked()) << "the recommended form is preset";
    dialog.patternEdit()->setText("report.*");
    dialog.resultEdit()->setText("/tmp/found.txt");
    dialog.detachedBox()->setChecked(false);
    dialog.depthBox()->setValue(3);
    dialog.accept();
    EXPECT_EQ(dialog.pattern, "report.*");
    EXPECT_EQ(dialog.startDirectory, "/pub");
    EXPECT_EQ(dialog.resultFile, "/tmp/found.txt");
    EXPECT_FALSE(dialog.detached);
    EXPECT_EQ(dialog.depth, 3);
}

// Each test has a Configuration of its own in a temporary directory, so changing the default
// action does not touch the process-wide one. The directory is declared first and therefore
// outlives the store.
class FileExistsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const fs::path base = dir.path().toStdString();
        store = std::make_unique<Configuration>(base, base / "keys");
    }
    // Setting the value on the profile returned here is enough for a dialog built later on the
    // same store to see it. An assertion that fails in this helper leaves the helper, not the
    // calling test.
    void setDefault(const char* value) {
        Ref<ServerConfiguration> system = store->GetProfile(keys::kSystem, false);
        ASSERT_TRUE(system);
        system->Set(keys::kDefaultAction.name, value);
    }

    QTemporaryDir dir;
    std::unique_ptr<Configuration> store;
};

TEST_F(FileExistsDialogTest, CountdownEndsWithTheConfiguredDefault) {
    // The absent key must come first: setDefault is not undone between cases, and the store lives
    // for the whole test. The value may be decimal or hexadecimal. 32774 is 0x8006 and gives
    // Append, while 32775, which is 0x8007, gives Skip.
    const struct {
        const char* value; // null: the key is absent
        int reply;
    } cases[] = {
        {nullptr, kReplySkip},
        {"32774", kReplyAppend},
        {"0x8008", kReplyOverwrite},
        {"32775", kReplySkip},
        {"none", 0}, // not a number reads 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        if (c.value)
            setDefault(c.value);
        // Built after setDefault so that the value is in place whether the dialog reads it at
        // opening or at the end of the countdown.
        CFileExistsDialog dialog("/pub/a.txt", *store);
        dialog.show();
        EXPECT_EQ(dialog.countdownLine()->text(), "") << "empty at opening";
        // The test calls tick() itself and runs no event loop, so the countdown does not depend on
        // real time.
        dialog.tick();
        EXPECT_EQ(dialog.countdownLine()->text(), "In 60 seconds the default action will be taken");
        // The tick above plus 58 here make 59. The 60th, after the check, closes the dialog.
        for (int i = 1; i < 59; ++i)
            dialog.tick();
        EXPECT_TRUE(dialog.isVisible()) << "59 ticks leave it open";
        dialog.tick();
        EXPECT_FALSE(dialog.isVisible());
        // The result is the reply code itself and not QDialog::Accepted, so a caller can pass it
        // on as the answer.
        EXPECT_EQ(dialog.result(), c.reply);
    }
}

TEST_F(FileExistsDialogTest, ButtonsEnterEscapeAndRemember) {
    CFileExistsDialog dialog("/home/u/a.txt", *store);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "File already exists");
    EXPECT_TRUE(dialog.findChildren<QLabel*>().size() >= 2);
    bool questionShown = false;
    // Searches the labels by text, so the test does not depend on their number or order.
    for (QLabel* l : dialog.findChildren<QLabel*>())
        questionShown =
            questionShown || l->text() == CFileExistsDialog::questionText("/home/u/a.txt");
    EXPECT_TRUE(questionShown);
    EXPECT_NE(CFileExistsDialog::questionText("/x").indexOf("File /x you requested already exists"),
              -1);

    // Ticking and unticking leaves remember false; Escape gives 2.
    dialog.rememberBox()->click();
    EXPECT_TRUE(dialog.remember);
    dialog.rememberBox()->click();
    EXPECT_FALSE(dialog.remember);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), CFileExistsDialog::kCancelled);

    // Pairs each button's accessor with the reply its click must give; the accessors are called
    // through member pointers in the loop.
    const struct {
        QPushButton* (CFileExistsDialog::*button)() const;
        int reply;
    } cases[] = {{&CFileExistsDialog::appendButton, kReplyAppend},
                 {&CFileExistsDialog::overwriteButton, kReplyOverwrite},
                 {&CFileExistsDialog::skipButton, kReplySkip},
                 {&CFileExistsDialog::ifNewerButton, kReplyOverwriteIfNewer},
                 {&CFileExistsDialog::ifSizeDiffersButton, kReplyOverwriteIfSizeDiffers},
                 {&CFileExistsDialog::renameButton, kReplyRename}};
    for (const auto& c : cases) {
        // A click ends the dialog with its result, so each button gets a fresh one.
        CFileExistsDialog d("/a", *store);
        d.show();
        (d.*c.button)()->click();
        EXPECT_EQ(d.result(), c.reply);
    }
    // The remember box is ticked before Enter, so this also shows that the choice survives a
    // dialog ended by the keyboard.
    CFileExistsDialog enter("/a", *store);
    enter.show();
    enter.rememberBox()->click();
    QTest::keyClick(&enter, Qt::Key_Return);
    EXPECT_EQ(enter.result(), kReplySkip) << "Enter presses Skip";
    EXPECT_TRUE(enter.remember);
}

TEST_F(FileExistsDialogTest, TheQuestionSaysWhereTheFileIsAndShowsBothFiles) {
    constexpr std::int64_t kTime = 1700000000; // Tue Nov 14 2023
    // The expected date comes from FileDetails::dateText(), so the test does not fix a date format
    // or time zone of its own.
    FileDetails dated;
    dated.modified = kTime;
    const QString date = QString::fromStdString(dated.dateText());
    const QString rest =
        ". Would you like to overwrite the file, append the file or cancel operation?";
    // Both remote flags together choose the wording: the server for an upload, the local disk for
    // a local destination, and the named destination server when both sides are remote. A size of
    // -1 and a time of 0 mean unknown, but a size of 0 is a real size and is shown as 0 bytes. The
    // unit is always plural, as in "1 bytes".
    const struct {
        const char* name;
        bool sourceRemote, destinationRemote;
        const char* host;
        std::int64_t sourceSize, destinationSize, sourceTime, destinationTime;
        QString question, existingLine, newLine;
    } cases[] = {
        {"upload", false, true, "ftp.example.org", 10, 2048, kTime, kTime,
         "File /d/a.txt you requested already exists on the server" + rest,
         "Existing file: 2048 bytes, modified " + date, "New file: 10 bytes, modified " + date},
        {"download", true, false, "", 0, 7, kTime, 0,
         "File /d/a.txt you requested already exists on the local disk" + rest,
         "Existing file: 7 bytes, modified unknown", "New file: 0 bytes, modified " + date},
        {"local copy", false, false, "", -1, 7, 0, kTime,
         "File /d/a.txt you requested already exists on the local disk" + rest,
         "Existing file: 7 bytes, modified " + date, "New file: size unknown, modified unknown"},
        {"server to server", true, true, "ftp.example.org", 1, 2, 0, 0,
         "File /d/a.txt you requested already exists on the destination server ftp.example.org" +
             rest,
         "Existing file: 2 bytes, modified unknown", "New file: 1 bytes, modified unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileExistsFacts f;
        f.path = "/d/a.txt";
        f.sourceRemote = c.sourceRemote;
        f.destinationRemote = c.destinationRemote;
        f.destinationHost = c.host;
        f.sourceSize = c.sourceSize;
        f.destinationSize = c.destinationSize;
        f.sourceTime = c.sourceTime;
        f.destinationTime = c.destinationTime;
        CFileExistsDialog dialog(f, *store);
        dialog.show();
        EXPECT_EQ(dialog.questionLabel()->text(), c.question);
        EXPECT_EQ(dialog.existingLine()->text(), c.existingLine);
        EXPECT_EQ(dialog.newLine()->text(), c.newLine);
        // The line must be shown and not merely filled.
        EXPECT_TRUE(dialog.existingLine()->isVisible());
    }
}

// A plan of three actions: a copy each way and a deletion.
Ref<SyncPlanRequest> threeActionPlan() {
    // Each item fills in only the side that holds the file; the other side's cell then stays
    // empty, as the table test checks for row 1. The deletion is marked by the deletes flag as
    // well as by its action.
    std::vector<SyncPlanItem> items(3);
    items[0].action = SyncPlanAction::CopyToDestination;
    items[0].path = "docs/new.txt";
    items[0].sourceSize = 12;
    items[0].sourceTime = 1700000000;
    items[1].action = SyncPlanAction::CopyToSource;
    items[1].path = "back.txt";
    items[1].destinationSize = 5;
    items[2].action = SyncPlanAction::DeleteOnDestination;
    items[2].path = "old/gone.txt";
    items[2].destinationSize = 7;
    items[2].deletes = true;
    return makeRef<SyncPlanRequest>(std::move(items));
}

TEST(SyncPlanDialogTest, RunAnswersWithTheTickedRowsAndDeletionsCanAllBeUnticked) {
    Ref<SyncPlanRequest> request = threeActionPlan();
    CSyncPlanDialog dialog(request, "local /home/u", "ftp 127.0.0.1 /pub");
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), CSyncPlanDialog::kCaption);
    SyncPlanModel& model = dialog.model();
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.index(0, SyncPlanModel::ColumnAction).data().toString(), "copy \u2192");
    EXPECT_EQ(model.index(2, SyncPlanModel::ColumnAction).data().toString(), "delete");
    EXPECT_EQ(model.index(2, SyncPlanModel::ColumnPath).data().toString(), "old/gone.txt");
    // Deletions stand out in bold.
    EXPECT_TRUE(model.index(2, 0).data(Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(model.index(1, SyncPlanModel::ColumnSource).data().toString(), "")
        << "the source does not hold it";
    EXPECT_EQ(dialog.summary(), "3 actions: 1 copy \u2192, 1 copy \u2190, 1 deletion.");
    // The button names the number of ticked deletions, so the user sees it before running the
    // plan.
    EXPECT_EQ(dialog.runButton()->text(), "&Run (1 deletion)");

    // A click on a row's box unticks it; the button unticks every deletion.
    QTableView* table = dialog.table();
    // Lets pending layout events run, so that the rectangle asked for next is the final one.
    QTest::qWait(0);
    // The box is at the left edge of the cell. The click goes half an indicator's width plus 3
    // pixels from that edge, which falls inside the box and not on the text beside it.
    const QRect box = table->visualRect(model.index(1, SyncPlanModel::ColumnAction));
    QTest::mouseClick(
        table->viewport(), Qt::LeftButton, {},
        QPoint(box.left() + table->style()->pixelMetric(QStyle::PM_IndicatorWidth) / 2 + 3,
               box.center().y()));
    EXPECT_EQ(model.index(1, 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);
    dialog.keepAllButton()->click();
    // The deletion count leaves the button's text once no deletion is ticked.
    EXPECT_EQ(dialog.runButton()->text(), "&Run");
    // Row 1 was unticked by the click and row 2 by the button, so one copy remains. The first
    // sentence still counts the whole plan.
    EXPECT_EQ(dialog.summary(),
              "3 actions: 1 copy \u2192, 1 copy \u2190, 1 deletion. Ticked: 1, 1 copy \u2192.");
    EXPECT_FALSE(request->isDone()) << "nothing is answered before Run";

    dialog.runButton()->click();
    ASSERT_TRUE(request->isDone());
    EXPECT_FALSE(request->cancelled());
    // One flag per item in the plan's order, so the worker can match the answer to its own list.
    EXPECT_EQ(request->ticked(), (std::vector<bool>{true, false, false}));
}

TEST(SyncPlanDialogTest, CancelEscapeAndAStoppedOperationRunNothing) {
    // Cancel and Escape cancel the request: the worker runs nothing.
    for (const bool escape : {false, true}) {
        // A request takes one answer, so each way of leaving the dialog gets a new one.
        Ref<SyncPlanRequest> request = threeActionPlan();
        CSyncPlanDialog dialog(request, "a", "b");
        dialog.show();
        if (escape)
            QTest::keyClick(&dialog, Qt::Key_Escape);
        else
            dialog.reject();
        EXPECT_TRUE(request->cancelled()) << escape;
    }
    // The operation stopped while the plan was shown: the dialog goes.
    Ref<SyncPlanRequest> request = threeActionPlan();
    // Created on the heap because WA_DeleteOnClose makes the dialog delete itself; a local object
    // would then be destroyed twice. The QPointer turns null at that moment, which is what the
    // wait looks for.
    auto* dialog = new CSyncPlanDialog(request, "a", "b");
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<CSyncPlanDialog> alive(dialog);
    dialog->show();
    request->cancel();
    // The cancellation comes from the request and not from the dialog, so the event loop has to
    // run before the dialog can close.
    EXPECT_TRUE(processEventsUntil([&] { return alive.isNull(); }, 5000));

    // A dialog that goes without an answer never leaves the worker waiting.
    Ref<SyncPlanRequest> dropped = threeActionPlan();
    { CSyncPlanDialog d(dropped, "a", "b"); }
    // The inner scope destroyed the dialog without showing it, and the request must still be
    // cancelled, or a worker waiting on it would hang.
    EXPECT_TRUE(dropped->cancelled());

    // With no items there are no deletions to untick, so that button is disabled.
    CSyncPlanDialog empty(makeRef<SyncPlanRequest>(std::vector<SyncPlanItem>{}), "a", "b");
    EXPECT_EQ(empty.summary(), "Both sides are in step: nothing to do.");
    EXPECT_FALSE(empty.keepAllButton()->isEnabled());
}

// ---- the commands end to end ----

std::string contentOf(const std::string& path) {
    // A file that cannot be opened gives an empty string instead of an error, so a missing file
    // shows up as a failed comparison in the caller.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The stream closes at the end of the statement, so the file is complete on return. An existing
// file is overwritten.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Finds the row by exact name, or gives -1 if the listing does not hold it. The row is valid only
// until the next listing or sort.
int rowOf(CRemoteView& view, const std::string& name) {
    for (int r = 0; r < view.model().rowCount(); ++r) {
        if (view.model().entry(r).name == name)
            return r;
    }
    return -1;
}

// The name alone is not enough: the view must also be enabled, so that a test goes on only when
// the list takes input again.
bool shows(CRemoteView& view, const std::string& name) {
    return rowOf(view, name) >= 0 && view.isEnabled();
}

// Replaces the selection with the named rows. A missing name fails the test, but the assertion
// leaves only this function and the caller goes on.
void selectRows(CRemoteView& view, const std::vector<std::string>& names) {
    view.list()->selectionModel()->clearSelection();
    for (const std::string& name : names) {
        const int r = rowOf(view, name);
        ASSERT_GE(r, 0) << name;
        view.list()->selectionModel()->select(
            view.model().index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Answers the dialogs in turn with scripted steps.
class ScriptedHandlers : public EngineCommandHandlers {
public:
    using EngineCommandHandlers::EngineCommandHandlers;
    using Step = std::function<void(QDialog&)>;

    // Answers with the connection data the fixture has stored, so no dialog is opened for it.
    std::optional<QuickConnectRequest> quickConnect(QWidget*) override { return quick; }

    std::optional<QuickConnectRequest> quick;
    // One step for each dialog expected, taken from the front. A test sets them before it triggers
    // the command, and TearDown checks that none is left.
    std::deque<Step> steps;
    // Window titles of the dialogs in the order they were run, including cancelled and unexpected
    // ones.
    std::vector<QString> titles;
    std::vector<std::string> told;

protected:
    // Replaces the modal loop: the dialog is shown without blocking, the next step fills and
    // closes it, and its result is returned as a modal run would. The command therefore gets its
    // answers before trigger() returns.
    int runDialog(QDialog& dialog) override {
        dialog.show();
        titles.push_back(dialog.windowTitle());
        if (steps.empty()) {
            // Without a step the dialog is rejected, so the command ends as if cancelled and the
            // test fails instead of hanging.
            ADD_FAILURE() << "an unexpected dialog: " << dialog.windowTitle().toStdString();
            dialog.reject();
        } else {
            // The step leaves the queue before it runs, so a dialog opened from within it would
            // take the following step.
            Step step = std::move(steps.front());
            steps.pop_front();
            step(dialog);
        }
        // A dialog that refused its input is still visible here; hiding it keeps it from staying
        // on screen.
        dialog.hide();
        return dialog.result();
    }
    // Takes every confirmation as a yes and runs the action at once, within the call.
    void confirm(QWidget*, const char*, const char*, std::function<void()> onYes) override {
        onYes();
    }
    void tell(QWidget*, const std::string& text) override { told.push_back(text); }
};

// Wraps code for one dialog type as a step: it checks that the dialog has that type, fills it and
// accepts it. If another dialog comes, the assertion leaves the step early, and the dialog is
// hidden without being accepted.
template <class D> ScriptedHandlers::Step answer(std::function<void(D&)> fill) {
    return [fill = std::move(fill)](QDialog& dialog) {
        auto* d = dynamic_cast<D*>(&dialog);
        ASSERT_NE(d, nullptr) << dialog.windowTitle().toStdString();
        fill(*d);
        d->accept();
    };
}

ScriptedHandlers::Step cancel() {
    return [](QDialog& dialog) { dialog.reject(); };
}

// The name is copied into the step, since the step runs after this function has returned.
ScriptedHandlers::Step renameTo(std::string name) {
    return answer<CFileRenameDialog>(
        [name](CFileRenameDialog& d) { d.newNameEdit()->setText(QString::fromStdString(name)); });
}

// A connection window on a writable anonymous vsftpd, remote in /pub and
// local in a temporary directory.
class FileCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.output();
        pub = server.root + "/pub";
        fs::create_directories(pub);
        // The four files give enough rows for a multiple selection, and only report.txt and the
        // one in old match the searches for "report".
        for (const char* name : {"a.txt", "b.txt", "c.txt", "report.txt"})
            writeText(pub + "/" + name, std::string("content of ") + name + "\n");
        fs::create_directories(pub + "/old");
        writeText(pub + "/old/report-2019.txt", "old report\n");
        writeText(local() + "/mine.txt", "local\n");
        QuickConnectRequest r;
        r.host = "127.0.0.1";
        r.port = server.port;
        r.user = "anonymous";
        r.password = "tarn@example.org";
        r.connectType = 1;
        r.initialDirectory = "pub";
        // Must be set before NewConnectionWindow, which gets its connection data from
        // quickConnect.
        handlers.quick = r;
        frame.resize(1200, 800);
        frame.show();
        w = frame.NewConnectionWindow(true, std::nullopt);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "c.txt"); }, kWaitMs));
        // The local side must be ready before it is sent to another directory, because a view is
        // disabled while it is working.
        ASSERT_TRUE(processEventsUntil([&] { return w->localView().isEnabled(); }, kWaitMs));
        w->localView().ChangeDirectoryTo(local());
        ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "mine.txt"); }, kWaitMs));
    }
    // A step left over means that a command asked fewer dialogs than the test expected.
    void TearDown() override { EXPECT_TRUE(handlers.steps.empty()) << "a dialog was not asked"; }

    std::string local() const { return localDir.path().toStdString(); }
    // True when nothing runs any more: no operation is counted, the window does not use its
    // connection, and both lists are enabled with no operation attached. Tests wait for this
    // before reading lastEndedStatus() or starting the next command, as a list can show the new
    // name before the operation has ended.
    bool settled() {
        return operations.runningCount() == 0 && !w->busy() && w->remoteView().isEnabled() &&
               w->localView().isEnabled() && !w->remoteView().operationAttached() &&
               !w->localView().operationAttached();
    }
    // Runs a command the way a menu does. The states are updated first because they depend on the
    // selection just made, and a disabled QAction would ignore trigger() without a word; the check
    // turns that into a failure.
    void trigger(int command) {
        w->updateCommandStates();
        QAction* action = w->commandAction(command);
        ASSERT_NE(action, nullptr);
        ASSERT_TRUE(action->isEnabled()) << command;
        action->trigger();
    }

    // Members are destroyed in reverse order: the frame goes first, then the handlers and the
    // operations it uses, and the server last, so the windows never outlive what they work with.
    test::VsftpdServer server;
    std::string pub;
    QTemporaryDir localDir;
    WindowOperations operations;
    ScriptedHandlers handlers{operations};
    CMainFrame frame{Configuration::Instance(), handlers};
    // The fixture does not delete this pointer; the window comes from the frame and is not valid
    // after it.
    CChildFrame* w = nullptr;
};

TEST_F(FileCommandsTest, RenameOfSeveralRowsAsksForEachAndSkipsTheCancelledOne) {
    selectRows(w->remoteView(), {"a.txt", "b.txt", "c.txt"});
    // The steps follow the rows as listed. The second answer meets b.txt, whose cancellation must
    // not stop the dialog for c.txt.
    handlers.steps = {renameTo("a-new.txt"), cancel(), renameTo("c-new.txt")};
    trigger(cmd::RemoteRename);
    // Three dialogs were shown, the cancelled one included.
    EXPECT_EQ(handlers.titles, std::vector<QString>(3, "Rename files"));
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "c-new.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_EQ(contentOf(pub + "/a-new.txt"), "content of a.txt\n");
    EXPECT_EQ(contentOf(pub + "/c-new.txt"), "content of c.txt\n");
    EXPECT_TRUE(fs::exists(pub + "/b.txt")) << "the cancelled row keeps its name";
    EXPECT_FALSE(fs::exists(pub + "/a.txt"));

    // Every dialog cancelled: nothing starts.
    selectRows(w->remoteView(), {"a-new.txt", "b.txt"});
    handlers.steps = {cancel(), cancel()};
    trigger(cmd::RemoteRename);
    // Checked straight after the trigger without running the event loop, so an operation that had
    // been started would still be seen.
    EXPECT_FALSE(w->busy());
    EXPECT_EQ(operations.runningCount(), 0u);
}

TEST_F(FileCommandsTest, CreateDirectoryOnBothSidesAndTheListsShowIt) {
    handlers.steps = {answer<CChangeCurrentDirectoryDialog>([](CChangeCurrentDirectoryDialog& d) {
        EXPECT_EQ(d.windowTitle(), "Create directory");
        d.edit()->setText("made remotely");
    })};
    trigger(cmd::RemoteCreateDirectory);
    ASSERT_TRUE(
        processEventsUntil([&] { return shows(w->remoteView(), "made remotely"); }, kWaitMs));
    // The list showing the name is not taken as proof: the directory is looked up on the server's
    // disk as well.
    EXPECT_TRUE(fs::is_directory(pub + "/made remotely"));

    handlers.steps = {answer<CChangeCurrentDirectoryDialog>(
        [](CChangeCurrentDirectoryDialog& d) { d.edit()->setText("made here"); })};
    trigger(cmd::LocalCreateDirectory);
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "made here"); }, kWaitMs));
    EXPECT_TRUE(fs::is_directory(local() + "/made here"));

    // Cancel creates nothing.
    handlers.steps = {cancel()};
    trigger(cmd::LocalCreateDirectory);
    // The two entries are mine.txt from SetUp and "made here"; a third would mean that the
    // cancelled prompt created something.
    EXPECT_EQ(std::distance(fs::directory_iterator(local()), fs::directory_iterator()), 2);
}

TEST_F(FileCommandsTest, CustomCommandIsSentAsTypedAndItsReplyLogged) {
    handlers.steps = {answer<CCustomCommandDialog>(
        [](CCustomCommandDialog& d) { d.edit()->setText("STAT report.txt"); })};
    trigger(cmd::CustomCommand);
    // Looks in this window's log for a line in the given direction that begins with the text;
    // rfind with position 0 compares the start only. No log for the key yet counts as not found,
    // so it can be polled.
    const auto logged = [&](bool sent, const std::string& start) {
        const auto* log = w->log().model().log(w->logKey());
        if (!log)
            return false;
        for (const LogEntry& e : *log) {
            if (e.sent == sent && e.text.rfind(start, 0) == 0)
                return true;
        }
        return false;
    };
    // 213 is FTP's reply code for a file's status. The reply is waited for first; the command was
    // sent before it, so its line can then be checked without waiting.
    EXPECT_TRUE(processEventsUntil([&] { return logged(false, "213"); }, kWaitMs));
    EXPECT_TRUE(logged(true, "STAT report.txt"));
}

TEST_F(FileCommandsTest, SearchOnTheWindowConnectionWritesResultsAndSaysWhere) {
    const std::string results = local() + "/found.txt";
    handlers.steps = {answer<CSearchDialog>([&](CSearchDialog& d) {
        EXPECT_EQ(d.directoryEdit()->text().toStdString(),
                  w->remoteView().state().currentDirectory);
        // The capitals are deliberate: the files are called report, so the search must ignore case
        // to find them.
        d.patternEdit()->setText("REPORT");
        d.resultEdit()->setText(QString::fromStdString(results));
        // Unticked, so that the search runs on the window's own connection and keeps the window
        // busy.
        d.detachedBox()->setChecked(false);
    })};
    trigger(cmd::RemoteSearch);
    EXPECT_TRUE(w->busy()) << "the search borrows the window's connection";
    QMessageBox* done = nullptr;
    ASSERT_TRUE(processEventsUntil(
        [&] {
            // The message box is a child of the remote view and is opened without blocking, so the
            // test can find it while the event loop runs.
            done = w->remoteView().findChild<QMessageBox*>();
            return done != nullptr;
        },
        kWaitMs));
    EXPECT_EQ(done->windowTitle(), "Search complete");
    EXPECT_EQ(done->text().toStdString(),
              "The requested search is complete, you can view results in " + results);
    // Closed before waiting, so that the window can settle without an open message.
    done->close();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    const std::string text = contentOf(results);
    // The spaces after the path belong to the expected text: they show that the name ends there
    // and the next column follows.
    EXPECT_NE(text.find("/pub/report.txt      "), std::string::npos) << text;
    EXPECT_NE(text.find("/pub/old/report-2019.txt      "), std::string::npos) << text;
    EXPECT_NE(text.find("*** Search for REPORT finished"), std::string::npos) << text;
}

TEST_F(FileCommandsTest, DetachedSearchLeavesTheWindowFree) {
    const std::string results = local() + "/detached.txt";
    handlers.steps = {answer<CSearchDialog>([&](CSearchDialog& d) {
        // The pattern is a regular expression. The doubled backslash reaches it as one, so it
        // matches names that begin with "c.", and c.txt is the one such file in /pub.
        d.patternEdit()->setText("^c\\.");
        d.resultEdit()->setText(QString::fromStdString(results));
        d.depthBox()->setValue(1);
    })};
    trigger(cmd::RemoteSearch);
    EXPECT_FALSE(w->busy()) << "a detached search has a connection of its own";
    ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    const std::string text = contentOf(results);
    EXPECT_NE(text.find("/pub/c.txt      "), std::string::npos) << text;
    EXPECT_EQ(text.find("report"), std::string::npos) << text;
    // Only the search on the window's connection reports its end in a message box; the detached
    // one leaves the user alone.
    EXPECT_EQ(w->remoteView().findChild<QMessageBox*>(), nullptr);

    // The local side's detached search makes a local connection from the
    // system profile.
    const std::string mine = local() + "/mine-found.txt";
    handlers.steps = {answer<CSearchDialog>([&](CSearchDialog& d) {
        d.patternEdit()->setText("mine");
        // The detached box keeps its preset here, as it is not touched.
        d.resultEdit()->setText(QString::fromStdString(mine));
    })};
    trigger(cmd::LocalSearch);
    ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_NE(contentOf(mine).find(local() + "/mine.txt      "), std::string::npos)
        << contentOf(mine);
}

TEST_F(FileCommandsTest, SearchResultsAreAListToOpenDownloadAndDeleteFrom) {
    handlers.steps = {answer<CSearchDialog>([&](CSearchDialog& d) {
        d.patternEdit()->setText("REPORT");
        // The detached box stays ticked, so the window's connection is free for the open, download
        // and delete commands below.
        d.resultEdit()->setText(QString::fromStdString(local() + "/found.txt"));
    })};
    trigger(cmd::RemoteSearch);
    SearchResultsPanel* found = w->searchResults();
    EXPECT_EQ(w->bottomTabs()->currentWidget(), found) << "the results come to the front";
    ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
    // The panel's heading can change after the operation is no longer counted, so it is waited for
    // separately.
    ASSERT_TRUE(processEventsUntil([&] { return found->heading()->text().startsWith("Searched"); },
                                   kWaitMs));
    // Name, folder, size and date, a row per match.
    std::vector<std::string> rows;
    for (int i = 0; i < found->list()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = found->list()->topLevelItem(i);
        // The folder column ends with a slash, so folder and name joined give the full path.
        rows.push_back((item->text(1) + item->text(0) + " " + item->text(2)).toStdString());
        EXPECT_FALSE(item->text(3).isEmpty());
    }
    // Matches come in the order the search meets them, which the test does not rely on.
    std::sort(rows.begin(), rows.end());
    // The sizes are those of the files SetUp wrote: "old report" with its newline is 11 bytes, and
    // "content of report.txt" with its newline is 22.
    EXPECT_EQ(rows,
              (std::vector<std::string>{pub + "/old/report-2019.txt 11", pub + "/report.txt 22"}));
    EXPECT_NE(found->heading()->text().indexOf("2 found"), -1)
        << found->heading()->text().toStdString();
    // Selects the rows with this name and drops the earlier selection, so that each command below
    // acts on what it names.
    const auto selectFound = [&](const std::string& name) {
        found->list()->clearSelection();
        for (int i = 0; i < found->list()->topLevelItemCount(); ++i) {
            if (found->list()->topLevelItem(i)->text(0).toStdString() == name)
                found->list()->topLevelItem(i)->setSelected(true);
        }
    };

    // Open folder: the remote list goes there with the file selected.
    selectFound("report-2019.txt");
    found->button(SearchResultsPanel::kOpenFolder)->click();
    // The folder change is an operation of its own; the current row can be read once it has ended.
    ASSERT_TRUE(processEventsUntil(
        [&] { return shows(w->remoteView(), "report-2019.txt") && settled(); }, kWaitMs));
    const QModelIndex current = w->remoteView().list()->currentIndex();
    EXPECT_EQ(w->remoteView().model().entry(current.row()).name, "report-2019.txt");

    // Download: every selected file, each from its own folder.
    found->list()->selectAll();
    // The button is found by its label, so the label is checked before it is used.
    ASSERT_EQ(found->copyLabel(), "&Download");
    found->button("&Download")->click();
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "report.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    // The two files come from different folders on the server and arrive side by side in the one
    // local directory.
    EXPECT_EQ(contentOf(local() + "/report.txt"), "content of report.txt\n");
    EXPECT_EQ(contentOf(local() + "/report-2019.txt"), "old report\n");

    // Delete: the selected one only, on the server.
    selectFound("report.txt");
    found->button(SearchResultsPanel::kDelete)->click();
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    EXPECT_FALSE(fs::exists(pub + "/report.txt"));
    EXPECT_TRUE(fs::exists(pub + "/old/report-2019.txt"));
}

TEST_F(FileCommandsTest, SynchronizeCopiesTheSelectionToTheOtherSide) {
    selectRows(w->localView(), {"mine.txt"});
    // The questioner is shared state returned by reference. It is replaced by one that says yes
    // and is put back right after the trigger, so that later tests are not affected.
    const auto savedQuestioner = CRecurrenceDialog::questioner();
    CRecurrenceDialog::questioner() = [](QWidget*, const QString&) { return true; };
    trigger(cmd::LocalSynchronize);
    CRecurrenceDialog::questioner() = savedQuestioner;
    // The plan shows first; Run carries it out.
    ASSERT_TRUE(
        processEventsUntil([&] { return w->localView().syncPlanBox() != nullptr; }, kWaitMs));
    // One file is selected and the server does not have it, so the plan holds a single copy.
    EXPECT_EQ(w->localView().syncPlanBox()->model().rowCount(), 1);
    w->localView().syncPlanBox()->runButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "mine.txt"); }, kWaitMs));
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(contentOf(pub + "/mine.txt"), "local\n");
}

TEST_F(FileCommandsTest, FileExistsAnswersReachTheWorker) {
    // The local files have the same names as the remote ones but other contents, so each copy has
    // to ask, and the contents tell what was done.
    writeText(local() + "/a.txt", "old a");
    writeText(local() + "/b.txt", "old b");
    // The files were written behind the view's back, so the listing is read again.
    w->localView().RefreshListing();
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->localView(), "b.txt"); }, kWaitMs));

    // Escape counts as Skip.
    selectRows(w->remoteView(), {"a.txt"});
    trigger(cmd::RemoteCopy);
    ASSERT_TRUE(
        processEventsUntil([&] { return w->localView().questionBox() != nullptr; }, kWaitMs));
    EXPECT_FALSE(w->localView().questionBox()->path.empty());
    // The operation waits for the answer, and the key press gives it. Skip lets the operation end
    // normally with the old file kept.
    QTest::keyClick(w->localView().questionBox(), Qt::Key_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }, kWaitMs));
    EXPECT_EQ(contentOf(local() + "/a.txt"), "old a");

    // Overwrite with Remember answers the second file without asking.
    selectRows(w->remoteView(), {"a.txt", "b.txt"});
    trigger(cmd::RemoteCopy);
    ASSERT_TRUE(
        processEventsUntil([&] { return w->localView().questionBox() != nullptr; }, kWaitMs));
    CFileExistsDialog* first = w->localView().questionBox();
    // Ticked before Overwrite, because that click ends the dialog and hands over the answer
    // together with the remember mark.
    first->rememberBox()->click();
    first->overwriteButton()->click();
    // If the second file asked again, the operation would wait for an answer and this wait would
    // run out.
    ASSERT_TRUE(processEventsUntil([&] { return operations.runningCount() == 0; }, kWaitMs));
    EXPECT_EQ(w->localView().questionBox(), nullptr) << "asked only once";
    EXPECT_EQ(contentOf(local() + "/a.txt"), "content of a.txt\n");
    EXPECT_EQ(contentOf(local() + "/b.txt"), "content of b.txt\n");
}

// Chmod on SFTP: the one protocol here whose test server lets a user change
// modes.
TEST(SftpFileCommandsTest, ChmodAppliesTheModeOfTheFirstDialogToAllRowsWhenAsked) {
    test::SshdServer sshd;
    ASSERT_TRUE(sshd.started()) << sshd.output();
    // HOME must be set, since a path cannot be made from a null pointer. The server's key is added
    // to the user's known hosts before the window connects, so the connection finds the host
    // already known.
    const fs::path ssh = fs::path(std::getenv("HOME")) / ".ssh";
    fs::create_directories(ssh);
    // Appends, so that the entries already there are kept.
    std::ofstream(ssh / "known_hosts", std::ios::app) << sshd.knownHostsLine();
    const std::string root = sshd.root;
    for (const char* name : {"one.sh", "two.sh", "three.sh"}) {
        writeText(root + "/" + name, "#!/bin/sh\n");
        // A fixed start mode makes both the value shown in the dialog and the final mode
        // independent of the umask.
        fs::permissions(root + "/" + name, fs::perms(0644));
    }

    WindowOperations operations;
    ScriptedHandlers handlers(operations);
    CMainFrame frame(Configuration::Instance(), handlers);
    frame.show();
    Configuration& store = Configuration::Instance();
    const std::string name = "chmod over sftp";
    Ref<ServerConfiguration> profile = store.CreateNewProfile();
    // The profile is stored under a name because the window is opened by that name and not through
    // quickConnect. The name is needed again at the end to delete it.
    profile->Set(keys::kName.name, name);
    profile->Set(keys::kConnectType.name, "3");
    profile->Set(keys::kServer.name, "127.0.0.1");
    profile->Set(keys::kPort.name, std::to_string(sshd.port));
    profile->Set(keys::kUser.name, sshd.user);
    profile->Set(keys::kKeyFile.name, sshd.clientKey);
    profile->Set(keys::kInitDir.name, root);
    ASSERT_TRUE(store.AddProfile(*profile));
    CChildFrame* w = frame.NewConnectionWindow(false, name);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(processEventsUntil([&] { return shows(w->remoteView(), "two.sh"); }, kWaitMs))
        << w->sideStatus(kRemoteSide);

    selectRows(w->remoteView(), {"one.sh", "three.sh", "two.sh"});
    // One step is enough: applyToAll makes the first dialog's mode count for the other rows. From
    // 0644, owner and group Execute add 0110 and clearing box 6, read for others, takes away 0004,
    // which gives 0750.
    handlers.steps = {answer<CChmodDialog>([](CChmodDialog& d) {
        EXPECT_EQ(d.mode, 0644u) << "the dialog starts from the listed mode";
        d.bitBox(2)->setChecked(true); // owner Execute
        d.bitBox(5)->setChecked(true); // group Execute
        d.bitBox(6)->setChecked(false);
        d.applyToAllBox()->setChecked(true);
    })};
    // The trigger helper belongs to the other fixture, so the states are updated by hand here for
    // the same reason.
    w->updateCommandStates();
    w->commandAction(cmd::Chmod)->trigger();
    EXPECT_EQ(handlers.titles.size(), 1u) << "one dialog for all rows";
    ASSERT_TRUE(
        processEventsUntil([&] { return operations.runningCount() == 0 && !w->busy(); }, kWaitMs));
    EXPECT_EQ(operations.lastEndedStatus(), "Finished OK");
    for (const char* file : {"one.sh", "two.sh", "three.sh"}) {
        // Read from the server's disk and masked, so only the permission and special bits are
        // compared.
        EXPECT_EQ(fs::status(root + "/" + file).permissions() & fs::perms::mask, fs::perms(0750))
            << file;
    }
    // Closing may only schedule the window's deletion. Sending the deferred deletes here completes
    // it before the profile it uses is removed from the store.
    frame.close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    (void)store.DeleteProfile(name);
}

} // namespace
} // namespace tarn::ui
