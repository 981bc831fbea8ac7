// The SFTP layer against a scripted peer: packets in and out as bytes, no
// SSH underneath.

#include "tests/sftp/ScriptedPeer.h"

#include <gtest/gtest.h>
#include <memory>

namespace tarn {
namespace {

using namespace sftp;
using test::ScriptedPeer;

// A length is judged as soon as its four bytes are there, without waiting for the body. The limit
// itself is refused with a single byte behind it, while one less merely counts as incomplete.
TEST(SftpFraming, LengthsAreCheckedAgainstTheLimitAndTheBytesPresent) {
    struct Case {
        const char* name;
        std::string bytes;
        SftpLayer::Next expected;
    } cases[] = {
        {"length at the 16 MiB limit", ScriptedPeer::raw(kMaxPacketLength, "x"),
         SftpLayer::Next::Broken},
        {"length far beyond", std::string("\xff\xff\xff\xff", 4), SftpLayer::Next::Broken},
        {"length 0 has no type byte", ScriptedPeer::raw(0, ""), SftpLayer::Next::Broken},
        {"length 16 MiB - 1 waits for its bytes", ScriptedPeer::raw(kMaxPacketLength - 1, "x"),
         SftpLayer::Next::None},
        {"three bytes of a length", std::string("\0\0\0", 3), SftpLayer::Next::None},
        {"body shorter than announced", ScriptedPeer::raw(10, "\x65\0\0"), SftpLayer::Next::None},
        {"whole packet", ScriptedPeer::status(256, 0), SftpLayer::Next::Packet},
    };
    // Each case gets a new peer, because the bytes of an unfinished packet would otherwise be read
    // as the start of the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        Packet p;
        EXPECT_EQ(peer.deliver(c.bytes, p), c.expected);
        if (c.expected == SftpLayer::Next::Broken) {
            EXPECT_EQ(peer.layer.errorText(), text::kNoValidPacket);
        }
    }
}

TEST(SftpFraming, PacketsSplitAnywhereComeOutWhole) {
    ScriptedPeer peer;
    // The DATA packet takes 70013 bytes: 4 for the length, 1 for the type, 4 for the id, 4 for the
    // string length and 70000 of data. With pieces of 777 bytes it ends 83 bytes into the 91st
    // piece, and the 34-byte STATUS and 14-byte HANDLE finish in that same piece.
    const std::string stream = ScriptedPeer::data(256, std::string(70000, 'a')) +
                               ScriptedPeer::status(257, 1) + ScriptedPeer::handle(258, "h");
    std::vector<std::uint8_t> types;
    Packet p;
    for (std::size_t at = 0; at < stream.size(); at += 777) {
        // substr stops at the end of the stream, so the last piece is just 131 bytes. The loop
        // below must then take three packets from one feed.
        peer.layer.feed(std::string_view(stream).substr(at, 777));
        while (peer.layer.nextPacket(p) == SftpLayer::Next::Packet)
            types.push_back(p.type);
    }
    // Comparing the whole list also catches a packet that is lost, repeated or out of order.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{kData, kStatus, kHandle}));
}

// The replies are all well framed, so nextPacket() accepts them and the verdict is left to
// takeVersion(). The last case is a packet of one type byte with no number behind it.
TEST(SftpStart, VersionIsChecked) {
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        const char* error;
    } cases[] = {
        {"version 3", ScriptedPeer::version(3), true, ""},
        {"version 4", ScriptedPeer::version(4), false, text::kTooAdvanced},
        {"not VERSION", ScriptedPeer::status(0, 0), false, text::kNoVersion},
        {"VERSION without a number", ScriptedPeer::raw(1, "\x02"), false, text::kNoVersion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer;
        peer.layer.sendInit();
        // Reading the requests also empties the peer's framer, so the count of one shows that
        // sendInit() wrote a single packet.
        const auto init = peer.sent();
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].type, kInit);
        EXPECT_EQ(init[0].id, kProtocolVersion) << "INIT carries the version where ids go";
        Packet p;
        ASSERT_EQ(peer.deliver(c.reply, p), SftpLayer::Next::Packet);
        EXPECT_EQ(peer.layer.takeVersion(p), c.ok);
        EXPECT_EQ(peer.layer.errorText(), c.error);
    }
}

