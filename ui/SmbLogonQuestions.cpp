/*
 * Registers a callback that turns an SMB logon question into a dialog on the main thread. The
 * callback only posts the work and returns; the answer travels back later through the reply, once
 * the dialog finishes. The parent is watched through a QPointer, since it may be destroyed between
 * the question and its display.
 */
#include "ui/SmbLogonQuestions.h"

#include "local/SmbLogon.h"
#include "platform/CrossThreadCall.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace tarn::ui {

void installSmbLogonPrompter(QWidget* parent) {
    QPointer<QWidget> owner(parent);
    setSmbLogonPrompter([owner](const SmbLogonQuestion& question, SmbLogonReply reply) {
        postToMainThread([owner, question, reply] {
            // Without a window to own the dialog, a default-constructed answer is sent so that the
            // asker still hears back.
            if (!owner) {
                reply({});
                return;
            }
            auto* dialog = new QDialog(owner);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            dialog->setWindowTitle("Connecting to a network resource");
            auto* layout = new QVBoxLayout(dialog);
            layout->addWidget(new QLabel(QString::fromStdString(question.text), dialog));
            auto* form = new QFormLayout;
            // A name that came with the question is filled in, and the focus then starts in the
            // password field.
            auto* user = new QLineEdit(QString::fromStdString(question.user), dialog);
            auto* password = new QLineEdit(dialog);
            password->setEchoMode(QLineEdit::Password);
            form->addRow("User name:", user);
            form->addRow("Password:", password);
            layout->addLayout(form);
            auto* buttons =
                new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
            layout->addWidget(buttons);
            QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
            QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
            (question.user.empty() ? user : password)->setFocus();
            // finished covers Ok, Cancel and closing the window, so one handler serves them. The
            // name and password are copied only after Ok.
            QObject::connect(dialog, &QDialog::finished, dialog,
                             [reply, user, password](int result) {
                                 SmbLogonAnswer answer;
                                 answer.accepted = result == QDialog::Accepted;
                                 if (answer.accepted) {
                                     answer.user = user->text().toStdString();
                                     answer.password = password->text().toStdString();
                                 }
                                 // Emptied once the text has been copied, before the reply runs.
                                 password->clear();
                                 reply(std::move(answer));
                             });
            // Does not block: the posted call returns while the dialog is open, which is why the
            // lambda above holds its own copy of reply.
            dialog->open();
        });
    });
}

// Installs an empty function in place of the callback. Questions already posted to the main thread
// are not withdrawn.
void removeSmbLogonPrompter() {
    setSmbLogonPrompter({});
}

} // namespace tarn::ui
