/*
 * Tests the gate that lets one operation run at a time. A caller first gets through pass(), then
 * calls begin(); the gate stays closed until end(), complete(), fail() or cancel() finishes the
 * operation. The first test checks who may wait at a closed gate, the second how owed parts and
 * kept failures decide the ending, and the third that nothing leaks from one operation into the
 * next.
 */
#include "core/OperationGate.h"

#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using Entry = OperationGate::Entry;
using Notice = OperationGate::Notice;

// Long enough to tell waiting from not waiting: a case that waits must take at least 280 ms, any
// other less than 150 ms. The release after 50 ms has to stay well inside the lower bound.
constexpr int kWaitMs = 300;

// The owner names its own thread to pass(), while the others give nullptr. A worker has no event
// loop, so blocking it holds up nothing else.
enum class Caller { Owner, Worker, EventLoop };
// What happens to the gate before the caller arrives: left open, closed for the whole case, or
// closed and opened again during the wait.
enum class Holder { Nobody, Keeps, ReleasesSoon };

struct PassCase {
    const char* name;
    Caller caller;
    Holder holder;
    Entry expected;
    bool waits; // took about the whole time-out
};

// Passes gate from the thread the case names; how long it took.
Entry passFrom(OperationGate& gate, Caller caller, Clock::duration& took) {
    Entry entry = Entry::TimedOut;
    const Clock::time_point start = Clock::now();
    switch (caller) {
    case Caller::Owner:
        entry = gate.pass(QThread::currentThread(), kWaitMs);
        break;
    case Caller::Worker:
        // Joining at once makes the result safe to read here and keeps the wait inside the
        // measured time.
        std::thread([&] { entry = gate.pass(nullptr, kWaitMs); }).join();
        break;
    case Caller::EventLoop: {
        // Not the owner, but inside a running loop.
        QEventLoop loop;
        // The timer fires only once exec() runs, so pass() is called with the loop active. Without
        // quit() exec() would not return.
        QTimer::singleShot(0, &loop, [&] {
            entry = gate.pass(nullptr, kWaitMs);
            loop.quit();
        });
        loop.exec();
        break;
    }
    }
    took = Clock::now() - start;
    return entry;
}

TEST(OperationGate, WaitsOnlyOnAThreadWithoutLoopThatIsNotTheOwner) {
    const PassCase cases[] = {
        {"owner, open", Caller::Owner, Holder::Nobody, Entry::Entered, false},
        {"owner, closed", Caller::Owner, Holder::Keeps, Entry::Busy, false},
        {"loop, closed", Caller::EventLoop, Holder::Keeps, Entry::Busy, false},
        {"worker, open", Caller::Worker, Holder::Nobody, Entry::Entered, false},
        {"worker, closed", Caller::Worker, Holder::Keeps, Entry::TimedOut, true},
        {"worker, opened while waiting", Caller::Worker, Holder::ReleasesSoon, Entry::Entered,
         false},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.name);
        OperationGate gate;
        std::thread releaser;
        if (c.holder != Holder::Nobody) {
            // A time-out of 0 is enough on a fresh gate. The test itself holds the gate from here
            // on, so the caller meets a closed one.
            ASSERT_EQ(gate.pass(nullptr, 0), Entry::Entered);
            gate.begin(OperationCode::List);
        }
        if (c.holder == Holder::ReleasesSoon) {
            releaser = std::thread([&gate] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                (void)gate.end();
            });
        }
        Clock::duration took{};
        EXPECT_EQ(passFrom(gate, c.caller, took), c.expected);
        // The thread uses this round's gate, and destroying a std::thread that is still joinable
        // ends the program, so it is joined before both go out of scope.
        if (releaser.joinable())
            releaser.join();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
        // The 20 ms of slack allow for a wait that is measured slightly short.
        if (c.waits)
            EXPECT_GE(ms, kWaitMs - 20);
        else
            EXPECT_LT(ms, kWaitMs / 2);
    }
}

struct EndingCase {
    const char* name;
    // Applied in order after begin(Download): 'p' adds a part, 'k' keeps a
    // failure ("first", then "second"), 'c' completes, 'f' fails with
    // "failed", 'x' cancels.
    const char* steps;
    Notice last;       // what the last step ended with
    int code;          // of the last ending
    const char* text;  // of the last ending
    bool runningAfter; // the operation still runs after the steps
};

