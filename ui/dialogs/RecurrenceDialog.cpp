/*
 * Edits one ScheduleRecord: what the operation does, when it first runs, how it recurs and when it
 * stops. The constructor builds the widgets, load() fills them from a snapshot of the record, and
 * setAllowedKinds() fills the operation combo and shows the fields that fit the kind. Files taken
 * off the list wait in removed_, and accept() writes them and the fields to the record under its
 * lock, after refusal() finds no fault in the input. Profiles are the exception: editProfile()
 * puts an edited one into the record at once. The numbers attached to combo items and radio
 * buttons are the record's own values, so their order matters.
 */
#include "ui/dialogs/RecurrenceDialog.h"

#include "config/Configuration.h"
#include "dates/Clock.h"
#include "operations/Schedule.h"
#include "ui/dialogs/ServerConfigDlg.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>

namespace tarn::ui {

namespace {

// Used only for display; the record's date text is made by formatDateText().
constexpr char kDateForm[] = "dd MMM yyyy";
// Display form of the start time, and also the form in which writePattern() stores it and
// readTime() reads it as a second try.
constexpr char kTimeForm[] = "HH:mm";
// Numbers typed into the pattern's edits.
constexpr int kMaxNumber = 9999;

struct KindItem {
    const char* text;
    OperationKind kind;
};
// The order of the operation combo.
constexpr KindItem kKindItems[] = {
    {"Copy", OperationKind::Copy},         {"Remove", OperationKind::Remove},
    {"Rename", OperationKind::Rename},     {"Search", OperationKind::Search},
    {"Synchronize", OperationKind::Synch},
};

// A search keeps its three texts as entries of the record's file map, under these fixed keys.
// load() and accept() must use the same ones.
constexpr std::uint32_t kSearchPatternKey = 0;
constexpr std::uint32_t kSearchDirectoryKey = 1;
constexpr std::uint32_t kSearchResultKey = 2;

// The validator limits typing only: the edit can still be left empty, and setText() from load() is
// not checked. 0 is allowed here as well, so refusal() has to reject it where at least 1 is
// needed.
QLineEdit* numberEdit(QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setValidator(new QIntValidator(0, kMaxNumber, edit));
    edit->setMaximumWidth(60);
    return edit;
}

// An edit read as a decimal number: empty or not a number gives 0.
std::uint32_t numberOf(const QLineEdit* edit) {
    // A number that does not fit, or one with a minus sign, also gives 0. Callers that need at
    // least 1 therefore catch bad and empty input with one test.
    bool ok = false;
    const uint value = edit->text().trimmed().toUInt(&ok);
    return ok ? value : 0;
}

QComboBox* combo(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
}

// First to Last carry 0 to 4, the numbers that load() selects by and writePattern() stores.
void fillOrdinals(QComboBox* box) {
    int data = 0;
    for (const char* text : {"First", "Second", "Third", "Fourth", "Last"})
        box->addItem(text, data++);
}

// Day kinds: "Day", "Weekday", "Weekend day", then Sunday to Saturday.
void fillDayKinds(QComboBox* box) {
    box->addItem("Day", 0);
    box->addItem("Weekday", 1);
    box->addItem("Weekend day", 2);
    // Sunday comes first here but is day 7 to Qt: i = 0 asks for dayName(7) and carries 3, i = 6
    // asks for dayName(6), Saturday, and carries 9.
    const QLocale locale;
    // Qt counts Monday 1 to Sunday 7.
    for (int i = 0; i < 7; ++i)
        box->addItem(locale.dayName(i == 0 ? 7 : i), 3 + i);
}

// The data is the month number itself, 1 for January, and not the item's position, which starts at
// 0.
void fillMonths(QComboBox* box) {
    const QLocale locale;
    for (int m = 1; m <= 12; ++m)
        box->addItem(locale.monthName(m), m);
}

// A value the box does not have selects the first item, so an odd stored number still shows
// something, and saving then replaces it with that item's value.
void selectData(QComboBox* box, int data) {
    const int i = box->findData(data);
    box->setCurrentIndex(i >= 0 ? i : 0);
}

// A box with no current item gives 0, since an invalid QVariant converts to 0.
std::uint32_t dataOf(const QComboBox* box) {
    return static_cast<std::uint32_t>(box->currentData().toInt());
}

QLabel* label(const char* text, QWidget* buddy, QWidget* parent) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    // With a buddy, the letter after "&" in the text moves the focus to that field; a null buddy
    // leaves a plain label.
    if (buddy)
        l->setBuddy(buddy);
    return l;
}

// Radio buttons that exclude each other, wherever the layout put them.
void exclusive(QWidget* owner, std::initializer_list<QRadioButton*> radios) {
    // Radio buttons exclude each other by themselves only under one parent, and row() gives each
    // line a parent of its own. The group restores the exclusion across lines and belongs to
    // owner.
    auto* group = new QButtonGroup(owner);
    for (QRadioButton* r : radios)
        group->addButton(r);
}

// Text that cannot be read as a date gives today, so the date edit has a usable value.
QDate readDate(const std::string& text) {
    COleDateTimeEx value = COleDateTimeEx::invalid();
    if (value.parse(text, COleDateTimeEx::kParseDateOnly) && value.isValid())
        return value.date();
    return QDate::currentDate();
}

// Tries the locale's way of writing a time first, then "HH:mm" as writePattern() stores it, and
// settles for midnight when neither can be read.
QTime readTime(const std::string& text) {
    COleDateTimeEx value = COleDateTimeEx::invalid();
    if (value.parseWithLocale(QString::fromStdString(text), COleDateTimeEx::kParseTimeOnly) &&
        value.isValid())
        return value.time();
    const QTime plain = QTime::fromString(QString::fromStdString(text), kTimeForm);
    return plain.isValid() ? plain : QTime(0, 0);
}

// A row of widgets laid out left to right.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> widgets) {
    auto* w = new QWidget(parent);
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* item : widgets) {
        // Gives labels created without a parent an owner, and moves fields that were created on
        // the page into this row.
        item->setParent(w);
        layout->addWidget(item);
    }
    layout->addStretch(1);
    return w;
}

