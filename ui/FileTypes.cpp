/*
 * Derives a type name and an icon group from a file's name alone, without opening the file. Both
 * public functions put the name in upper case, cut out its extension and search kTypeRows through
 * findRow, so the two answers come from the same row. When no row matches, the type name is built
 * from the extension, or from the whole name if it has no dot, and the icon group is Generic.
 */
#include "ui/FileTypes.h"

#include <array>
#include <initializer_list>

namespace tarn::ui {
namespace {

// A row with a wholeName is compared by that alone; its extensions are not looked at.
struct TypeRow {
    std::initializer_list<std::string_view> extensions; // with the dot, upper case
    std::string_view wholeName;                         // instead of extensions
    std::string_view typeName;
    IconGroup icon;
};

// The first matching row decides.
const std::array<TypeRow, 31> kTypeRows{{
    {{".PDF"}, {}, "PDF File", IconGroup::Pdf},
    {{".CPP"}, {}, "VC Source", IconGroup::Generic},
    {{".H"}, {}, "Header File", IconGroup::Generic},
    {{".C"}, {}, "C Source", IconGroup::Generic},
    {{}, "SETUP.EXE", "SETUP File", IconGroup::Setup},
    {{}, "ISUNINST.EXE", "UNINSTALL File", IconGroup::Uninstall},
    {{".TXT", ".LOG"}, {}, "TEXT File", IconGroup::Text},
    {{".ZIP", ".ARJ", ".TGZ", ".RAR", ".TAR", ".LZH", ".LZA", ".CAB"},
     {},
     "ZIP File",
     IconGroup::Archive},
    {{".EXE", ".COM", ".BAT"}, {}, "Application", IconGroup::Program},
    {{".AU", ".WAV", ".MP3"}, {}, "SOUND File", IconGroup::Sound},
    {{".HTM", ".HTML"}, {}, "HTML Document", IconGroup::Html},
    {{".DOC"}, {}, "WORD Document", IconGroup::WordProcessor},
    {{".MPG", ".MPEG", ".AVI"}, {}, "VIDEO File", IconGroup::Video},
    {{".HLP"}, {}, "HELP File", IconGroup::Help},
    {{".BMP"}, {}, "Bitmap File", IconGroup::Picture},
    {{".ICO"}, {}, "Icon File", IconGroup::Picture},
    {{".DBF", ".DBT", ".MEM"}, {}, "FOXPRO File", IconGroup::Database},
    {{".DLL", ".SYS", ".OCX", ".VXD", ".INI", ".DRV"}, {}, "DRIVERS File", IconGroup::Driver},
    {{".JPG", ".GIF", ".JPEG", ".AIS", ".EMF", ".IFF", ".KDC", ".PCD", ".PCX", ".PIC", ".PIX",
      ".PNG", ".PSD", ".SGI", ".TIF", ".TIFF", ".WMF"},
     {},
     "Picture File",
     IconGroup::Picture},
    {{".TSK", ".CPX", ".ROM", ".CFG", ".STF", ".LST", ".INF"},
     {},
     "WINDOWS File",
     IconGroup::System},
    {{".CUR", ".ANI"}, {}, "CURSOR File", IconGroup::Cursor},
    {{".FON"}, {}, "FONT File", IconGroup::Font},
    {{".BAK"}, {}, "Backup File", IconGroup::Backup},
    {{".JAVA"}, {}, "JAVA Source", IconGroup::JavaSource},
    {{".CLASS"}, {}, "JAVA Class", IconGroup::JavaClass},
    {{".BEAN"}, {}, "JAVA Bean", IconGroup::JavaBean},
    {{".REG"}, {}, "REGISTRY File", IconGroup::Registry},
    {{".MDB"}, {}, "ACCESS Database", IconGroup::AccessDatabase},
    {{".XLS"}, {}, "EXCEL File", IconGroup::Spreadsheet},
    {{".CHM"}, {}, "HTML Help", IconGroup::CompiledHelp},
    {{}, {}, {}, IconGroup::Generic}, // end marker, matches nothing
}};

// Changes ASCII letters only, which is enough to match the table.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The order of the table matters: "SETUP.EXE" meets its own row before the ".EXE" row, and so is a
// "SETUP File" and not an "Application". Both arguments must already be in upper case, since the
// comparison is exact.
const TypeRow* findRow(const std::string& name, std::string_view extension) {
    for (const TypeRow& row : kTypeRows) {
        if (!row.wholeName.empty()) {
            if (name == row.wholeName)
                return &row;
            continue;
        }
        // A name without a dot arrives with an empty extension, which no row lists.
        for (std::string_view e : row.extensions) {
            if (extension == e)
                return &row;
        }
    }
    return nullptr;
}

// Cuts at the last dot and keeps it: "A.TAR.GZ" gives ".GZ". The view points into name, which must
// outlive it.
std::string_view extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string_view{} : std::string_view(name).substr(dot);
}

} // namespace

std::string fileTypeName(std::string_view displayName) {
    const std::string name = upper(displayName);
    const std::string_view extension = extensionOf(name);
    if (const TypeRow* row = findRow(name, extension))
        return std::string(row->typeName);
    // Without a dot the extension is empty, and substr(1) below would throw.
    if (name.find('.') == std::string::npos)
        return name + " File";
    return std::string(extension.substr(1)) + " File";
}

IconGroup fileIconGroup(std::string_view displayName) {
    const std::string name = upper(displayName);
    const TypeRow* row = findRow(name, extensionOf(name));
    return row ? row->icon : IconGroup::Generic;
}

} // namespace tarn::ui
