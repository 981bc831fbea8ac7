/*
 * Carries a question from a thread that waits to whichever thread answers or cancels it. An answer
 * or a cancel goes through finish, and wait blocks on the condition variable until the done flag
 * is set. The getters read the outcome under the same mutex. The free functions beside them check
 * reply codes, compare file times, build a free-standing new name and word the actions of a sync
 * plan.
 */
#include "operations/UserRequest.h"

#include <chrono>
#include <string_view>

namespace tarn {

bool UserRequest::isDone() const {
    std::lock_guard lock(mutex_);
    return done_flag_;
}

bool UserRequest::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void UserRequest::cancel() {
    finish(true, [] {});
}

// A negative timeout waits without limit; zero just polls. The predicate guards against spurious
// wakeups and returns at once if the flag is already set.
bool UserRequest::wait(int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (timeoutMs < 0) {
        done_.wait(lock, [&] { return done_flag_; });
        return true;
    }
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_flag_; });
}

bool isStoredReply(int reply) {
    return reply == kReplyAppend || reply == kReplyOverwrite || reply == kReplySkip ||
           reply == kReplyNone;
}

bool isFileExistsReply(int reply) {
    return (isStoredReply(reply) && reply != kReplyNone) || reply == kReplyOverwriteIfNewer ||
           reply == kReplyOverwriteIfSizeDiffers || reply == kReplyRename;
}

// If either time falls on a whole minute, both are compared by minute: 125 against 120 gives 2 >
// 2, so not newer.
bool sourceIsNewer(std::int64_t sourceTime, std::int64_t destinationTime) {
    if (sourceTime % 60 == 0 || destinationTime % 60 == 0)
        return sourceTime / 60 > destinationTime / 60;
    return sourceTime > destinationTime;
}

// The number goes before the extension, and "a.tar.gz" with 1 becomes "a (1).tar.gz". A sole
// leading dot starts no extension: ".profile" becomes ".profile (1)".
std::string renamedName(const std::string& name, int n) {
    std::size_t dot = name.rfind('.');
    if (dot == 0 || dot == std::string::npos)
        dot = name.size();
    else if (constexpr std::string_view kTar = ".tar";
             dot > kTar.size() && std::string_view(name).substr(0, dot).ends_with(kTar))
        dot -= kTar.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

FileExistsRequest::FileExistsRequest(FileExistsFacts facts)
    : UserRequest(Kind::FileExists), facts_(std::move(facts)) {}

void FileExistsRequest::answer(int reply, bool remember) {
    finish(false, [&] {
        reply_ = reply;
        remember_ = remember;
    });
}

int FileExistsRequest::reply() const {
    std::lock_guard lock(mutex_);
    return reply_;
}

bool FileExistsRequest::remember() const {
    std::lock_guard lock(mutex_);
    return remember_;
}

SyncPlanRequest::SyncPlanRequest(std::vector<SyncPlanItem> items)
    : UserRequest(Kind::SyncPlan), items_(std::move(items)) {}

void SyncPlanRequest::answer(std::vector<bool> ticked) {
    // One entry per item: missing ticks count as unticked, surplus ones are dropped.
    ticked.resize(items_.size(), false);
    finish(false, [&] { ticked_ = std::move(ticked); });
}

std::vector<bool> SyncPlanRequest::ticked() const {
    std::lock_guard lock(mutex_);
    return ticked_;
}

const char* syncPlanActionText(SyncPlanAction action) {
    switch (action) {
    case SyncPlanAction::CopyToDestination:
        return "copy \u2192";
    case SyncPlanAction::CopyToSource:
        return "copy \u2190";
    case SyncPlanAction::DeleteOnSource:
    case SyncPlanAction::DeleteOnDestination:
        return "delete";
    case SyncPlanAction::MakeDirectoryOnSource:
    case SyncPlanAction::MakeDirectoryOnDestination:
        return "make directory";
    case SyncPlanAction::Conflict:
        return "conflict";
    }
    return "";
}

} // namespace tarn
