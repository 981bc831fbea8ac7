/*
 * Keeps the process-wide function that puts certificate questions to the user, and composes the
 * text of such a question. One mutex guards the stored function, and certificatePrompter returns a
 * copy, so a caller can run it without the lock while another thread replaces it.
 */
#include "ftp/CertificateQuestions.h"

#include <mutex>

namespace tarn {
namespace {

// A function-local static is created on first use, so code running during static initialisation
// may call this too.
std::mutex& prompterMutex() {
    static std::mutex m;
    return m;
}

CertificatePrompter& prompterSlot() {
    static CertificatePrompter p;
    return p;
}

} // namespace

void setCertificatePrompter(CertificatePrompter prompter) {
    std::lock_guard lock(prompterMutex());
    prompterSlot() = std::move(prompter);
}

CertificatePrompter certificatePrompter() {
    std::lock_guard lock(prompterMutex());
    return prompterSlot();
}

std::string certificateQuestionText(const std::string& host, int port,
                                    const CertificateDetails& c) {
    std::string text =
        "The certificate of " + host + ":" + std::to_string(port) + " could not be verified";
    if (!c.problem.empty())
        text += " (" + c.problem + ")";
    text += ".\n\nSubject: " + c.subject + "\nIssuer: " + c.issuer + "\nValid from " +
            c.not_before + " to " + c.not_after + "\nSHA-256 fingerprint:\n" + c.fingerprint +
            "\n\nTrust it only if you know that this is the server's certificate. Trust it "
            "once to connect this time, or always to remember it in the profile.";
    return text;
}

} // namespace tarn
