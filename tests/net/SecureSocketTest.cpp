#include "net/SecureSocket.h"

#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace tarn {
namespace {

// One TLS server connection on 127.0.0.1, run by our own server role on a
// thread: it accepts, handshakes with the given certificate, and then runs
// serve on the accepted socket.
class TlsServer {
public:
    TlsServer(std::string key, std::string cert, std::function<void(XSOCKET&)> serve = {}) {
        listener_ = XSOCKET::Create(AF_INET, SOCK_STREAM, kTlsExplicit);
        EXPECT_TRUE(listener_->Bind("127.0.0.1", 0));
        EXPECT_TRUE(listener_->Listen());
        port = listener_->GetLocalPort();
        thread_ = std::thread([this, key, cert, serve] {
            auto s = listener_->Accept(nullptr);
            if (!s)
                return;
            handshakeOk = s->ServerHandshake(key.c_str(), cert.c_str());
            if (handshakeOk && serve)
                serve(*s);
        });
    }
    ~TlsServer() {
        if (thread_.joinable())
            thread_.join();
    }
    void join() { thread_.join(); }

    std::uint16_t port = 0;
    std::atomic<bool> handshakeOk{false};

private:
    Ref<XSOCKET> listener_;
    std::thread thread_;
};

class SecureSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certs.ok()) << "openssl could not make test certificates"; }

    Ref<XSOCKET> connect(std::uint16_t port, const std::string& name = "127.0.0.1") {
        auto s = XSOCKET::Create(AF_INET, SOCK_STREAM, kTlsExplicit);
        EXPECT_TRUE(s->Connect(std::string("127.0.0.1"), port));
        s->AsSecured()->SetPeerName(name);
        return s;
    }

    test::TestCertificates certs;
    test::ScopedCertFile trust{certs.caCert};
};