TEST(SftpStart, TheExtensionsOfVersionAreKept) {
    // Without them a copy could not replace a file in one step: version
    // 3's RENAME refuses an existing target.
    const auto version = [](const std::string& tail) {
        // finish() sets the length for the number 3 alone. The tail added afterwards is not
        // counted until the loop below rewrites the length.
        PacketWriter w(kVersion);
        w.u32(3);
        return w.finish().append(tail);
    };
    // Borrows the writer for its length-prefixed strings; the packet type given here is cut off
    // again and has no effect.
    const auto pair = [](std::string_view name, std::string_view data) {
        PacketWriter w(kVersion);
        w.string(name).string(data);
        return w.finish().substr(5); // the fields without length and type
    };
    // A broken pair must not undo what was read before it: in the truncated case the length says 9
    // and three bytes follow, yet the extension ahead of it still counts.
    struct Case {
        const char* name;
        std::string tail;
        bool posixRename;
    } cases[] = {
        {"none", "", false},
        {"posix-rename among others",
         pair("statvfs@openssh.com", "2") + pair(kPosixRename, "1") +
             pair("fsync@openssh.com", "1"),
         true},
        {"a truncated pair after it",
         pair(kPosixRename, "1") + std::string("\0\0\0\x09"
                                               "abc",
                                               7),
         true},
        {"only a name without its data", std::string("\0\0\0\x18") + kPosixRename, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string packet = version(c.tail);
        // The length in front counts the tail too.
        const std::uint32_t length = static_cast<std::uint32_t>(packet.size() - 4);
        // The length is big-endian, so i = 0 takes the top byte with a shift of 24 and i = 3 the
        // lowest with 0. Without a tail the packet is 9 bytes long and gets 0, 0, 0, 5.
        for (int i = 0; i < 4; ++i)
            packet[static_cast<std::size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
        ScriptedPeer peer;
        Packet p;
        ASSERT_EQ(peer.deliver(packet, p), SftpLayer::Next::Packet);
        // Expected in every case: a damaged extension list does not make the start fail.
        EXPECT_TRUE(peer.layer.takeVersion(p));
        EXPECT_EQ(peer.layer.offers(kPosixRename), c.posixRename);
    }

    // This peer never received a VERSION, and the request still goes out. Sending does not depend
    // on offers(), so asking first is up to the caller.
    ScriptedPeer peer;
    peer.layer.sendPosixRename("/a.tarn-part", "/a");
    const auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, kExtended);
    EXPECT_EQ(sent[0].handle_or_path, kPosixRename) << "the request names the extension first";
}

TEST(SftpRequests, IdsAreMatchedAndStaleRepliesNeverTakeANewRequest) {
    ScriptedPeer peer;
    const std::uint32_t first = peer.layer.sendRealpath(".");
    const std::uint32_t second = peer.layer.sendMkDir("/x");
    EXPECT_EQ(first, kFirstRequestId);
    EXPECT_EQ(second, kFirstRequestId + 1);

    Packet p;
    // Id 999 was never given out. The packet is well framed and passes nextPacket(); the mismatch
    // shows when findRequest() looks for its owner.
    ASSERT_EQ(peer.deliver(ScriptedPeer::status(999, 0), p), SftpLayer::Next::Packet);
    EXPECT_FALSE(peer.layer.findRequest(p));
    EXPECT_EQ(peer.layer.errorText(), text::kIdMismatch);

    // The first request is abandoned (a cancelled operation) while its reply
    // is still owed.
    peer.layer.abandon(first);
    // At this point ids 256 and 257 are both still owed a reply, the first although nobody waits
    // for it any more.
    const std::uint32_t third = peer.layer.sendRmDir("/y");
    // Without keeping abandoned ids taken, the next request would reuse id
    // 256 and take the stale reply meant for the abandoned one.
    EXPECT_NE(third, first);
    ASSERT_EQ(peer.deliver(ScriptedPeer::status(first, 4), p), SftpLayer::Next::Packet);
    EXPECT_FALSE(peer.layer.findRequest(p)) << "the stale reply is dropped";
    ASSERT_EQ(peer.deliver(ScriptedPeer::status(third, 0), p), SftpLayer::Next::Packet);
    // The result carries the type of the original request, since a STATUS reply does not say what
    // it answers.
    const auto r = peer.layer.findRequest(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, kRmDir);
    // Dropping the stale reply is what released 256. The MKDIR is never answered in this test, so
    // 257 stays taken.
    EXPECT_EQ(peer.layer.sendRemove("/z"), first) << "the id is free once its reply came";
}

TEST(SftpReplies, StatusCodesGiveTheirTexts) {
    // Codes 0 to 8 have texts of their own. 9 is the first beyond them and 0xffffffff the largest
    // possible, so a lookup without a range check would fail here.
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {0, "unexpected OK response"},
        {1, "end of file"},
        {2, "no such file or directory"},
        {3, "permission denied"},
        {4, "failure"},
        {5, "bad message"},
        {6, "no connection"},
        {7, "connection lost"},
        {8, "operation unsupported"},
        {9, "unknown error code"},
        {0xffffffff, "unknown error code"},
    };
    for (const auto& [code, text] : rows) {
        SCOPED_TRACE(code);
        ScriptedPeer peer;
        Packet p;
        ASSERT_EQ(peer.deliver(ScriptedPeer::status(256, code), p), SftpLayer::Next::Packet);
        const Status s = peer.layer.decodeStatus(p);
        // End of file has its own result because a download or a listing ends with it normally;
        // other nonzero codes are failures.
        EXPECT_EQ(s, code == 0 ? Status::Ok : code == 1 ? Status::Eof : Status::Failed);
        EXPECT_EQ(peer.layer.errorText(), text);
        // As an int, 0xffffffff becomes -1, which is what errorCode() must give for the last row.
        EXPECT_EQ(peer.layer.errorCode(), static_cast<int>(code));
    }
}

