#pragma once

// What a server says it offers in its answer to FEAT (RFC 2389). The
// connection asks once per login and uses each extension only when it is
// listed.

#include <string>
#include <string_view>

namespace tarn {

struct FtpFeatures {
    bool asked = false; // FEAT was answered (even refused) on this connection
    bool mlsd = false;  // MLSD, or MLST which implies it
    bool mlst = false;
    bool mfmt = false;
    bool mdtm = false;
    bool size = false;
    bool epsv = false;
    bool eprt = false;
    bool utf8 = false;
    bool rest_stream = false;

    // The features listed by a FEAT reply's text (all its lines). A reply
    // that is not 211 lists none.
    static FtpFeatures fromReply(int code, std::string_view text);
    // The names listed, for the log: "MLSD MFMT SIZE EPSV".
    std::string summary() const;
};

} // namespace tarn
