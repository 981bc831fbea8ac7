/*
 * Turns a certificate question raised on another thread into a message box on the main thread and
 * hands the user's choice back through the question's reply.
 */
#include "ui/CertificateQuestions.h"

#include "ftp/CertificateQuestions.h"
#include "platform/CrossThreadCall.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace tarn::ui {

void installCertificatePrompter(QWidget* parent) {
    // Becomes null when the widget is destroyed. A question may be queued before that and run
    // after it; it is then refused instead of using a dead parent.
    QPointer<QWidget> owner(parent);
    setCertificatePrompter([owner](const CertificateQuestion& question, CertificateReply reply) {
        postToMainThread([owner, question, reply] {
            if (!owner) {
                reply(CertificateAnswer::Refuse);
                return;
            }
            auto* box = new QMessageBox(QMessageBox::Warning, "Server certificate",
                                        QString::fromStdString(question.text),
                                        QMessageBox::NoButton, owner);
            box->setObjectName("certificateQuestion");
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::ApplicationModal);
            QPushButton* once = box->addButton(kTrustOnceText, QMessageBox::AcceptRole);
            QPushButton* always = box->addButton(kTrustAlwaysText, QMessageBox::AcceptRole);
            QPushButton* no = box->addButton(kRefuseText, QMessageBox::RejectRole);
            // Enter and Escape both take the safe answer.
            box->setDefaultButton(no);
            box->setEscapeButton(no);
            // Anything but the two trust buttons refuses, including a box closed with no button
            // clicked.
            QObject::connect(box, &QMessageBox::finished, box, [box, once, always, reply] {
                const QAbstractButton* chosen = box->clickedButton();
                if (chosen == once)
                    reply(CertificateAnswer::TrustOnce);
                else if (chosen == always)
                    reply(CertificateAnswer::TrustAlways);
                else
                    reply(CertificateAnswer::Refuse);
            });
            // Returns at once, so the answer can only come from the finished handler connected
            // above.
            box->open();
        });
    });
}

void removeCertificatePrompter() {
    // An empty function takes the place of the installed one.
    setCertificatePrompter({});
}

} // namespace tarn::ui
