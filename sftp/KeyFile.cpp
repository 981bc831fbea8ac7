#include "sftp/KeyFile.h"

#include <QByteArray>
#include <QFile>

namespace tarn {

namespace {
constexpr qint64 kMaxKeyFileBytes = 1024 * 1024;
constexpr char kOpenSshBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char kOpenSshEnd[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kOpenSshMagic[] = "openssh-key-v1"; // followed by a zero byte
} // namespace

bool isEncryptedKeyFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.read(kMaxKeyFileBytes);
    if (text.contains("ENCRYPTED"))
        return true; // PEM: "Proc-Type: 4,ENCRYPTED" or "BEGIN ENCRYPTED PRIVATE KEY"
    const qsizetype begin = text.indexOf(kOpenSshBegin);
    const qsizetype end = text.indexOf(kOpenSshEnd);
    if (begin < 0 || end < begin)
        return false;
    const qsizetype bodyStart = begin + qsizetype(sizeof(kOpenSshBegin) - 1);
    const QByteArray body = QByteArray::fromBase64(text.mid(bodyStart, end - bodyStart));
    // The magic, then the cipher name as a string: a 32-bit length and the name.
    const qsizetype at = qsizetype(sizeof(kOpenSshMagic));
    if (!body.startsWith(kOpenSshMagic) || body.size() < at + 4)
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(body.constData() + at);
    const quint32 length =
        (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
    if (length > 64 || body.size() < at + 4 + qsizetype(length))
        return true; // unreadable: let the passphrase question decide
    return body.mid(at + 4, length) != "none";
}

} // namespace tarn
