// The hand-off of an SFTP transfer between the connection thread and the
// caller of Read and Write, without a server: a second thread plays the
// connection thread.

#include "sftp/TransferPipe.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace tarn::sftp {
namespace {

using namespace std::chrono_literals;

// Bounds the waits that should succeed, so a lost wake-up fails the test instead of hanging it.
constexpr int kLongMs = 10000;

// Blocks of 4 bytes, 2 in flight: 8 bytes fill the pipe.
PipelineSettings small() {
    PipelineSettings s;
    s.block_size = 4;
    s.max_requests = 2;
    return s;
}

// Gives each test its own pipe, started at 100 rather than 0, so the position checks show that the
// start offset is counted in.
class TransferPipeTest : public ::testing::Test {
protected:
    TransferPipeTest() {
        pipe.setSettings(small());
        pipe.start(100);
    }
    void open() {
        pipe.opened(true);
        // Starts as true, so the check below proves that waitOpen cleared it.
        bool timedOut = true;
        ASSERT_TRUE(pipe.waitOpen(kLongMs, timedOut));
        ASSERT_FALSE(timedOut);
    }
    // A negative result also becomes an empty string, so a test must ask the pipe itself to tell a
    // failure from the end of the file.
    std::string read(int timeoutMs = kLongMs) {
        char buffer[64];
        bool resume = false;
        const int n = pipe.read(buffer, timeoutMs, resume);
        return std::string(buffer, static_cast<std::size_t>(std::max(n, 0)));
    }
    // Sends every full block (and the last one); what was sent.
    std::string drain(bool closing) {
        // The bar marks where each block ends: "abcd|efgh|" is two blocks, not eight bytes in one.
        std::string sent;
        pipe.drainUpload(
            closing, [] { return true; }, [&](std::string block) { sent += block + "|"; });
        return sent;
    }

    TransferPipe pipe;
};

TEST_F(TransferPipeTest, TheOpenIsWaitedForAndARefusalOrSilenceEndsTheWait) {
    auto opening = std::async(std::launch::async, [&] {
        bool timedOut = true;
        const bool ok = pipe.waitOpen(kLongMs, timedOut);
        return std::make_pair(ok, timedOut);
    });
    EXPECT_EQ(opening.wait_for(50ms), std::future_status::timeout) << "waits for the answer";
    pipe.opened(false);
    EXPECT_EQ(opening.get(), std::make_pair(false, false));

    // A new start clears the refusal, so the same pipe can wait for another open.
    pipe.start(0);
    bool timedOut = false;
    EXPECT_FALSE(pipe.waitOpen(20, timedOut));
    EXPECT_TRUE(timedOut);

    // A failure while the open is pending refuses it.
    pipe.start(0);
    // timedOut is still true from the wait before, so the last check shows that a refusal resets
    // it.
    pipe.fail("gone");
    EXPECT_FALSE(pipe.waitOpen(kLongMs, timedOut));
    EXPECT_FALSE(timedOut);
}

TEST_F(TransferPipeTest, ReadWaitsForDataThenEndsAtTheEndOfTheFile) {
    open();
    auto reading = std::async(std::launch::async, [&] { return read(); });
    EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout) << "an empty pipe waits";
    // 6 bytes stay under the 8 that fill the pipe, so no pause is asked for, and one read takes
    // both blocks.
    EXPECT_FALSE(pipe.deliver({"abcd", "ef"}, false));
    EXPECT_EQ(reading.get(), "abcdef");
    EXPECT_EQ(pipe.position(), 106);

    // The end comes along with data, which must still be handed out before the reads turn empty.
    EXPECT_FALSE(pipe.deliver({"gh"}, true));
    EXPECT_EQ(read(), "gh");
    // The end, at once and for good.
    EXPECT_EQ(read(), "");
    EXPECT_EQ(read(), "");
    const TransferPipe::Outcome end = pipe.finish();
    EXPECT_FALSE(end.failed);
    EXPECT_FALSE(end.cancelled);
}