TEST(SftpReplies, MalformedRepliesFailWithTheirTexts) {
    // The first 13 bytes are length, type, id and count. The rest is added unchecked, so the count
    // and the entries can disagree.
    auto name = [](std::uint32_t count, std::string rest) {
        PacketWriter w(kName);
        w.u32(256).u32(count);
        return w.finish().substr(0, 13) + rest;
    };
    auto fix = [](std::string packet) {
        // Rewrites the length field to the bytes present.
        const auto n = static_cast<std::uint32_t>(packet.size() - 4);
        return ScriptedPeer::raw(n, packet.substr(4));
    };
    // One peer can serve the whole test because each packet's outer length is right. What is wrong
    // lies inside, so the framer never loses its place.
    ScriptedPeer peer;
    Packet p;

    // A REALPATH answer must hold exactly one name; this one announces two.
    ASSERT_EQ(peer.deliver(fix(name(2, "")), p), SftpLayer::Next::Packet);
    EXPECT_FALSE(peer.layer.takeRealpath(p));
    EXPECT_EQ(peer.layer.errorText(), text::kRealpathCount);

    ASSERT_EQ(peer.deliver(fix(name(1, std::string("\0\0\0\x09"
                                                   "abc",
                                                   7))),
                           p),
              SftpLayer::Next::Packet);
    EXPECT_FALSE(peer.layer.takeRealpath(p)) << "string longer than the packet";
    EXPECT_EQ(peer.layer.errorText(), text::kRealpathMalformed);

    // The full HANDLE packet has 14 bytes. Keeping 10 leaves a single byte of the handle's
    // four-byte length.
    ASSERT_EQ(peer.deliver(fix(ScriptedPeer::handle(256, "h").substr(0, 10)), p),
              SftpLayer::Next::Packet);
    EXPECT_FALSE(peer.layer.takeHandle(p, true));
    EXPECT_EQ(peer.layer.errorText(), text::kOpenDirMalformed);

    std::vector<NameEntry> names;
    // The 24 zero bytes have room for two minimal entries of 12 bytes: two empty strings and the
    // attribute flags. Trusting the count of 0x40000000 would mean reserving memory for over a
    // billion entries.
    ASSERT_EQ(peer.deliver(fix(name(0x40000000, std::string(24, '\0'))), p),
              SftpLayer::Next::Packet);
    EXPECT_EQ(peer.layer.takeNames(p, names), Status::Failed) << "a count beyond the bytes";
    EXPECT_TRUE(names.empty());

    // Extended attributes announcing more pairs than fit.
    PacketWriter w(kName);
    // The entry reads well up to its attributes. They then announce 0xffffffff pairs, and the
    // packet ends there.
    w.u32(256).u32(1).string("f").string("-rw-r--r-- 1 a b 1 Jan 1 2020 f");
    w.u32(kAttrExtended).u32(0xffffffff);
    ASSERT_EQ(peer.deliver(w.finish(), p), SftpLayer::Next::Packet);
    EXPECT_EQ(peer.layer.takeNames(p, names), Status::Failed);

    std::string data;
    ASSERT_EQ(peer.deliver(ScriptedPeer::data(256, std::string(101, 'x')), p),
              SftpLayer::Next::Packet);
    // The second argument is the number of bytes asked for, so 101 bytes against 100 is one too
    // many.
    EXPECT_EQ(peer.layer.takeData(p, 100, data), Status::Failed);
    EXPECT_EQ(peer.layer.errorText(), text::kReadTooLong);
}

