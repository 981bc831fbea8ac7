#include "net/SockManager.h"

#include "platform/EventLoopThread.h"

#include <csignal>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tarn {

SOCKMANAGER::SOCKMANAGER() {
    Initialize();
}

SOCKMANAGER::~SOCKMANAGER() = default;

void SOCKMANAGER::Initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // TLS writes go through write(2), which would raise SIGPIPE on a
        // connection the peer closed; the error must come back as EPIPE.
        std::signal(SIGPIPE, SIG_IGN);
        // A loop thread's TLS work leaves OpenSSL state of that thread (its
        // random generators, its error queue): freed when the loop ends, not
        // in the thread's exit, which may come after the process ended.
        addLoopThreadEndCall([] { OPENSSL_thread_stop(); });
    });
}

} // namespace tarn
