#include "net/SockManager.h"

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
    });
}

} // namespace tarn