// Fixture for downloads with a window of four READs of 4096 bytes, few enough to answer by hand.
// Tests that loop over cases must replace owner and peer together, because peer is a plain pointer
// to what owner holds.
class SftpDownloadTest : public ::testing::Test {
protected:
    // Answers the READs in the order given by the callback.
    PipelineSettings small{4096, 4};
    // Declared before peer, whose initializer reads it; members are initialized in the order they
    // are declared.
    std::unique_ptr<ScriptedPeer> owner = std::make_unique<ScriptedPeer>();
    ScriptedPeer* peer = owner.get();

    // Takes a reply down the whole path: framing, matching the id, then the download. A failed
    // ASSERT leaves this helper but not the calling test. Pass expectOk as false where the reply
    // should make the download fail.
    void reply(const std::string& bytes, Download& d, bool expectOk = true) {
        Packet p;
        ASSERT_EQ(peer->deliver(bytes, p), SftpLayer::Next::Packet);
        const auto r = peer->layer.findRequest(p);
        ASSERT_TRUE(r);
        EXPECT_EQ(d.takeReply(*r, p), expectOk) << peer->layer.errorText();
    }

    // Collects what can be delivered now. It stops either because the next block is still pending
    // or because the end is reached, and ended tells the caller which. The piece that comes with
    // the end mark is not added.
    std::string drain(Download& d, bool& ended) {
        std::string out;
        ended = false;
        bool end = false;
        while (auto piece = d.takeNext(end)) {
            if (end) {
                ended = true;
                break;
            }
            out += *piece;
        }
        return out;
    }
};

TEST_F(SftpDownloadTest, TenThousandBytesInFourBlocks) {
    const std::string file(10000, 'q');
    // The constructor already sends a full window of READs, before any reply and without knowing
    // the file's size.
    Download d(peer->layer, "H", 0, small);
    const auto reads = peer->sent();
    ASSERT_EQ(reads.size(), 4u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].type, kRead);
        EXPECT_EQ(reads[i].handle_or_path, "H");
        EXPECT_EQ(reads[i].offset, 4096 * i);
        EXPECT_EQ(reads[i].length, 4096u);
    }
    reply(ScriptedPeer::data(reads[0].id, file.substr(0, 4096)), d);
    reply(ScriptedPeer::data(reads[1].id, file.substr(4096, 4096)), d);
    // This block has 1808 bytes, 10000 less 8192. A short block is fine here because nothing
    // follows it: the fourth READ, at 12288, gets end of file.
    reply(ScriptedPeer::data(reads[2].id, file.substr(8192)), d);
    reply(ScriptedPeer::status(reads[3].id, kStatusEof), d);
    bool ended = false;
    EXPECT_EQ(drain(d, ended), file);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(d.done());
}

