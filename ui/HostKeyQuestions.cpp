/*
 * Puts SSH host-key questions to the user in message boxes. The installed function posts each
 * question to the main thread and returns; the answer goes to reply later, when the box finishes.
 */
#include "ui/HostKeyQuestions.h"

#include "platform/CrossThreadCall.h"
#include "sftp/HostKeys.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace tarn::ui {

void installHostKeyPrompter(QWidget* parent) {
    QPointer<QWidget> owner(parent);
    setHostKeyPrompter([owner](const HostKeyQuestion& question, HostKeyReply reply) {
        postToMainThread([owner, question, reply] {
            // The parent may be gone by the time the posted call runs; Cancel then answers the
            // question.
            if (!owner) {
                reply(HostKeyAnswer::Cancel);
                return;
            }
            auto* box =
                new QMessageBox(question.changed ? QMessageBox::Warning : QMessageBox::Question,
                                "SSH host key", QString::fromStdString(question.text),
                                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, owner);
            // open() below returns at once, so the box lives on the heap and deletes itself when
            // closed.
            box->setAttribute(Qt::WA_DeleteOnClose);
            QObject::connect(box, &QMessageBox::finished, box, [reply](int result) {
                if (result == QMessageBox::Yes)
                    reply(HostKeyAnswer::Yes);
                else if (result == QMessageBox::No)
                    reply(HostKeyAnswer::No);
                else
                    reply(HostKeyAnswer::Cancel);
            });
            box->open();
        });
    });
}

void removeHostKeyPrompter() {
    setHostKeyPrompter({});
}

} // namespace tarn::ui
