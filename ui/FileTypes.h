#pragma once

// The type name and icon group of a file, by its name.

#include <string>
#include <string_view>

namespace tarn::ui {

enum class IconGroup {
    Generic,
    Pdf,
    Setup,
    Uninstall,
    Text,
    Archive,
    Program,
    Sound,
    Html,
    WordProcessor,
    Video,
    Help,
    Picture,
    Database,
    Driver,
    System,
    Cursor,
    Font,
    Backup,
    JavaSource,
    JavaClass,
    JavaBean,
    Registry,
    AccessDatabase,
    Spreadsheet,
    CompiledHelp,
};

// "PDF File", "ZIP File", "XYZ File" for a name ending in ".xyz", "README
// File" for "readme".
std::string fileTypeName(std::string_view displayName);
IconGroup fileIconGroup(std::string_view displayName);

} // namespace tarn::ui
