// Keep-alives of CFTPConnection: servers drop a control connection that was
// idle for a while (vsftpd after 300 s), so an idle connection sends NOOP.

#include "ftp/FtpConnection.h"

#include <QTimer>

namespace tarn {

void CFTPConnection::armKeepAlive() {
    LockGuard lock(*this);
    keep_alive_timer->stop();
    if (!control || !settings_.keep_alives || settings_.keep_alive_timeout <= 0 ||
        settings_.keep_alive_duration <= 0)
        return;
    keep_alive_timer->start(settings_.keep_alive_timeout * 1000);
}

void CFTPConnection::onKeepAliveTimer() {
    using Clock = std::chrono::steady_clock;
    LockGuard lock(*this);
    if (!control || !settings_.keep_alives || settings_.keep_alive_timeout <= 0 ||
        settings_.keep_alive_duration <= 0)
        return; // the next Connect arms it again
    const Clock::duration interval = std::chrono::seconds(settings_.keep_alive_timeout);
    const Clock::duration duration = std::chrono::milliseconds(
        std::int64_t{settings_.keep_alive_duration} * timeouts.keep_alive_minute_ms);
    const Clock::time_point now = Clock::now();
    Clock::time_point due = last_command + interval;
    if (now >= due) {
        // Only between operations, with every reply in: never in the middle
        // of a transfer, nor between a command and its reply.
        const bool quiet = logged_in && !operationRunning() && control_state.owed_replies == 0;
        if (quiet && now - last_operation_command < duration) {
            NotifyProtocolLine(Direction::Sent, "NOOP");
            if (!queueControlBytes("NOOP\r\n")) {
                onControlClosed();
                return;
            }
            // Its reply belongs to no operation.
            ++control_state.owed_replies;
            ++control_state.stale_replies;
            last_command = now;
        }
        due = now + interval;
    }
    keep_alive_timer->start(
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
}

} // namespace tarn