TEST_F(SecureSocketTest, ExplicitSocketIsPlainUntilTheHandshake) {
    TlsServer server(certs.serverKey, certs.serverCert, [](XSOCKET& s) {
        char buf[5];
        if (s.Receive(buf, 5, 0, 0, nullptr) == 5)
            s.Send(buf, 5, 0, 0, nullptr);
    });
    auto s = connect(server.port);
    EXPECT_FALSE(s->IsSecured());
    ASSERT_TRUE(s->ClientHandshake()) << s->AsSecured()->GetTlsErrorText();
    EXPECT_TRUE(s->IsSecured());
    EXPECT_EQ(s->Send("hello", -1, 0, 0, nullptr), 5);
    char buf[5];
    EXPECT_EQ(s->Receive(buf, 5, 0, 0, nullptr), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(s->GetSent(), 5u) << "counters count plain bytes, not records";
    EXPECT_TRUE(server.handshakeOk);
}

TEST_F(SecureSocketTest, RefusesCertificatesThatDoNotVerify) {
    struct Case {
        const char* name;
        bool stranger;         // self-signed, not from the trusted authority
        const char* peerName;  // what the profile calls the server
        bool trustFingerprint; // the user trusted this exact certificate
        bool accepted;
    };
    const Case cases[] = {
        {"trusted authority, matching IP", false, "127.0.0.1", false, true},
        {"trusted authority, matching name", false, "localhost", false, true},
        {"trusted authority, other name", false, "ftp.example.org", false, false},
        {"unknown authority", true, "127.0.0.1", false, false},
        {"unknown authority, fingerprint trusted", true, "127.0.0.1", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = c.stranger ? certs.strangerKey : certs.serverKey;
        const std::string cert = c.stranger ? certs.strangerCert : certs.serverCert;
        std::string fingerprint;
        {
            // Learn the fingerprint the way a user would: from a refusal.
            TlsServer probe(key, cert);
            auto s = connect(probe.port, c.peerName);
            if (!s->ClientHandshake()) {
                fingerprint = s->AsSecured()->GetPeerFingerprint();
            }
        }
        TlsServer server(key, cert);
        auto s = connect(server.port, c.peerName);
        if (c.trustFingerprint) {
            ASSERT_FALSE(fingerprint.empty());
            s->AsSecured()->SetTrustedFingerprints({"00:11", fingerprint});
        }
        EXPECT_EQ(s->ClientHandshake(), c.accepted) << s->AsSecured()->GetTlsErrorText();
        EXPECT_EQ(s->IsSecured(), c.accepted);
        if (!c.accepted) {
            EXPECT_NE(s->AsSecured()->GetTlsErrorText().find("certificate verify failed"),
                      std::string::npos)
                << s->AsSecured()->GetTlsErrorText();
        }
    }
}

TEST_F(SecureSocketTest, AsksForNewKeysPastTheByteThreshold) {
    constexpr int kBlock = 4024;
    constexpr int kBlocks = 249; // 248 blocks stay under the threshold, 249 pass it
    TlsServer server(certs.serverKey, certs.serverCert, [](XSOCKET& s) {
        std::string data(kBlock, 'x');
        for (int i = 0; i < kBlocks; ++i)
            s.Send(data.data(), kBlock, 0, 0, nullptr);
        char c;
        s.Receive(&c, 1, 0, 0, nullptr); // stay until the client has read all
    });
    auto s = connect(server.port);
    ASSERT_TRUE(s->ClientHandshake());
    char buf[kBlock];
    for (int i = 0; i < kBlocks; ++i) {
        int got = 0;
        while (got < kBlock) {
            const int n = s->Receive(buf, kBlock - got, 0, 0, nullptr);
            ASSERT_GT(n, 0);
            got += n;
        }
        if (i == kBlocks - 2) {
            EXPECT_EQ(s->AsSecured()->KeyUpdatesRequested(), 0);
        }
    }
    EXPECT_GE(s->AsSecured()->KeyUpdatesRequested(), 1);
    s->Send("k", 1, 0, 0, nullptr);
}

// A download reads with bulk reads: the records already at hand come out in
// one Receive, and the end that followed them comes on the next call, as the
// same end (orderly close_notify, or a stream cut without it).
TEST_F(SecureSocketTest, BulkReadsHandOutTheRecordsAtHandThenTheirEnd) {
    struct Case {
        const char* name;
        bool closeNotify;
    };
    for (const Case c : {Case{"close_notify", true}, Case{"cut without close_notify", false}}) {
        SCOPED_TRACE(c.name);
        TlsServer server(certs.serverKey, certs.serverCert, [&c](XSOCKET& s) {
            for (const char fill : {'a', 'b', 'c'}) {
                const std::string record(1000, fill);
                s.Send(record.data(), 1000, 0, 0, nullptr);
            }
            if (c.closeNotify)
                s.AsSecured()->CloseNotify(1000);
            ::shutdown(s.GetHandle(), SHUT_RDWR);
        });
        auto s = connect(server.port);
        s->AsSecured()->SetBulkReadBuffer(64 * 1024);
        ASSERT_TRUE(s->ClientHandshake()) << s->AsSecured()->GetTlsErrorText();
        s->AsSecured()->StartBulkReads();
        server.join(); // everything the server sent is at hand
        s->SetBlocking(false);
        std::string got(8192, '\0');
        ASSERT_EQ(s->Receive(got.data(), 8192, 0, 0, nullptr), 3000);
        EXPECT_EQ(got.substr(0, 3000),
                  std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
        const int end = s->Receive(got.data(), 8192, 0, 0, nullptr);
        if (c.closeNotify) {
            EXPECT_EQ(end, 0);
        } else {
            EXPECT_EQ(end, -1);
            EXPECT_FALSE(s->WouldBlock());
        }
    }
}

TEST_F(SecureSocketTest, TextOptionsSetAndClearTheServerFiles) {
    auto s = XSOCKET::Create(AF_INET, SOCK_STREAM, kTlsExplicit);
    auto* secured = s->AsSecured();
    ASSERT_NE(secured, nullptr);
    EXPECT_EQ(secured->GetCertificateFile(), "cert.pem");
    EXPECT_TRUE(s->SetOption(kOptionCertificateFile, nullptr, 0, 0));
    EXPECT_EQ(secured->GetCertificateFile(), "");
    EXPECT_TRUE(s->SetOption(kOptionKeyFile, "my.key", 0, 0));
    EXPECT_EQ(secured->GetKeyFile(), "my.key");
    EXPECT_FALSE(s->ServerHandshake("", "c.pem")) << "an empty file name answers false";
    EXPECT_EQ(XSOCKET::Create(AF_INET, SOCK_STREAM, 0)->AsSecured(), nullptr);
}

} // namespace
} // namespace tarn
