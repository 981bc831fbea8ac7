/*
 * TestCertificates does its work in the constructor: it fills in six file paths, writes the
 * extension file and runs four openssl commands, of which the third signs the request of the
 * second with the key made by the first. The files last as long as the object, because the
 * temporary directory goes with it, so a server using them must end first. ScopedCertFile works
 * apart from that: it sets SSL_CERT_FILE and puts the earlier state back when it ends, so nested
 * objects must end in reverse order.
 */
#pragma once

// A throwaway certificate authority and a server certificate signed by it,
// made with the openssl command in a temporary directory. The server
// certificate names localhost and 127.0.0.1. A second, self-signed
// certificate stands for a server nobody trusts.

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarn::test {

class TestCertificates {
public:
    TestCertificates() {
        if (!dir_.isValid())
            return;
        const std::string d = dir_.path().toStdString();
        caKey = d + "/ca.key";
        caCert = d + "/ca.pem";
        serverKey = d + "/server.key";
        serverCert = d + "/server.pem";
        strangerKey = d + "/stranger.key";
        strangerCert = d + "/stranger.pem";
        const std::string ext = d + "/server.ext";
        std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                              "basicConstraints=CA:FALSE\n"
                              "keyUsage=digitalSignature,keyEncipherment\n"
                              "extendedKeyUsage=serverAuth\n";
        // The commands share one log and ">" empties it each time, so after a failure it holds the
        // messages of the command that failed: && starts none after it.
        const std::string q = " 2>" + d + "/openssl.log";
        ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout " +
                  caKey + " -out " + caCert + " -days 2 -subj /CN=Tarn-Test-CA" + q) &&
              run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout " +
                  serverKey + " -out " + d + "/server.csr -subj /CN=localhost" + q) &&
              run("openssl x509 -req -in " + d + "/server.csr -CA " + caCert + " -CAkey " + caKey +
                  " -CAcreateserial -days 2 -extfile " + ext + " -out " + serverCert + q) &&
              run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                  " -keyout " +
                  strangerKey + " -out " + strangerCert +
                  " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1" + q);
    }

    bool ok() const { return ok_; }
    std::string dir() const { return dir_.path().toStdString(); }

    std::string caKey, caCert, serverKey, serverCert, strangerKey, strangerCert;

private:
    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

    QTemporaryDir dir_;
    bool ok_ = false;
};

// Points OpenSSL's default trust store at one file for the life of the object.
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& file) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            // The value is copied because setenv below may invalidate the pointer getenv returned.
            had_ = true;
            old_ = old;
        }
        setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~ScopedCertFile() {
        if (had_)
            setenv("SSL_CERT_FILE", old_.c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }

private:
    // Tells a variable that was set but empty from one that was not set at all.
    bool had_ = false;
    std::string old_;
};

} // namespace tarn::test
