/*
 * Checks a key-value store whose keys ignore case: its text form, the session values laid over the
 * stored ones, pattern operations on keys, and the integer reader for setting values.
 */
#include "core/ServerConfiguration.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(ServerConfiguration, KeysIgnoreCaseAndKeepTheirFirstCase) {
    auto p = makeRef<ServerConfiguration>();
    p->Set("port", "21");
    EXPECT_EQ(p->Get("PORT"), "21");
    // The second Set replaces the value but not the key, which stays "port".
    p->Set("Port", "2121");
    EXPECT_EQ(p->Get("port"), "2121");
    EXPECT_EQ(p->Entries().begin()->first, "port");
    EXPECT_EQ(p->Get("missing", "x"), "x");
}

TEST(ServerConfiguration, TextFormRoundTripsAndStopsAtARecordWithoutEquals) {
    auto p = makeRef<ServerConfiguration>();
    p->Set("name", "A");
    p->Set("port", "21");
    EXPECT_EQ(p->Serialize(), std::string("name=A\x0Bport=21\x0B"));

    auto q = makeRef<ServerConfiguration>();
    // The literal is split after \x0B because a hex escape takes all hex digits that follow, and
    // the b of "broken" is one.
    q->Parse("name=A\x0B"
             "broken\x0B"
             "port=21\x0B");
    EXPECT_EQ(q->Serialize(), std::string("name=A\x0B"));

    auto r = makeRef<ServerConfiguration>();
    r->Set("kept", "1");
    // Only the first equals sign separates key and value. Parsing adds to the entries already
    // present.
    r->Parse("cmd=a=b==\x0B");
    EXPECT_EQ(r->Get("cmd"), "a=b==");
    EXPECT_EQ(r->Get("kept"), "1");
}

TEST(ServerConfiguration, ASessionValueIsNeverWrittenButMakesTheSessionsConnections) {
    auto p = makeRef<ServerConfiguration>();
    p->Set("password", "refused");
    p->Set("user", "me");
    // The session value shadows the stored one for Get and SerializeForSession, while Serialize
    // still writes "refused". The key keeps its stored case.
    p->setSessionValue("Password", "typed now");
    EXPECT_EQ(p->Get("password"), "typed now");
    EXPECT_EQ(p->Serialize(), std::string("password=refused\x0Buser=me\x0B"));
    EXPECT_EQ(p->SerializeForSession(), std::string("password=typed now\x0Buser=me\x0B"));
}

TEST(ServerConfiguration, PatternsAreCaseInsensitiveUnanchoredAndBadOnesMatchNothing) {
    auto p = makeRef<ServerConfiguration>();
    p->Set("connect.proxy_port", "8080");
    p->Set("MODE.txt", "2");
    p->Set("mode.", "x");
    EXPECT_TRUE(p->HasKeyMatching("port"));
    EXPECT_TRUE(p->HasKeyMatching("^connect\\.."));
    EXPECT_FALSE(p->HasKeyMatching("(unclosed"));
    // This key equals the stored "MODE.txt" when case is ignored, so copying must leave one entry.
    KeyMap out{{"mode.txt", "keep"}};
    p->CopyKeys("mode\\..", out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at("mode.txt"), "keep") << "CopyKeys never overwrites";
    p->RemoveKeys("mode\\..");
    EXPECT_EQ(p->Get("mode.txt"), "");
    EXPECT_EQ(p->Get("mode."), "x") << "\"mode\\..\" needs a character after the dot";
}

// A prefix selects the base: 0x15 is 16 + 5 and 025 is 2 * 8 + 5, both 21. Reading stops at the
// first character that is no digit, and -1 wraps to the largest 32-bit value.
TEST(ParseSettingInteger, Table) {
    struct Case {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"21", 21}, {"0x15", 21},  {"025", 21},         {"0", 0},   {"", 0},
        {"abc", 0}, {"12abc", 12}, {"-1", 0xFFFFFFFFu}, {"0x3", 3}, {" 7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseSettingInteger(c.text), c.value);
    }
}

} // namespace
} // namespace tarn
