// Which TLS session a data connection offers: one never offered before,
// newest first; then the session the server last accepted; then the
// control connection's. A handshake always gets a copy.

#include "ftp/TlsSessionPool.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

// The returned TlsSession owns the session and frees it with SSL_SESSION_free. The id is what
// makes it resumable; the tests compare pointers, so equal contents do not count as the same
// session.
TlsSession makeSession(int version, unsigned char id) {
    SSL_SESSION* s = SSL_SESSION_new();
    SSL_SESSION_set_protocol_version(s, version);
    const unsigned char bytes[4] = {id, id, id, id};
    SSL_SESSION_set1_id(s, bytes, sizeof(bytes));
    return TlsSession(s, SSL_SESSION_free);
}

using Source = TlsSessionPool::Source;

TEST(TlsSessionPoolTest, Tls13TicketsAreOfferedOnceNewestFirstThenTheAcceptedOne) {
    TlsSessionPool pool;
    const TlsSession control = makeSession(TLS1_3_VERSION, 0xC0);
    const TlsSession first = makeSession(TLS1_3_VERSION, 1);
    const TlsSession second = makeSession(TLS1_3_VERSION, 2);
    // The order of these calls matters: second is kept last and so must be offered first.
    pool.keep(first);
    pool.keep(second);
    pool.keep(TlsSession(SSL_SESSION_new(), SSL_SESSION_free)); // not resumable: dropped

    TlsSessionPool::Offer o = pool.take(control);
    EXPECT_EQ(o.kept, second);
    EXPECT_NE(o.session, second) << "a handshake gets a copy";
    EXPECT_EQ(o.source, Source::Fresh);
    EXPECT_EQ(pool.take(control).kept, first);
    o = pool.take(control);
    EXPECT_EQ(o.kept, control) << "nothing fresh, nothing accepted yet";
    EXPECT_EQ(o.source, Source::Control);

    // The session is named by the kept field, and the handshake's copy may be null. It counts as
    // accepted although another offer was made since.
    pool.accepted({nullptr, first, Source::Fresh});
    // Taken twice, because an accepted session stays in the pool, while a fresh one leaves it when
    // offered.
    for (int i = 0; i < 2; ++i) {
        o = pool.take(control);
        EXPECT_EQ(o.kept, first);
        EXPECT_EQ(o.source, Source::Accepted);
    }
    const TlsSession third = makeSession(TLS1_3_VERSION, 3);
    pool.keep(third);
    EXPECT_EQ(pool.take(control).kept, third) << "a new ticket comes before the accepted one";

    // first was still the accepted session, so Source::None shows that clear() drops that one too.
    pool.clear();
    EXPECT_EQ(pool.take(nullptr).source, Source::None);
}

TEST(TlsSessionPoolTest, ATls12SessionIsOfferedAgainOnceAcceptedAndThePoolKeepsTheNewestEight) {
    TlsSessionPool pool;
    const TlsSession session = makeSession(TLS1_2_VERSION, 7);
    pool.keep(session);
    TlsSessionPool::Offer o = pool.take(nullptr);
    EXPECT_EQ(o.kept, session);
    EXPECT_EQ(o.source, Source::Fresh);
    pool.accepted(o);
    o = pool.take(nullptr);
    EXPECT_EQ(o.kept, session);
    EXPECT_EQ(o.source, Source::Accepted);

    // Twelve go in and the count stops at 8. Only the number is checked here, not which ones
    // stayed.
    for (unsigned char i = 0; i < 12; ++i)
        pool.keep(makeSession(TLS1_3_VERSION, i));
    EXPECT_EQ(pool.fresh(), 8u);
}

} // namespace
} // namespace tarn