TEST_F(SftpDownloadTest, RepliesOutOfOrderAreDeliveredInOrderAndTheWindowRefills) {
    Download d(peer->layer, "H", 1000, small);
    auto reads = peer->sent();
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].offset, 1000u) << "a resumed download starts at its offset";
    // The second block arrives first and has to be held back, since the one at offset 1000 is
    // still missing.
    reply(ScriptedPeer::data(reads[1].id, std::string(4096, 'b')), d);
    bool ended = false;
    EXPECT_EQ(drain(d, ended), "") << "nothing while the oldest block is pending";
    reply(ScriptedPeer::data(reads[0].id, std::string(4096, 'a')), d);
    EXPECT_EQ(drain(d, ended), std::string(4096, 'a') + std::string(4096, 'b'));
    // Draining two blocks freed two of the four places. The first window covered 1000 to 17383, so
    // the next READ starts at 17384.
    d.queueReads();
    const auto more = peer->sent();
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].offset, 1000u + 4 * 4096);
}

TEST_F(SftpDownloadTest, ShortBlockInMidFileFails) {
    // In both orders: the short block first, or the later full one first.
    for (bool shortFirst : {true, false}) {
        SCOPED_TRACE(shortFirst);
        owner = std::make_unique<ScriptedPeer>();
        peer = owner.get();
        // Lives inside the loop body, so it is gone before the next round replaces the peer whose
        // layer it was given.
        Download d(peer->layer, "H", 0, small);
        const auto reads = peer->sent();
        ASSERT_EQ(reads.size(), 4u);
        reply(ScriptedPeer::data(reads[0].id, std::string(4096, 'a')), d);
        if (shortFirst) {
            // Accepted for now, as 100 bytes could be the end of the file. The full block at 8192
            // then proves a gap from 4196 on, and that reply fails.
            reply(ScriptedPeer::data(reads[1].id, std::string(100, 'b')), d);
            reply(ScriptedPeer::data(reads[2].id, std::string(4096, 'c')), d, false);
        } else {
            // Here the later block is already in, so the short one fails as soon as it arrives.
            reply(ScriptedPeer::data(reads[2].id, std::string(4096, 'c')), d);
            reply(ScriptedPeer::data(reads[1].id, std::string(100, 'b')), d, false);
        }
        EXPECT_EQ(peer->layer.errorText(), text::kShortRead);
        EXPECT_TRUE(d.failed());
        // The fourth READ was never answered. After cleanup() it no longer counts as outstanding.
        d.cleanup();
        EXPECT_EQ(peer->layer.outstanding(), 0u);
    }
}

TEST_F(SftpDownloadTest, ReadReturningMoreThanAskedFails) {
    Download d(peer->layer, "H", 0, small);
    const auto reads = peer->sent();
    reply(ScriptedPeer::data(reads[0].id, std::string(4097, 'a')), d, false);
    EXPECT_EQ(peer->layer.errorText(), text::kReadTooLong);
    bool ended = false;
    EXPECT_EQ(drain(d, ended), "") << "the failed block is never delivered";
}

