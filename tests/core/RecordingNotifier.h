/*
 * Turns each notifier callback into one string and appends it to a vector that the caller owns, so
 * a test can compare a whole event sequence with a list of lines. Recorders that share one log
 * show the order between listeners, and the tag tells them apart.
 */
#pragma once

#include "core/Connection.h"

#include <string>
#include <vector>

namespace tarn::test {

// A listener that writes every event as one line: "tag:event:op[:detail]".
class RecordingNotifier : public Notifier {
public:
    // The log is kept by reference and must outlive the recorder.
    RecordingNotifier(std::string tag, std::vector<std::string>& log)
        : tag_(std::move(tag)), log_(log) {}

    void OnTransferBegun(CConnection&, OperationCode op, const std::string& path) override {
        add("transfer", op, path);
    }
    void OnBegin(CConnection&, OperationCode op, std::int64_t arg) override {
        add("begin", op, std::to_string(arg));
    }
    // The detail packs three values: file "f", 5 bytes and 3 before become "f,5,3".
    void OnProgress(CConnection&, OperationCode op, std::int64_t bytes, const std::string& file,
                    std::int64_t before) override {
        add("progress", op, file + "," + std::to_string(bytes) + "," + std::to_string(before));
    }
    void OnEnd(CConnection&, OperationCode op, std::int64_t result) override {
        add("end", op, std::to_string(result));
    }
    void OnError(CConnection&, OperationCode op, int code, const std::string& text) override {
        add("error", op, std::to_string(code) + "," + text);
    }
    void OnCancel(CConnection&, OperationCode op) override { add("cancel", op, ""); }
    // Bypasses add() because a line has no operation: the number here is the direction.
    void OnProtocolLine(Direction d, CConnection&, const std::string& text) override {
        log_.push_back(tag_ + ":line:" + std::to_string(static_cast<int>(d)) + ":" + text);
    }

private:
    // An empty detail drops its colon too, so a cancel line ends with the operation number.
    void add(const char* event, OperationCode op, const std::string& detail) {
        log_.push_back(tag_ + ":" + event + ":" + std::to_string(static_cast<int>(op)) +
                       (detail.empty() ? "" : ":" + detail));
    }

    std::string tag_;
    std::vector<std::string>& log_;
};

} // namespace tarn::test
