// tarn-cli end to end against vsftpd on 127.0.0.1, plain and explicit TLS.

#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace tarn {
namespace {

struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CliTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        test::VsftpdOptions o;
        o.tls = GetParam();
        o.certificateFile = certs.serverCert;
        o.keyFile = certs.serverKey;
        server = std::make_unique<test::VsftpdServer>(o);
        ASSERT_TRUE(server->started()) << server->output();
    }

    std::string url(const std::string& name) const {
        return std::string(GetParam() ? "ftpes" : "ftp") +
               "://127.0.0.1:" + std::to_string(server->port) + server->root + "/" + name;
    }

    Result run(const QStringList& args, const QString& password = "tarn@example.org") {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARN_PASSWORD", password);
        env.insert("SSL_CERT_FILE", QString::fromStdString(certs.caCert));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(local.path());
        p.start(TARN_CLI_PATH, args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
        }
        return {p.exitCode(), p.readAllStandardOutput().toStdString(),
                p.readAllStandardError().toStdString()};
    }

    test::TestCertificates certs;
    std::unique_ptr<test::VsftpdServer> server;
    QTemporaryDir local;
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(CliTest, RoundTripListAndErrors) {
    std::string data(700000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919) >> 3);
    const std::string original = local.filePath("original.bin").toStdString();
    std::ofstream(original, std::ios::binary) << data;

    Result put = run({"--log", "put", "original.bin", QString::fromStdString(url("up.bin"))});
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_NE(put.err.find("> PASS *********"), std::string::npos) << put.err;
    EXPECT_EQ(put.err.find("tarn@example.org"), std::string::npos) << "password in the log";

    Result active = run({"--active", "get", QString::fromStdString(url("up.bin")), "back.bin"});
    ASSERT_EQ(active.exitCode, 0) << active.err;
    EXPECT_EQ(fileText(local.filePath("back.bin").toStdString()), data) << "byte for byte";

    Result ls = run({"ls", QString::fromStdString(url(""))});
    ASSERT_EQ(ls.exitCode, 0) << ls.err;
    EXPECT_NE(ls.out.find(" 700000 "), std::string::npos) << ls.out;
    EXPECT_NE(ls.out.find("up.bin"), std::string::npos) << ls.out;

    Result mv = run({"mv", QString::fromStdString(url("up.bin")), "moved.bin"});
    EXPECT_EQ(mv.exitCode, 0) << mv.err;
    Result missing = run({"get", QString::fromStdString(url("up.bin")), "x.bin"});
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.err.find("550"), std::string::npos) << missing.err;
    Result rm = run({"rm", QString::fromStdString(url("moved.bin"))});
    EXPECT_EQ(rm.exitCode, 0) << rm.err;

    Result refused = run({"ls", QString::fromStdString(url(""))},
                         QString::fromLatin1(test::VsftpdServer::kBannedPassword));
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("Server rejected the authentication"), std::string::npos)
        << refused.err;
}

TEST(CliBrokenDownloadTest, ADownloadThatDoesNotEndInOrderExitsNonZero) {
    // Each of these wrote part of the file and exited 0.
    enum class End { Short, Reset, NoTlsClose };
    struct Case {
        const char* name;
        bool tls;
        End end;
        const char* error;
    };
    const Case cases[] = {
        {"stops early", false, End::Short, "ended before the whole file came"},
        {"reset", false, End::Reset, "The data connection broke"},
        {"TLS close missing", true, End::NoTlsClose, "The data connection broke"},
    };
    test::TestCertificates certs;
    ASSERT_TRUE(certs.ok());
    const test::ServerTls tls{certs.serverCert, certs.serverKey};
    const std::string body(200000, 'b');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedDataPort data(tls);
        std::vector<test::ScriptStep> steps = {test::greet("220 Ready\r\n")};
        if (c.tls) {
            test::ScriptStep auth = test::reply("234 Go ahead\r\n");
            auth.startTls = true;
            steps.push_back(auth);
        }
        for (const char* r : {"331 Password\r\n", "230 In\r\n", "257 \"/\"\r\n", "200 Type\r\n"})
            steps.push_back(test::reply(r));
        if (c.tls) {
            steps.push_back(test::reply("200 PBSZ=0\r\n"));
            steps.push_back(test::reply("200 PROT P\r\n"));
        }
        steps.push_back(test::reply(data.pasv()));
        test::ScriptStep retr = test::reply("150 Opening BINARY mode data connection for f.bin (" +
                                            std::to_string(body.size()) + " bytes)\r\n");
        retr.after = [&data, &body, c] {
            if (!data.accept(c.tls))
                return;
            if (c.end == End::Short) {
                data.send(body.substr(0, body.size() / 2));
                data.close();
            } else if (c.end == End::Reset) {
                data.send(body.substr(0, 1000));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                data.close(true);
            } else {
                data.send(body);
                data.close();
            }
        };
        steps.push_back(retr);
        steps.push_back({false, {"226 Transfer complete\r\n"}, false});
        test::ScriptedFtpServer server(steps, tls);

        QTemporaryDir local;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TARN_PASSWORD", "pw");
        env.insert("SSL_CERT_FILE", QString::fromStdString(certs.caCert));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(local.path());
        const QString url = QString(c.tls ? "ftpes" : "ftp") +
                            "://bob@127.0.0.1:" + QString::number(server.port) + "/f.bin";
        p.start(TARN_CLI_PATH, {"--binary", "get", url, "f.bin"});
        ASSERT_TRUE(p.waitForFinished(20000));
        const std::string err = p.readAllStandardError().toStdString();
        EXPECT_NE(p.exitCode(), 0) << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CliTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

} // namespace
} // namespace tarn