TEST_F(SftpDownloadTest, DataPastTheFilesSizeFailsAndIsNeverDelivered) {
    // A server that announced a small file and kept sending filled the disk.
    struct Case {
        const char* name;
        std::uint64_t size;
        bool sizeFirst;     // the FSTAT answered before the READs
        std::string second; // the answer to the second READ (at 4096)
        std::string delivered;
        bool ok;
    };
    const std::string a(4096, 'a');
    // The second READ starts at 4096, so with a size of 5000 just 904 of its bytes belong to the
    // file. Those are still delivered when the server sends more; the excess is cut off and the
    // download fails.
    const Case cases[] = {
        {"exactly the size", 5000, true, std::string(904, 'b'), a + std::string(904, 'b'), true},
        {"a block across the size", 5000, true, std::string(4096, 'b'), a + std::string(904, 'b'),
         false},
        {"a block wholly past the size", 4096, true, std::string(10, 'b'), a, false},
        {"the size known after the data", 5000, false, std::string(4096, 'b'),
         a + std::string(904, 'b'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner = std::make_unique<ScriptedPeer>();
        peer = owner.get();
        // Sent before the download starts, so the FSTAT is sent[0] and the four READs follow from
        // sent[1].
        const std::uint32_t fstat = peer->layer.sendFstat("H");
        Download d(peer->layer, "H", 0, small);
        const auto sent = peer->sent();
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(sent[0].type, kFstat);
        const auto answerSize = [&] {
            Packet p;
            ASSERT_EQ(peer->deliver(ScriptedPeer::attrs(fstat, c.size), p),
                      SftpLayer::Next::Packet);
            ASSERT_TRUE(peer->layer.findRequest(p));
            const auto attributes = peer->layer.takeAttributes(p);
            ASSERT_TRUE(attributes);
            // setSize() reports a failure itself when too much data is already there, which
            // happens only in the case where the size comes last.
            EXPECT_EQ(d.setSize(attributes->size), c.ok || c.sizeFirst);
        };
        if (c.sizeFirst)
            answerSize();
        reply(ScriptedPeer::data(sent[1].id, a), d);
        // Without a known size the oversized block cannot be judged yet and is accepted; the
        // failure then comes from setSize().
        reply(ScriptedPeer::data(sent[2].id, c.second), d, c.ok || !c.sizeFirst);
        if (c.ok)
            reply(ScriptedPeer::status(sent[3].id, kStatusEof), d);
        if (!c.sizeFirst)
            answerSize();
        bool ended = false;
        EXPECT_EQ(drain(d, ended), c.delivered);
        EXPECT_EQ(d.failed(), !c.ok);
        if (!c.ok) {
            EXPECT_EQ(peer->layer.errorText(), "the server sent more than the file's size of " +
                                                   std::to_string(c.size) + " bytes");
        }
    }
}

TEST(SftpUpload, WritesAreBoundedByTheWindowAndRefusalsFail) {
    test::ScriptedPeer peer;
    // Blocks of 10 bytes with two in flight, starting at offset 1000 as a resumed upload would.
    Upload u(peer.layer, "H", 1000, PipelineSettings{10, 2});
    EXPECT_TRUE(u.ready());
    u.queueWrite("0123456789");
    u.queueWrite("abcdefghij");
    EXPECT_FALSE(u.ready());
    const auto writes = peer.sent();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].offset, 1000u);
    EXPECT_EQ(writes[1].offset, 1010u);
    Packet p;
    // The second write is answered first, and with a refusal, so replies must be matched by id and
    // not by order.
    ASSERT_EQ(peer.deliver(test::ScriptedPeer::status(writes[1].id, 3), p),
              SftpLayer::Next::Packet);
    auto r = peer.layer.findRequest(p);
    ASSERT_TRUE(r);
    EXPECT_FALSE(u.takeReply(*r, p));
    EXPECT_EQ(peer.layer.errorText(), "permission denied");
    // A refused write gives its place in the window back just as a successful one does.
    EXPECT_TRUE(u.ready());
    ASSERT_EQ(peer.deliver(test::ScriptedPeer::status(writes[0].id, 0), p),
              SftpLayer::Next::Packet);
    r = peer.layer.findRequest(p);
    ASSERT_TRUE(r);
    // The result speaks for this reply alone; the earlier refusal does not turn it false.
    EXPECT_TRUE(u.takeReply(*r, p));
    // done() is true although one write was refused: it does not mean success, so a caller must
    // act on the false from takeReply().
    EXPECT_TRUE(u.done());
}

} // namespace
} // namespace tarn
