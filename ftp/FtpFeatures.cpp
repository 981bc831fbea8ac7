/*
 * Turns the server's answer to FEAT into flags, line by line, and writes the flags out again as
 * text for the log. The FTP operations read the flags to choose commands, such as MLSD over LIST.
 */
#include "ftp/FtpFeatures.h"

#include <cctype>

namespace tarn {

namespace {

// Lets names match whatever case the server sent. The cast matters because toupper is undefined
// for negative char values.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

FtpFeatures FtpFeatures::fromReply(int code, std::string_view text) {
    FtpFeatures f;
    // Set before the code is checked, so a refusal also counts as an answer.
    f.asked = true;
    if (code != 211)
        return f;
    // "211-Extensions:\r\n MLSD\r\n MLST type*;size*;\r\n211 End": a feature
    // line starts with a blank; its first word names the feature.
    std::size_t start = 0;
    while (start < text.size()) {
        // A last line without '\n' runs to the end of the text; start then passes text.size() and
        // ends the loop.
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] != ' ')
            continue;
        line.remove_prefix(1);
        const std::string name = upper(line.substr(0, line.find(' ')));
        // REST counts only with STREAM after it, so the whole line is compared; MLST goes by its
        // first word, since facts may follow.
        const std::string whole = upper(line);
        if (name == "MLST") {
            f.mlst = true;
            f.mlsd = true;
        } else if (name == "MLSD") {
            f.mlsd = true;
        } else if (name == "MFMT") {
            f.mfmt = true;
        } else if (name == "MDTM") {
            f.mdtm = true;
        } else if (name == "SIZE") {
            f.size = true;
        } else if (name == "EPSV") {
            f.epsv = true;
        } else if (name == "EPRT") {
            f.eprt = true;
        } else if (name == "UTF8") {
            f.utf8 = true;
        } else if (whole == "REST STREAM") {
            f.rest_stream = true;
        }
    }
    return f;
}

std::string FtpFeatures::summary() const {
    std::string s;
    const auto add = [&s](bool on, const char* name) {
        if (!on)
            return;
        if (!s.empty())
            s += ' ';
        s += name;
    };
    add(mlsd, "MLSD");
    add(mlst, "MLST");
    add(mfmt, "MFMT");
    add(mdtm, "MDTM");
    add(size, "SIZE");
    add(epsv, "EPSV");
    add(eprt, "EPRT");
    add(utf8, "UTF8");
    add(rest_stream, "REST STREAM");
    return s.empty() ? std::string("none") : s;
}

} // namespace tarn
