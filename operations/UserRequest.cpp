#include "operations/UserRequest.h"

#include <chrono>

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

bool UserRequest::wait(int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (timeoutMs < 0) {
        done_.wait(lock, [&] { return done_flag_; });
        return true;
    }
    return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done_flag_; });
}

FileExistsRequest::FileExistsRequest(std::string path, std::int64_t sourceSize,
                                     std::int64_t destinationSize)
    : UserRequest(Kind::FileExists), path_(std::move(path)), sourceSize_(sourceSize),
      destinationSize_(destinationSize) {}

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
