#pragma once

// tarn-cli against vsftpd on 127.0.0.1, plain (parameter false) or with
// explicit TLS (true), run in a temporary directory of the test's own.

#include "tests/app/CliRunner.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VsftpdServer.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace tarn::test {

class CliFtpFixture : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        VsftpdOptions o;
        o.tls = GetParam();
        o.certificateFile = certs.serverCert;
        o.keyFile = certs.serverKey;
        server = std::make_unique<VsftpdServer>(o);
        ASSERT_TRUE(server->started()) << server->output();
    }

    // The URL of name in the server's directory.
    std::string url(const std::string& name) const {
        return std::string(GetParam() ? "ftpes" : "ftp") +
               "://127.0.0.1:" + std::to_string(server->port) + server->root + "/" + name;
    }

    // Without a terminal, as in a script, trusting the server's certificate.
    CliResult run(const QStringList& args, const QString& password = "tarn@example.org") {
        return runCli(
            args, local.path(),
            {{"TARN_PASSWORD", password}, {"SSL_CERT_FILE", QString::fromStdString(certs.caCert)}});
    }

    TestCertificates certs;
    std::unique_ptr<VsftpdServer> server;
    QTemporaryDir local;
};

} // namespace tarn::test
