/*
 * Holds the program's single logon prompter behind a mutex, so threads can set and fetch it
 * concurrently.
 */
#include "local/SmbLogon.h"

#include <mutex>

namespace tarn {
namespace {

std::mutex prompterMutex;
SmbLogonPrompter currentPrompter; // guarded by prompterMutex

} // namespace

void setSmbLogonPrompter(SmbLogonPrompter prompter) {
    std::lock_guard lock(prompterMutex);
    currentPrompter = std::move(prompter);
}

SmbLogonPrompter smbLogonPrompter() {
    std::lock_guard lock(prompterMutex);
    // Copied while locked; the caller then uses its copy without holding the mutex.
    return currentPrompter;
}

} // namespace tarn