// The first run of a pattern, invalid when it has none. A start date in the
// past would make every occurrence since then due, one catch-up run per
// periodic check: the first run is then the first occurrence from today on.
COleDateTimeEx firstRun(CFPSRecurringDates& pattern, std::uint32_t runCount) {
    // An invalid date stands for no previous run, so NextRun() answers with the pattern's own
    // first occurrence and writes it into the same variable.
    COleDateTimeEx next = COleDateTimeEx::invalid();
    if (!pattern.NextRun(next, runCount, false))
        return COleDateTimeEx::invalid();
    const QDate today = clockNow().date();
    if (next.date() >= today)
        return next;
    // Starts from yesterday so that an occurrence today still counts. For a daily pattern begun on
    // 1 March and saved on 10 March, the first answer lies in the past and this second one takes
    // its place.
    COleDateTimeEx fromToday(today.addDays(-1));
    if (!pattern.NextRun(fromToday, runCount, false))
        return COleDateTimeEx::invalid();
    return fromToday;
}

} // namespace

// Returns a reference to one shared function, which a caller may replace. No is the default
// button, so pressing Enter does not confirm.
std::function<bool(QWidget*, const QString&)>& CRecurrenceDialog::questioner() {
    static std::function<bool(QWidget*, const QString&)> ask = [](QWidget* parent,
                                                                  const QString& text) {
        return QMessageBox::warning(parent, "Tarn FTP", text, QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No) == QMessageBox::Yes;
    };
    return ask;
}

// One function for all dialogs of this class; accept() shows the text of refusal() through it.
std::function<void(QWidget*, const QString&)>& CRecurrenceDialog::warner() {
    static std::function<void(QWidget*, const QString&)> warn = [](QWidget* parent,
                                                                   const QString& text) {
        QMessageBox::warning(parent, "Tarn FTP", text);
    };
    return warn;
}

// Takes a profile as text and gives back the edited text, or nullopt after Cancel, so that an
// unchanged result and a cancelled one can be told apart.
CRecurrenceDialog::ProfileEditor& CRecurrenceDialog::profileEditor() {
    static ProfileEditor edit = [](QWidget* parent, Configuration& store,
                                   const std::string& text) -> std::optional<std::string> {
        // A separate profile is parsed from the text, so the dialog never touches the schedule's
        // own copy. InMemory makes OK succeed without writing to the store.
        auto profile = makeRef<ServerConfiguration>();
        profile->Parse(text);
        CServerConfigDlg dialog(store, profile, CServerConfigDlg::Storing::InMemory, parent);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.profile()->Serialize();
    };
    return edit;
}

// record must not be null, as load() reads it at once. store may be null; the two profile buttons
// then do nothing.
CRecurrenceDialog::CRecurrenceDialog(Ref<ScheduleRecord> record, Configuration* store,
                                     QWidget* parent)
    : QDialog(parent), record_(std::move(record)), store_(store) {
    setWindowTitle(kCaption);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(buildTop());
    auto* middle = new QHBoxLayout;
    middle->addWidget(buildOperationGroup(), 1);
    auto* right = new QVBoxLayout;
    right->addWidget(buildPattern());
    right->addWidget(buildRange());
    right->addStretch(1);
    middle->addLayout(right, 1);
    layout->addLayout(middle);

    auto* commands = new QFormLayout;
    successCommand = new QLineEdit(this);
    failureCommand = new QLineEdit(this);
    commands->addRow(
        label("If finished OK, e&xecute the following system command:", successCommand, this),
        successCommand);
    commands->addRow(
        label("If fa&iled, execute the following system command:", failureCommand, this),
        failureCommand);
    layout->addLayout(commands);

    auto* buttons = new QDialogButtonBox(this);
    scheduleButton = buttons->addButton("&Schedule", QDialogButtonBox::AcceptRole);
    scheduleButton->setDefault(true);
    buttons->addButton("&Cancel", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &CRecurrenceDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CRecurrenceDialog::reject);
    layout->addWidget(buttons);

    // Comes after all the build functions, since it writes to widgets from each of them. The
    // operation combo is still empty at this point and is filled by the next call.
    load();
    // Offers only the record's own kind until the caller passes a wider choice.
    setAllowedKinds({record_->snapshot().kind});
}

CRecurrenceDialog::~CRecurrenceDialog() = default;

