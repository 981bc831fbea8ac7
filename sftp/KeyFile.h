#pragma once

#include <string>

namespace tarn {

// Whether the private-key file at path is encrypted and so needs a
// passphrase: an OpenSSH-format key whose cipher is not "none", or a PEM key
// marked encrypted. False for a file that cannot be read.
bool isEncryptedKeyFile(const std::string& path);

} // namespace tarn
