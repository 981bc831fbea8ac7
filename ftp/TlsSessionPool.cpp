/*
 * Stores the sessions the server gives and picks the one the next data connection offers. keep()
 * queues them, take() uses up the newest and falls back first on the accepted one, then on the
 * control connection's. accepted() is what fills the first fallback.
 */
#include "ftp/TlsSessionPool.h"

namespace tarn {

void TlsSessionPool::keep(TlsSession session) {
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1)
        return;
    fresh_.push_back(std::move(session));
    // A ninth session pushes out the oldest, at the end take() does not read from.
    while (fresh_.size() > kMaxSessions)
        fresh_.pop_front();
}

namespace {

TlsSessionPool::Offer offer(TlsSession kept, TlsSessionPool::Source source) {
    SSL_SESSION* copy = SSL_SESSION_dup(kept.get());
    if (!copy)
        return {};
    return {TlsSession(copy, SSL_SESSION_free), std::move(kept), source};
}

} // namespace

TlsSessionPool::Offer TlsSessionPool::take(TlsSession control) {
    if (!fresh_.empty()) {
        TlsSession s = std::move(fresh_.back());
        // Out of the queue it is no longer fresh, but the offer's kept still holds it for
        // accepted().
        fresh_.pop_back();
        return offer(std::move(s), Source::Fresh);
    }
    if (accepted_)
        return offer(accepted_, Source::Accepted);
    if (control)
        return offer(std::move(control), Source::Control);
    return {};
}

void TlsSessionPool::accepted(const Offer& offer) {
    if (offer.kept)
        accepted_ = offer.kept;
}

void TlsSessionPool::clear() {
    fresh_.clear();
    accepted_.reset();
}

const char* TlsSessionPool::sourceText(Source source) {
    switch (source) {
    case Source::Fresh:
        return "never offered before";
    case Source::Accepted:
        return "the one the server last accepted";
    case Source::Control:
        return "the control connection's";
    case Source::None:
        break;
    }
    return "none";
}

} // namespace tarn