QWidget* CRecurrenceDialog::buildTop() {
    auto* box = new QWidget(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    name = new QLineEdit(box);
    grid->addWidget(label("Schedule &name:", name, box), 0, 0);
    grid->addWidget(name, 0, 1, 1, 3);

    operation = combo(box);
    grid->addWidget(label("O&peration", operation, box), 1, 0);
    sourceButton = new QPushButton("&Source", box);
    destinationButton = new QPushButton("&Destination", box);
    grid->addWidget(row(box, {operation, new QLabel("is scheduled to be performed on:"),
                              sourceButton, new QLabel("==>"), destinationButton}),
                    1, 1, 1, 3);

    startDate = new QDateEdit(box);
    startDate->setCalendarPopup(true);
    startDate->setDisplayFormat(kDateForm);
    startTime = new QTimeEdit(box);
    startTime->setDisplayFormat(kTimeForm);
    recurrenceMode = combo(box);
    recurrenceMode->addItem("Manual", static_cast<int>(RecurrenceMode::Manual));
    recurrenceMode->addItem("Recurring", static_cast<int>(RecurrenceMode::Recurring));
    grid->addWidget(label("Starts &on:", startDate, box), 2, 0);
    grid->addWidget(
        row(box, {startDate, label("at", startTime, box), startTime,
                  label("with rec&urrence pattern as", recurrenceMode, box), recurrenceMode}),
        2, 1, 1, 3);
    grid->setColumnStretch(1, 1);

    // showKindGroup() uses widgets that buildOperationGroup() creates later. That works because
    // the combo stays empty, and so emits nothing, until setAllowedKinds() runs.
    connect(operation, &QComboBox::currentIndexChanged, this, [this] { showKindGroup(); });
    // One method serves both sides: true edits the source profile, false the destination profile.
    connect(sourceButton, &QPushButton::clicked, this, [this] { editProfile(true); });
    connect(destinationButton, &QPushButton::clicked, this, [this] { editProfile(false); });
    return box;
}

// Builds the search fields and the file fields side by side, whatever the kind is; showKindGroup()
// then hides one of the two sets. The pointers are therefore valid for every kind, and load() and
// accept() need no null checks.
QWidget* CRecurrenceDialog::buildOperationGroup() {
    auto* box = new QGroupBox("Operation details", this);
    auto* layout = new QVBoxLayout(box);

    searchGroup = new QWidget(box);
    auto* search = new QFormLayout(searchGroup);
    search->setContentsMargins(0, 0, 0, 0);
    search->setRowWrapPolicy(QFormLayout::WrapAllRows);
    searchPattern = new QLineEdit(searchGroup);
    searchDirectory = new QLineEdit(searchGroup);
    searchResultFile = new QLineEdit(searchGroup);
    searchBrowse = new QPushButton("...", searchGroup);
    searchBrowse->setToolTip("Choose the file to store the results in");
    searchDepth = new QSpinBox(searchGroup);
    searchDepth->setRange(0, kMaxSearchDepth);
    search->addRow(
        label("File name to search for (re&gular expression):", searchPattern, searchGroup),
        searchPattern);
    search->addRow(label("Sta&rt directory:", searchDirectory, searchGroup), searchDirectory);
    auto* resultRow = new QHBoxLayout;
    resultRow->addWidget(searchResultFile, 1);
    resultRow->addWidget(searchBrowse);
    search->addRow(
        label("&File to store the results of the search:", searchResultFile, searchGroup),
        resultRow);
    search->addRow(label("Maximum s&earch depth (0 - unlimited, 1 - start directory only):",
                         searchDepth, searchGroup),
                   searchDepth);
    connect(searchBrowse, &QPushButton::clicked, this, [this] { browseResultFile(); });
    layout->addWidget(searchGroup);

    filesGroup = new QWidget(box);
    auto* filesLayout = new QGridLayout(filesGroup);
    filesLayout->setContentsMargins(0, 0, 0, 0);
    files = new QListWidget(filesGroup);
    // Several rows can be selected, and removeSelected() takes them all in one go.
    files->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* intro = label("The following &files are involved in this operation. You can remove "
                        "files from this list by clicking on Remove button.",
                        files, filesGroup);
    intro->setWordWrap(true);
    filesLayout->addWidget(intro, 0, 0, 1, 2);
    filesLayout->addWidget(files, 1, 0, 3, 1);
    removeButton = new QPushButton("&Remove", filesGroup);
    restoreButton = new QPushButton("R&estore", filesGroup);
    filesLayout->addWidget(removeButton, 1, 1);
    filesLayout->addWidget(restoreButton, 2, 1, Qt::AlignTop);
    connect(removeButton, &QPushButton::clicked, this, [this] { removeSelected(); });
    connect(restoreButton, &QPushButton::clicked, this, [this] { restoreRemoved(); });

    auto* form = new QFormLayout;
    sourceDirectory = new QLineEdit(filesGroup);
    // The directories are shown for information; accept() does not write them back.
    sourceDirectory->setReadOnly(true);
    destinationDirectory = new QLineEdit(filesGroup);
    destinationDirectory->setReadOnly(true);
    // Kept as a member, like toleranceLabel below, so that the label can be hidden together with
    // its field.
    destinationDirectoryLabel = label("Dest dir:", destinationDirectory, filesGroup);
    tolerance = new QSpinBox(filesGroup);
    tolerance->setRange(0, kMaxTolerance);
    toleranceLabel =
        label("Time difference tolerance for synchroni&zation(min):", tolerance, filesGroup);
    form->addRow(label("Source dir:", sourceDirectory, filesGroup), sourceDirectory);
    form->addRow(destinationDirectoryLabel, destinationDirectory);
    form->addRow(toleranceLabel, tolerance);
    useDefaultAction = new QCheckBox("Set &default action", filesGroup);
    defaultAction = combo(filesGroup);
    // The items carry the record's action codes, which accept() stores unchanged from
    // currentData().
    defaultAction->addItem("Skip", kActionSkip);
    defaultAction->addItem("Append", kActionAppend);
    defaultAction->addItem("Overwrite", kActionOverwrite);
    form->addRow(useDefaultAction, defaultAction);
    filesLayout->addLayout(form, 4, 0, 1, 2);
    // Reacts to changes only; load() sets the first state itself.
    connect(useDefaultAction, &QCheckBox::toggled, defaultAction, &QWidget::setEnabled);
    layout->addWidget(filesGroup);
    return box;
}

QWidget* CRecurrenceDialog::buildPattern() {
    auto* box = new QGroupBox("Recurrence pattern", this);
    auto* layout = new QHBoxLayout(box);
    auto* types = new QVBoxLayout;
    daily = new QRadioButton("Dai&ly", box);
    weekly = new QRadioButton("&Weekly", box);
    monthly = new QRadioButton("&Monthly", box);
    yearly = new QRadioButton("&Yearly", box);
    patternTypes_ = new QButtonGroup(box);
    // The ids 0 to 3 do three jobs: they are the page index in patternPages, the value cast to
    // PatternType when saving, and the number load() looks a button up by. The pages below must be
    // added in this same order.
    int id = 0;
    for (QRadioButton* r : {daily, weekly, monthly, yearly}) {
        patternTypes_->addButton(r, id++);
        types->addWidget(r);
    }
    types->addStretch(1);
    layout->addLayout(types);
    patternPages = new QStackedWidget(box);
    layout->addWidget(patternPages, 1);
    // idClicked comes from a click by the user and not from setChecked(), so load() has to switch
    // the page itself.
    connect(patternTypes_, &QButtonGroup::idClicked, this,
            [this](int type) { showPatternType(type); });

    // Typing or choosing in a variant's fields selects its radio button.
    auto selects = [this](QRadioButton* radio, std::initializer_list<QWidget*> fields) {
        // textEdited and activated are emitted for the user's actions only. With textChanged or
        // currentIndexChanged, load() would flip the radio buttons while it fills the fields.
        for (QWidget* f : fields) {
            if (auto* edit = qobject_cast<QLineEdit*>(f))
                connect(edit, &QLineEdit::textEdited, radio, [radio] { radio->setChecked(true); });
            else if (auto* c = qobject_cast<QComboBox*>(f))
                connect(c, &QComboBox::activated, radio, [radio] { radio->setChecked(true); });
        }
    };

    // Daily.
    auto* dailyPage = new QWidget(patternPages);
    auto* dailyLayout = new QVBoxLayout(dailyPage);
    dailyEvery = new QRadioButton("E&very", dailyPage);
    dailyInterval = numberEdit(dailyPage);
    dailyWeekday = new QRadioButton("Every wee&kday", dailyPage);
    dailyLayout->addWidget(row(dailyPage, {dailyEvery, dailyInterval, new QLabel("day(s)")}));
    dailyLayout->addWidget(dailyWeekday);
    dailyLayout->addStretch(1);
    selects(dailyEvery, {dailyInterval});
    patternPages->addWidget(dailyPage);

    // Weekly.
    auto* weeklyPage = new QWidget(patternPages);
    auto* weeklyLayout = new QVBoxLayout(weeklyPage);
    weeklyInterval = numberEdit(weeklyPage);
    weeklyLayout->addWidget(row(weeklyPage, {label("Recur e&very", weeklyInterval, weeklyPage),
                                             weeklyInterval, new QLabel("week(s) on:")}));
    auto* days = new QGridLayout;
    const QLocale locale;
    // Box i stands for weekday flag i + 1, so Sunday is box 0 and flag 1. Four go in a row:
    // Thursday, i = 4, starts the second one.
    for (int i = 0; i < 7; ++i) {
        auto* check = new QCheckBox(locale.dayName(i == 0 ? 7 : i), weeklyPage);
        weekdays.push_back(check);
        days->addWidget(check, i / 4, i % 4);
    }
    weeklyLayout->addLayout(days);
    weeklyLayout->addStretch(1);
    patternPages->addWidget(weeklyPage);

    // Monthly.
    auto* monthlyPage = new QWidget(patternPages);
    auto* monthlyLayout = new QVBoxLayout(monthlyPage);
    monthlyDayForm = new QRadioButton("Day", monthlyPage);
    monthlyDay = numberEdit(monthlyPage);
    monthlyDayInterval = numberEdit(monthlyPage);
    monthlyLayout->addWidget(row(monthlyPage, {monthlyDayForm, monthlyDay, new QLabel("of every"),
                                               monthlyDayInterval, new QLabel("month(s)")}));
    monthlyOrdinalForm = new QRadioButton("T&he", monthlyPage);
    monthlyOrdinal = combo(monthlyPage);
    monthlyDayKind = combo(monthlyPage);
    monthlyOrdinalInterval = numberEdit(monthlyPage);
    monthlyLayout->addWidget(
        row(monthlyPage, {monthlyOrdinalForm, monthlyOrdinal, monthlyDayKind,
                          new QLabel("of every"), monthlyOrdinalInterval, new QLabel("month(s)")}));
    // The third monthly form is an ordinal day shifted by a number of days, for example the First
    // Sunday plus 2 days. Its sign and day count stand on a second, indented row.
    monthlyOffsetForm = new QRadioButton("The", monthlyPage);
    offsetOrdinal = combo(monthlyPage);
    offsetDayKind = combo(monthlyPage);
    offsetInterval = numberEdit(monthlyPage);
    offsetSign = combo(monthlyPage);
    offsetDays = combo(monthlyPage);
    monthlyLayout->addWidget(
        row(monthlyPage, {monthlyOffsetForm, offsetOrdinal, offsetDayKind, new QLabel("of every"),
                          offsetInterval, new QLabel("month(s)")}));
    auto* offsetRow = row(monthlyPage, {offsetSign, offsetDays});
    offsetRow->layout()->setContentsMargins(24, 0, 0, 0);
    monthlyLayout->addWidget(offsetRow);
    monthlyLayout->addStretch(1);
    selects(monthlyDayForm, {monthlyDay, monthlyDayInterval});
    selects(monthlyOrdinalForm, {monthlyOrdinal, monthlyDayKind, monthlyOrdinalInterval});
    selects(monthlyOffsetForm,
            {offsetOrdinal, offsetDayKind, offsetInterval, offsetSign, offsetDays});
    patternPages->addWidget(monthlyPage);

    // Yearly.
    auto* yearlyPage = new QWidget(patternPages);
    auto* yearlyLayout = new QVBoxLayout(yearlyPage);
    yearlyDateForm = new QRadioButton("E&very", yearlyPage);
    yearlyMonth = combo(yearlyPage);
    yearlyDay = numberEdit(yearlyPage);
    yearlyLayout->addWidget(row(yearlyPage, {yearlyDateForm, yearlyMonth, yearlyDay}));
    yearlyOrdinalForm = new QRadioButton("T&he", yearlyPage);
    yearlyOrdinal = combo(yearlyPage);
    yearlyDayKind = combo(yearlyPage);
    yearlyOrdinalMonth = combo(yearlyPage);
    yearlyLayout->addWidget(row(yearlyPage, {yearlyOrdinalForm, yearlyOrdinal, yearlyDayKind,
                                             new QLabel("of"), yearlyOrdinalMonth}));
    yearlyLayout->addStretch(1);
    selects(yearlyDateForm, {yearlyMonth, yearlyDay});
    selects(yearlyOrdinalForm, {yearlyOrdinal, yearlyDayKind, yearlyOrdinalMonth});
    patternPages->addWidget(yearlyPage);

    // One group for each page: a choice on the monthly page leaves the daily and yearly ones
    // alone, so every page keeps its variant while another is showing.
    exclusive(box, {dailyEvery, dailyWeekday});
    exclusive(box, {monthlyDayForm, monthlyOrdinalForm, monthlyOffsetForm});
    exclusive(box, {yearlyDateForm, yearlyOrdinalForm});
    for (QComboBox* c : {monthlyOrdinal, offsetOrdinal, yearlyOrdinal})
        fillOrdinals(c);
    for (QComboBox* c : {monthlyDayKind, offsetDayKind, yearlyDayKind})
        fillDayKinds(c);
    for (QComboBox* c : {yearlyMonth, yearlyOrdinalMonth})
        fillMonths(c);
    // 0 and 1 are the sign values handed to setOffsetSign().
    offsetSign->addItem("plus", 0);
    offsetSign->addItem("minus", 1);
    // Starts at 1, so a stored offset of 0 finds no item and shows as "1 days".
    for (int d = 1; d <= 31; ++d)
        offsetDays->addItem(QString::number(d) + " days", d);
    return box;
}

QWidget* CRecurrenceDialog::buildRange() {
    auto* box = new QGroupBox("Range of recurrence", this);
    auto* layout = new QVBoxLayout(box);
    noEnd = new QRadioButton("No end da&te", box);
    endsAfter = new QRadioButton("Ends &after", box);
    occurrences = numberEdit(box);
    endsBy = new QRadioButton("Ends &by:", box);
    endDate = new QDateEdit(box);
    endDate->setCalendarPopup(true);
    endDate->setDisplayFormat(kDateForm);
    // Needed because two of the three buttons sit inside row() widgets and the first one directly
    // in the box.
    exclusive(box, {noEnd, endsAfter, endsBy});
    layout->addWidget(noEnd);
    layout->addWidget(row(box, {endsAfter, occurrences, new QLabel("occurences")}));
    layout->addWidget(row(box, {endsBy, endDate}));
    connect(occurrences, &QLineEdit::textEdited, endsAfter,
            [this] { endsAfter->setChecked(true); });
    // Unlike textEdited above, this signal also comes when code sets the date, so setting endDate
    // without blocking it would choose "Ends by:".
    connect(endDate, &QDateEdit::userDateChanged, endsBy, [this] { endsBy->setChecked(true); });
    return box;
}

void CRecurrenceDialog::load() {
    // Works on a copy, so the record need not stay locked while the widgets are filled. p refers
    // into that copy and is valid to the end of the method.
    const StoredSchedule data = record_->snapshot();
    const CFPSRecurringDates& p = data.recurrence;
    name->setText(QString::fromStdString(data.name));
    selectData(recurrenceMode, static_cast<int>(data.recurrenceMode));
    startDate->setDate(readDate(p.startDateText()));
    startTime->setTime(readTime(p.startTimeText()));

    if (data.kind == OperationKind::Search) {
        // A key the record does not have gives an empty field, as in a search that was never
        // filled in.
        auto text = [&](std::uint32_t key) {
            const auto it = data.files.find(key);
            return it == data.files.end() ? QString() : QString::fromStdString(it->second.name);
        };
        searchPattern->setText(text(kSearchPatternKey));
        searchDirectory->setText(text(kSearchDirectoryKey));
        searchResultFile->setText(text(kSearchResultKey));
        searchDepth->setValue(std::clamp(data.searchDepth, 0, kMaxSearchDepth));
    } else {
        for (const auto& [key, entry] : data.files) {
            auto* item = new QListWidgetItem(QString::fromStdString(entry.name), files);
            // The row carries its key in the file map, because its position no longer matches once
            // other rows are removed.
            item->setData(Qt::UserRole, key);
        }
    }
    sourceDirectory->setText(QString::fromStdString(data.sourceDirectory));
    destinationDirectory->setText(QString::fromStdString(data.destinationDirectory));
    tolerance->setValue(std::clamp(data.syncTolerance, 0, kMaxTolerance));
    useDefaultAction->setChecked(data.useDefaultAction);
    // Set directly, since setChecked(false) on a box that is already unchecked emits no toggled
    // signal and the combo would stay enabled.
    defaultAction->setEnabled(data.useDefaultAction);
    // 61222 (no reply) and anything unknown show as "Skip".
    selectData(defaultAction, data.defaultAction == kActionAppend      ? kActionAppend
                              : data.defaultAction == kActionOverwrite ? kActionOverwrite
                                                                       : kActionSkip);
    successCommand->setText(QString::fromStdString(data.successCommand));
    failureCommand->setText(QString::fromStdString(data.failureCommand));

    // Pattern.
    dailyEvery->setChecked(p.dailyVariant() == CFPSRecurringDates::DailyVariant::EveryNDays);
    dailyWeekday->setChecked(p.dailyVariant() == CFPSRecurringDates::DailyVariant::EveryWeekday);
    dailyInterval->setText(QString::number(p.dailyInterval()));
    weeklyInterval->setText(QString::number(p.weeklyInterval()));
    for (int i = 0; i < 7; ++i)
        weekdays[static_cast<std::size_t>(i)]->setChecked(p.weekdayFlag(i + 1));
    using MV = CFPSRecurringDates::MonthlyVariant;
    monthlyDayForm->setChecked(p.monthlyVariant() == MV::DayOfMonth);
    monthlyOrdinalForm->setChecked(p.monthlyVariant() == MV::Ordinal);
    monthlyOffsetForm->setChecked(p.monthlyVariant() == MV::OrdinalWithOffset);
    monthlyDay->setText(QString::number(p.monthlyDay()));
    monthlyDayInterval->setText(QString::number(p.monthlyDayInterval()));
    selectData(monthlyOrdinal, static_cast<int>(p.monthlyOrdinal()));
    selectData(monthlyDayKind, static_cast<int>(p.monthlyDayKind()));
    monthlyOrdinalInterval->setText(QString::number(p.monthlyOrdinalInterval()));
    selectData(offsetOrdinal, static_cast<int>(p.offsetOrdinal()));
    selectData(offsetDayKind, static_cast<int>(p.offsetDayKind()));
    offsetInterval->setText(QString::number(p.offsetInterval()));
    selectData(offsetSign, static_cast<int>(p.offsetSign()));
    selectData(offsetDays, static_cast<int>(p.offsetDays()));
    using YV = CFPSRecurringDates::YearlyVariant;
    yearlyDateForm->setChecked(p.yearlyVariant() == YV::Date);
    yearlyOrdinalForm->setChecked(p.yearlyVariant() == YV::Ordinal);
    selectData(yearlyMonth, static_cast<int>(p.yearlyMonth()));
    yearlyDay->setText(QString::number(p.yearlyDay()));
    selectData(yearlyOrdinal, static_cast<int>(p.yearlyOrdinal()));
    selectData(yearlyDayKind, static_cast<int>(p.yearlyDayKind()));
    selectData(yearlyOrdinalMonth, static_cast<int>(p.yearlyOrdinalMonth()));

    using EC = CFPSRecurringDates::EndCondition;
    noEnd->setChecked(p.endCondition() == EC::NoEndDate);
    endsAfter->setChecked(p.endCondition() == EC::EndsAfter);
    endsBy->setChecked(p.endCondition() == EC::EndsBy);
    occurrences->setText(QString::number(p.occurrenceLimit()));
    // The end date is tried in the locale's form first, then by readDate(), which falls back to
    // today.
    COleDateTimeEx end = COleDateTimeEx::invalid();
    // Loading the date is not the user choosing "Ends by:".
    const QSignalBlocker quiet(endDate);
    endDate->setDate(
        end.parseWithLocale(QString::fromStdString(p.endDateText()), COleDateTimeEx::kParseDateOnly)
            ? end.date()
            : readDate(p.endDateText()));

    // button() returns null for an id it does not know, so a stored type outside 0 to 3 is brought
    // into range before the pointer is used.
    const int type = std::clamp(static_cast<int>(p.patternType()), 0, 3);
    // Together with the clamp this ensures one type is always checked, which writePattern() relies
    // on when it casts checkedId().
    patternTypes_->button(type)->setChecked(true);
    showPatternType(type);
}

// Offers the kinds in the order of kKindItems, not in the order they are passed, and always
// includes the record's own kind. It can be called again, as the combo is emptied first.
void CRecurrenceDialog::setAllowedKinds(const std::vector<OperationKind>& kinds) {
    const OperationKind kind = record_->snapshot().kind;
    operation->clear();
    for (const KindItem& item : kKindItems) {
        if (std::find(kinds.begin(), kinds.end(), item.kind) != kinds.end())
            operation->addItem(item.text, static_cast<int>(item.kind));
    }
    // A kind the combo does not list (Chmod) still shows as itself.
    if (operation->findData(static_cast<int>(kind)) < 0)
        operation->addItem(kindName(kind), static_cast<int>(kind));
    selectData(operation, static_cast<int>(kind));
    // Only a record without an id yet may change its kind. accept() follows the same rule when it
    // picks the kind to store.
    operation->setEnabled(record_->id() == 0);
    // Called directly because selectData() emits nothing when the right item is already current.
    showKindGroup();
}

OperationKind CRecurrenceDialog::selectedKind() const {
    return operationKindOf(operation->currentData().toInt());
}

// Copy shows the destination directory and the default action, Synch the destination and the
// tolerance, Remove and Rename only the source directory, and Search its own group. Hidden fields
// keep their values.
void CRecurrenceDialog::showKindGroup() {
    const OperationKind kind = selectedKind();
    const bool search = kind == OperationKind::Search;
    searchGroup->setVisible(search);
    filesGroup->setVisible(!search);
    const bool noDestination = kind == OperationKind::Remove || kind == OperationKind::Rename;
    destinationDirectoryLabel->setVisible(!noDestination);
    destinationDirectory->setVisible(!noDestination);
    const bool synch = kind == OperationKind::Synch;
    toleranceLabel->setVisible(synch);
    tolerance->setVisible(synch);
    const bool copy = kind == OperationKind::Copy;
    useDefaultAction->setVisible(copy);
    defaultAction->setVisible(copy);
}

void CRecurrenceDialog::showPatternType(int type) {
    patternPages->setCurrentIndex(type);
}

// Takes rows off the list but leaves the record as it is: the entries wait in removed_ for
// restoreRemoved() or accept(), so Cancel loses nothing.
void CRecurrenceDialog::removeSelected() {
    // selectedItems() returns a list of its own, so deleting items in the loop does not disturb
    // it.
    for (QListWidgetItem* item : files->selectedItems()) {
        const auto key = item->data(Qt::UserRole).toUInt();
        FileDetails entry;
        {
            LockGuard lock(*record_);
            const auto it = record_->data.files.find(key);
            if (it != record_->data.files.end())
                entry = it->second;
        }
        removed_[key] = entry;
        // Deleting the item also takes it out of the list widget.
        delete item;
    }
}

void CRecurrenceDialog::restoreRemoved() {
    for (const auto& [key, entry] : removed_) {
        // Back in key order, where the record has it.
        int at = 0;
        // Stops at the first row with a key that is not smaller. With rows 1 and 4 showing, key 3
        // passes one row and lands between them.
        while (at < files->count() && files->item(at)->data(Qt::UserRole).toUInt() < key)
            ++at;
        auto* item = new QListWidgetItem(QString::fromStdString(entry.name));
        item->setData(Qt::UserRole, key);
        files->insertItem(at, item);
    }
    // Without this, accept() would still erase the files that were just put back.
    removed_.clear();
}

void CRecurrenceDialog::editProfile(bool source) {
    if (!store_)
        return;
    const StoredSchedule data = record_->snapshot();
    const std::string& text = source ? data.sourceProfile : data.destinationProfile;
    // Parsed only to read the name; the editor gets the original text.
    auto profile = makeRef<ServerConfiguration>();
    profile->Parse(text);
    // The system profile (the local side) has nothing to edit here.
    if (equalsIgnoreCase(profile->Get("name", "system"), "system"))
        return;
    // Runs with the record unlocked, since the editor may stay open for as long as the user likes.
    const std::optional<std::string> edited = profileEditor()(this, *store_, text);
    if (!edited)
        return;
    // Takes effect immediately, without waiting for accept(). The lock covers just the assignment.
    LockGuard lock(*record_);
    (source ? record_->data.sourceProfile : record_->data.destinationProfile) = *edited;
}

void CRecurrenceDialog::browseResultFile() {
    const QString file =
        QFileDialog::getSaveFileName(this, "File to store the results of the search",
                                     searchResultFile->text(), "Text files (*.txt);;All files (*)");
    // An empty name means the file dialog was cancelled, and the text typed before stays.
    if (!file.isEmpty())
        searchResultFile->setText(file);
}

// Returns the first problem in words, or an empty string when the input can be saved. Only the
// chosen pattern type and its chosen variant are tested, so a blank field on another page does not
// stop the user.
QString CRecurrenceDialog::refusal() const {
    auto atLeastOne = [](const QLineEdit* edit) { return numberOf(edit) >= 1; };
    // An empty edit reads as 0 and fails the lower bound, and 32 fails the upper one.
    auto dayOfMonth = [](const QLineEdit* edit) {
        return numberOf(edit) >= 1 && numberOf(edit) <= 31;
    };
    if (daily->isChecked() && dailyEvery->isChecked() && !atLeastOne(dailyInterval))
        return "Enter a number of days of at least 1.";
    if (weekly->isChecked()) {
        if (!atLeastOne(weeklyInterval))
            return "Enter a number of weeks of at least 1.";
        if (std::none_of(weekdays.begin(), weekdays.end(),
                         [](const QCheckBox* c) { return c->isChecked(); }))
            return "Tick at least one day of the week.";
    }
    if (monthly->isChecked()) {
        if (monthlyDayForm->isChecked() && !dayOfMonth(monthlyDay))
            return "Enter a day of the month from 1 to 31.";
        // Each monthly form has its own month count, and the one beside the checked button is
        // tested. With the ordinal form chosen, an empty count in the Day line does not matter.
        const QLineEdit* months = monthlyDayForm->isChecked()       ? monthlyDayInterval
                                  : monthlyOrdinalForm->isChecked() ? monthlyOrdinalInterval
                                                                    : offsetInterval;
        if (!atLeastOne(months))
            return "Enter a number of months of at least 1.";
    }
    if (yearly->isChecked() && yearlyDateForm->isChecked() && !dayOfMonth(yearlyDay))
        return "Enter a day of the month from 1 to 31.";
    if (endsAfter->isChecked() && !atLeastOne(occurrences))
        return "Enter a number of occurences of at least 1.";
    if (selectedKind() == OperationKind::Search && searchPattern->text().isEmpty())
        return "Enter the file name to search for.";
    return {};
}

// Writes the fields of every page, whichever type is chosen, so the settings of the other types
// are still there when the schedule is opened again. A blank field on an unused page is stored as
// 0.
void CRecurrenceDialog::writePattern(CFPSRecurringDates& p) const {
    p.setStartTimeText(startTime->time().toString(kTimeForm).toStdString());
    p.setStartDateText(formatDateText(startDate->date()).toStdString());
    p.setEndDateText(formatDateText(endDate->date()).toStdString());
    // Relies on the button ids 0 to 3 following the order of PatternType.
    p.setPatternType(static_cast<CFPSRecurringDates::PatternType>(patternTypes_->checkedId()));
    using EC = CFPSRecurringDates::EndCondition;
    p.setEndCondition(endsAfter->isChecked() ? EC::EndsAfter
                      : endsBy->isChecked()  ? EC::EndsBy
                                             : EC::NoEndDate);
    p.setOccurrenceLimit(numberOf(occurrences));
    p.setDailyVariant(dailyWeekday->isChecked() ? CFPSRecurringDates::DailyVariant::EveryWeekday
                                                : CFPSRecurringDates::DailyVariant::EveryNDays);
    p.setDailyInterval(numberOf(dailyInterval));
    p.setWeeklyInterval(numberOf(weeklyInterval));
    // The same pairing as in load(): box i belongs to flag i + 1.
    for (int i = 0; i < 7; ++i)
        p.setWeekdayFlag(i + 1, weekdays[static_cast<std::size_t>(i)]->isChecked());
    using MV = CFPSRecurringDates::MonthlyVariant;
    p.setMonthlyVariant(monthlyOffsetForm->isChecked()    ? MV::OrdinalWithOffset
                        : monthlyOrdinalForm->isChecked() ? MV::Ordinal
                                                          : MV::DayOfMonth);
    p.setMonthlyDay(numberOf(monthlyDay));
    p.setMonthlyDayInterval(numberOf(monthlyDayInterval));
    p.setMonthlyOrdinal(dataOf(monthlyOrdinal));
    p.setMonthlyDayKind(dataOf(monthlyDayKind));
    p.setMonthlyOrdinalInterval(numberOf(monthlyOrdinalInterval));
    p.setOffsetOrdinal(dataOf(offsetOrdinal));
    p.setOffsetDayKind(dataOf(offsetDayKind));
    p.setOffsetInterval(numberOf(offsetInterval));
    p.setOffsetSign(dataOf(offsetSign));
    p.setOffsetDays(dataOf(offsetDays));
    p.setYearlyVariant(yearlyOrdinalForm->isChecked() ? CFPSRecurringDates::YearlyVariant::Ordinal
                                                      : CFPSRecurringDates::YearlyVariant::Date);
    p.setYearlyMonth(dataOf(yearlyMonth));
    p.setYearlyDay(numberOf(yearlyDay));
    p.setYearlyOrdinal(dataOf(yearlyOrdinal));
    p.setYearlyDayKind(dataOf(yearlyDayKind));
    p.setYearlyOrdinalMonth(dataOf(yearlyOrdinalMonth));
}

// Nothing is written before the input check and the question are both passed, so a return from
// either leaves the dialog open and the record as it was.
void CRecurrenceDialog::accept() {
    if (const QString why = refusal(); !why.isEmpty()) {
        warner()(this, why);
        return;
    }
    // An existing record keeps its own kind whatever the combo says; only a new one takes the
    // choice.
    const OperationKind kind = record_->id() == 0 ? selectedKind() : record_->snapshot().kind;
    // A synchronization that never ran takes whatever exists only on the
    // destination for deleted at the source.
    if (kind == OperationKind::Synch && record_->snapshot().lastSyncTime == 0 &&
        !questioner()(this, kFirstSyncWarning))
        return;
    {
        // One lock spans all the writes, so code that takes the same lock sees either the old
        // schedule or the complete new one. The warning and the question come earlier and so never
        // hold it.
        LockGuard lock(*record_);
        StoredSchedule& data = record_->data;
        writePattern(data.recurrence);
        if (kind == OperationKind::Search) {
            auto put = [&](std::uint32_t key, const QString& text) {
                // operator[] creates the entry when it is missing; in an existing one only index
                // and name are replaced.
                FileDetails& entry = data.files[key];
                entry.index = key;
                entry.name = text.toStdString();
            };
            put(kSearchPatternKey, searchPattern->text());
            put(kSearchDirectoryKey, searchDirectory->text());
            put(kSearchResultKey, searchResultFile->text());
            data.searchDepth = searchDepth->value();
        } else {
            // The files removed from the list leave the record here. Erasing a key the map no
            // longer has does nothing.
            for (const auto& [key, entry] : removed_)
                data.files.erase(key);
            data.syncTolerance = tolerance->value();
        }
        data.recurrenceMode =
            recurrenceMode->currentData().toInt() == static_cast<int>(RecurrenceMode::Recurring)
                ? RecurrenceMode::Recurring
                : RecurrenceMode::Manual;
        // Stored for each kind, even where the box is hidden; the value is then the one load() put
        // there.
        data.useDefaultAction = useDefaultAction->isChecked();
        data.defaultAction = defaultAction->currentData().toInt();
        data.successCommand = successCommand->text().toStdString();
        data.failureCommand = failureCommand->text().toStdString();
        const QString typed = name->text();
        // Only a completely empty name gets the placeholder.
        data.name = typed.isEmpty() ? std::string("<unnamed>") : typed.toStdString();
        data.kind = kind;
        // The first run from the pattern as it now stands; none leaves
        // nextRun invalid, which the periodic check never starts.
        data.nextRun = COleDateTimeEx::invalid();
        // Must come after writePattern() and the mode, as it reads both from the record. A manual
        // schedule keeps the invalid date set above.
        if (data.recurrenceMode == RecurrenceMode::Recurring)
            data.nextRun = firstRun(data.recurrence, std::uint32_t(data.runCount));
    }
    QDialog::accept();
}

} // namespace tarn::ui