// begin() counts the operation as one owed part, 'p' adds one and 'c' takes one off; the end comes
// when none is left. In "pkc" the count goes 1, 2, 1, so the kept failure is not reported yet. 'f'
// and 'x' end the operation whatever is still owed, and a step after the end gives None.
TEST(OperationGate, EndsAsItsPartsAndFailuresSay) {
    const EndingCase cases[] = {
        {"one part", "c", Notice::End, 0, "", false},
        {"two parts, one done", "pc", Notice::None, 0, "", true},
        {"two parts, both done", "pcc", Notice::End, 0, "", false},
        {"kept failure ends with the first reason", "kkc", Notice::Error, 1, "first", false},
        {"kept failure waits for the owed parts", "pkc", Notice::None, 0, "", true},
        {"fail replaces a kept failure", "kf", Notice::Error, 9, "failed", false},
        {"fail ends with parts still owed", "ppf", Notice::Error, 9, "failed", false},
        {"cancel", "px", Notice::Cancel, 0, "", false},
        {"complete after the end", "cc", Notice::None, 0, "", false},
        {"fail after the end", "cf", Notice::None, 0, "", false},
        {"cancel after the end", "xx", Notice::None, 0, "", false},
    };
    for (const EndingCase& c : cases) {
        SCOPED_TRACE(c.name);
        OperationGate gate;
        ASSERT_EQ(gate.pass(nullptr, 0), Entry::Entered);
        gate.begin(OperationCode::Download);
        // Numbers the kept failures so that each has its own code and text: "kkc" must end with
        // code 1 and "first", not with 2 and "second".
        int kept = 0;
        OperationGate::Ending last;
        // Only the last ending is compared. In "cc" the first step really ends the operation and
        // the second must overwrite that result with None.
        for (const char* s = c.steps; *s; ++s) {
            switch (*s) {
            case 'p':
                gate.addPending();
                break;
            case 'k':
                ++kept;
                gate.keepFailure(kept, kept == 1 ? "first" : "second");
                break;
            case 'c':
                last = gate.complete();
                break;
            case 'f':
                last = gate.fail(9, "failed");
                break;
            case 'x':
                last = gate.cancel();
                break;
            }
        }
        EXPECT_EQ(last.notice, c.last);
        if (c.last != Notice::None) {
            EXPECT_EQ(last.op, OperationCode::Download);
        }
        EXPECT_EQ(last.code, c.code);
        EXPECT_EQ(last.text, c.text);
        EXPECT_EQ(gate.running(), c.runningAfter);
        // Ended: the gate is open again, at once.
        EXPECT_EQ(gate.pass(nullptr, 0), c.runningAfter ? Entry::TimedOut : Entry::Entered);
    }
}

TEST(OperationGate, ABeginStartsAfreshAndCountsTheOperation) {
    OperationGate gate;
    ASSERT_EQ(gate.pass(nullptr, 0), Entry::Entered);
    gate.begin(OperationCode::List);
    const std::uint64_t first = gate.serial();
    // Leaves a failure and then an abort behind on purpose, so that the second begin() has
    // something to clear.
    gate.keepFailure(5, "broken");
    EXPECT_TRUE(gate.startAbort());
    EXPECT_FALSE(gate.startAbort()); // one abort at a time
    // end() gives back the operation it finished, whatever failure was kept. With nothing running
    // it gives Idle.
    EXPECT_EQ(gate.end(), OperationCode::List);
    EXPECT_FALSE(gate.startAbort()); // nothing runs
    EXPECT_EQ(gate.end(), OperationCode::Idle);

    ASSERT_EQ(gate.pass(nullptr, 0), Entry::Entered);
    gate.begin(OperationCode::Rename);
    EXPECT_EQ(gate.serial(), first + 1);
    EXPECT_FALSE(gate.failed());
    EXPECT_FALSE(gate.aborting());
    // The one part owed is the operation itself, so a single complete() ends it. It ends with End,
    // not Error, because the failure kept during the List is gone.
    EXPECT_EQ(gate.pending(), 1);
    const OperationGate::Ending ending = gate.complete();
    EXPECT_EQ(ending.notice, Notice::End);
    EXPECT_EQ(ending.op, OperationCode::Rename);
}

} // namespace
} // namespace tarn