TEST_F(TransferPipeTest, AFullBufferPausesReadingAheadUntilHalfOfItIsTaken) {
    open();
    EXPECT_TRUE(pipe.deliver({"abcd", "efgh"}, false)) << "8 bytes fill it";
    char two[2];
    // Starts as true to show that read clears it. Half of the pipe is 4 bytes: taking 2 of 8
    // leaves 6, and taking 3 more leaves 3, which is below half.
    bool resume = true;
    ASSERT_EQ(pipe.read(two, kLongMs, resume), 2);
    EXPECT_FALSE(resume) << "6 left is not below half";
    char three[3];
    // Crosses a block boundary: "cd" is the rest of the first block and "e" opens the second.
    ASSERT_EQ(pipe.read(three, kLongMs, resume), 3);
    EXPECT_TRUE(resume) << "3 left: the reads go on";
    EXPECT_EQ(std::string(three, 3), "cde");
    ASSERT_EQ(pipe.read(three, kLongMs, resume), 3);
    EXPECT_FALSE(resume) << "said once";
}

TEST_F(TransferPipeTest, WriteWaitsForRoomThatSendingMakes) {
    open();
    bool pump = false;
    EXPECT_EQ(pipe.write(std::string("abcdef"), kLongMs, pump), 6);
    EXPECT_TRUE(pump);
    // Fills the pipe to exactly 8 bytes and completes the block that "ef" began, so block bounds
    // do not follow the writes.
    EXPECT_EQ(pipe.write(std::string("gh"), kLongMs, pump), 2);
    EXPECT_FALSE(pump) << "a pump already scheduled";
    EXPECT_EQ(pipe.position(), 108);

    auto writing = std::async(std::launch::async, [&] {
        bool p = false;
        return pipe.write(std::string("ij"), kLongMs, p);
    });
    EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout) << "a full pipe waits";
    // Must come before get: the writer has no room until these blocks are taken.
    EXPECT_EQ(drain(false), "abcd|efgh|");
    EXPECT_EQ(writing.get(), 2);
    // A block still filling waits for its rest, unless the file closes.
    EXPECT_EQ(drain(false), "");
    EXPECT_TRUE(pipe.uploadWaiting());
    EXPECT_EQ(drain(true), "ij|");
    EXPECT_FALSE(pipe.uploadWaiting());
}

TEST_F(TransferPipeTest, CancelAndFailureWakeTheWaitersAndSayHowItEnded) {
    struct Case {
        const char* what;
        bool cancel;
        std::string error; // the first failure's text
    };
    // Both cases use one pipe, so the second also shows that start clears a cancel.
    for (const Case& c : {Case{"cancel", true, ""}, Case{"failure", false, "no space"}}) {
        SCOPED_TRACE(c.what);
        pipe.start(0);
        open();
        // The reader waits although bytes are written below, since those are for sending. One
        // cancel or failure must wake it and the writer alike. If an assertion returns early, the
        // future's destructor still joins the thread.
        auto reading = std::async(std::launch::async, [&] { return read(); });
        bool pump = false;
        ASSERT_EQ(pipe.write(std::string(8, 'x'), kLongMs, pump), 8);
        auto writing = std::async(std::launch::async, [&] {
            bool p = false;
            return pipe.write(std::string("y"), kLongMs, p);
        });
        EXPECT_EQ(writing.wait_for(50ms), std::future_status::timeout);
        if (c.cancel) {
            pipe.cancel();
        } else {
            pipe.fail(c.error);
            // A second failure must not replace the first one's text.
            pipe.fail("later");
        }
        EXPECT_EQ(reading.get(), "");
        EXPECT_EQ(writing.get(), 0);
        // What was written and not sent goes.
        EXPECT_EQ(drain(true), "");
        EXPECT_FALSE(pipe.uploadWaiting());
        const TransferPipe::Outcome end = pipe.finish();
        EXPECT_EQ(end.cancelled, c.cancel);
        EXPECT_EQ(end.failed, !c.cancel);
        EXPECT_EQ(end.error, c.error);
    }
}

TEST_F(TransferPipeTest, AWaitThatRunsOutFailsTheTransfer) {
    open();
    // An empty result alone would look like the end of the file, so failed is checked too.
    EXPECT_EQ(read(20), "");
    EXPECT_TRUE(pipe.failed());
    EXPECT_EQ(pipe.finish().error, "The server did not answer in time");

    pipe.start(0);
    open();
    bool pump = false;
    ASSERT_EQ(pipe.write(std::string(8, 'x'), kLongMs, pump), 8);
    // The pipe holds 8 of 8 bytes and nothing drains it, so this write can only time out.
    EXPECT_EQ(pipe.write(std::string("y"), 20, pump), 0);
    EXPECT_TRUE(pipe.failed());
}

} // namespace
} // namespace tarn::sftp
