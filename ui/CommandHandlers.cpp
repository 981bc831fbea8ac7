#include "ui/CommandHandlers.h"

#include "config/Configuration.h"
#include "ui/FileListView.h"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>

namespace tarn::ui {
namespace {

const char* frameDialogName(FrameDialog which) {
    switch (which) {
    case FrameDialog::NewProfile:
        return "New profile";
    case FrameDialog::OpenProfile:
        return "Open profile";
    case FrameDialog::OrganizeProfiles:
        return "Organize profiles";
    case FrameDialog::SystemConfiguration:
        return "System configuration";
    case FrameDialog::DropZoneList:
        return "The drop zone list";
    case FrameDialog::ConnectionConfiguration:
        return "Connection configuration";
    case FrameDialog::SaveCurrentProfile:
        return "Save current profile";
    case FrameDialog::Scheduler:
        return "The scheduler window";
    }
    return "This command";
}

const char* scheduleKindName(ScheduleKind kind) {
    switch (kind) {
    case ScheduleKind::Copy:
        return "Scheduling a copy";
    case ScheduleKind::Synchronize:
        return "Scheduling a synchronization";
    case ScheduleKind::Delete:
        return "Scheduling a deletion";
    case ScheduleKind::Rename:
        return "Scheduling a rename";
    case ScheduleKind::Search:
        return "Scheduling a search";
    }
    return "Scheduling";
}

constexpr int kDefaultPorts[] = {0, 21, 21, 22};

} // namespace

const char* sideCommandName(SideCommand command) {
    switch (command) {
    case SideCommand::Copy:
        return "Copy";
    case SideCommand::Delete:
        return "Delete";
    case SideCommand::Rename:
        return "Rename";
    case SideCommand::Search:
        return "Search";
    case SideCommand::Chmod:
        return "Chmod";
    case SideCommand::CustomCommand:
        return "Custom command";
    case SideCommand::CreateDirectory:
        return "Create directory";
    case SideCommand::Synchronize:
        return "Synchronize files";
    }
    return "This command";
}

std::string DefaultCommandHandlers::notAvailableText(const std::string& what) {
    return what + " is not available yet in this version of Tarn.";
}

void DefaultCommandHandlers::sideCommand(CChildFrame&, CRemoteView& view, SideCommand command) {
    tell(&view, notAvailableText(sideCommandName(command)));
}

void DefaultCommandHandlers::copyEntries(CChildFrame&, CRemoteView& from,
                                         std::vector<FileDetails>) {
    tell(&from, notAvailableText(sideCommandName(SideCommand::Copy)));
}

void DefaultCommandHandlers::scheduleSelection(CChildFrame&, CRemoteView& view, ScheduleKind kind) {
    tell(&view, notAvailableText(scheduleKindName(kind)));
}

void DefaultCommandHandlers::executeDrop(CRemoteView& target, const DropState&, ScheduleKind) {
    tell(&target, notAvailableText(sideCommandName(SideCommand::Copy)));
}

void DefaultCommandHandlers::scheduleDrop(CRemoteView& target, const DropState&,
                                          ScheduleKind kind) {
    tell(&target, notAvailableText(scheduleKindName(kind)));
}

void DefaultCommandHandlers::dialog(QWidget* parent, CChildFrame*, FrameDialog which) {
    tell(parent, notAvailableText(frameDialogName(which)));
}

void DefaultCommandHandlers::stopOperation(std::uint32_t) {
    // Operations with an identifier come from the scheduler, which stops
    // them; none runs while it is not there.
}

std::optional<std::string> DefaultCommandHandlers::selectProfile(QWidget* parent) {
    std::vector<Ref<ServerConfiguration>> profiles;
    Configuration& store = Configuration::Instance();
    store.ListProfiles(profiles);
    QStringList names;
    for (const auto& p : profiles) {
        if (!store.IsSystem(*p))
            names << QString::fromStdString(p->Get("name"));
    }
    if (names.isEmpty()) {
        tell(parent, "There is no stored profile yet. Use Quick connect, or New profile "
                     "once the profile dialog is available.");
        return std::nullopt;
    }
    bool ok = false;
    const QString name =
        QInputDialog::getItem(parent, "Select profile", "Profile:", names, 0, false, &ok);
    if (!ok)
        return std::nullopt;
    return name.toStdString();
}

std::optional<QuickConnectRequest> DefaultCommandHandlers::quickConnect(QWidget* parent) {
    QDialog dialog(parent);
    dialog.setWindowTitle("Quick connect");
    auto* form = new QFormLayout(&dialog);
    auto* kind = new QComboBox(&dialog);
    kind->addItems({"Local", "FTP", "FTPoverSSL", "SFTP"});
    kind->setCurrentIndex(1);
    auto* host = new QLineEdit(&dialog);
    auto* port = new QSpinBox(&dialog);
    port->setRange(0, 65535);
    port->setValue(21);
    auto* user = new QLineEdit("anonymous", &dialog);
    auto* password = new QLineEdit(&dialog);
    password->setEchoMode(QLineEdit::Password);
    auto* directory = new QLineEdit(&dialog);
    form->addRow("Connection type:", kind);
    form->addRow("Host:", host);
    form->addRow("Port:", port);
    form->addRow("User:", user);
    form->addRow("Password:", password);
    form->addRow("Initial directory:", directory);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(kind, &QComboBox::currentIndexChanged, port,
                     [port](int index) { port->setValue(kDefaultPorts[index & 3]); });
    host->setFocus();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    QuickConnectRequest r;
    r.connectType = kind->currentIndex();
    r.host = host->text().trimmed().toStdString();
    r.port = port->value();
    r.user = user->text().toStdString();
    r.password = password->text().toStdString();
    r.initialDirectory = directory->text().trimmed().toStdString();
    return r;
}

void DefaultCommandHandlers::tell(QWidget* parent, const std::string& text) {
    auto* box = new QMessageBox(QMessageBox::Information, "Tarn FTP", QString::fromStdString(text),
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tarn::ui
