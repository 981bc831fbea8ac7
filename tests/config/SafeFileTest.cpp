// Replacing a file the user shares with other programs: whole, with its
// mode kept and a symbolic link to it left a link.

#include "config/SafeFile.h"

#include <QTemporaryDir>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarn {
namespace {

namespace fs = std::filesystem;

std::string text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(SafeFile, ReplacingKeepsTheModeAndTheLink) {
    QTemporaryDir tmp;
    const fs::path dir = tmp.path().toStdString();

    const fs::path shared = dir / "known_hosts";
    std::ofstream(shared) << "old\n";
    fs::permissions(shared, fs::perms(0644));
    ASSERT_TRUE(replaceFileKeepingMode(shared, "new\n"));
    EXPECT_EQ(text(shared), "new\n");
    EXPECT_EQ(modeOf(shared), 0644u);

    const fs::path fresh = dir / "fresh";
    ASSERT_TRUE(replaceFileKeepingMode(fresh, "x"));
    EXPECT_EQ(modeOf(fresh), 0600u);

    // A dotfile kept elsewhere and linked in: the link stays.
    const fs::path target = dir / "dotfiles-known_hosts";
    std::ofstream(target) << "old\n";
    fs::permissions(target, fs::perms(0640));
    const fs::path link = dir / "link";
    fs::create_symlink(target.filename(), link);
    ASSERT_TRUE(replaceFileKeepingMode(link, "through the link\n"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(text(target), "through the link\n");
    EXPECT_EQ(modeOf(target), 0640u);

    errno = 0;
    EXPECT_FALSE(replaceFileKeepingMode(dir / "no" / "file", "x"));
    EXPECT_EQ(errno, ENOENT);

    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++files;
    EXPECT_EQ(files, 4u) << "no temporary file stays behind";
}

} // namespace
} // namespace tarn
