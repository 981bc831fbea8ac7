// tarn-cli end to end against vsftpd on 127.0.0.1, plain and explicit TLS.

#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Modes, CliTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

} // namespace
} // namespace tarn
