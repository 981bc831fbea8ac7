#include "config/TransferModes.h"

#include "tests/support/FakeConnection.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace tarn {
namespace {

constexpr auto B = TransferMode::Binary;
constexpr auto A = TransferMode::Text;
constexpr auto Auto = TransferMode::Automatic;

class TransferModesTest : public ::testing::Test {
protected:
    TransferModesTest()
        : store(std::filesystem::path(tmp.path().toStdString()),
                std::filesystem::path(tmp.path().toStdString()) / "keys") {}

    QTemporaryDir tmp;
    Configuration store;
};

TEST_F(TransferModesTest, DefaultSystemTable) {
    const struct {
        TransferMode chosen;
        const char* file;
        TransferMode expected;
    } cases[] = {
        {Auto, "index.html", A},
        {Auto, "report.TXT", A}, // the row mode.TXT finds mode.txt
        {Auto, "photo.jpeg", B},
        {Auto, "archive.tar.gz", B}, // only "gz" is looked up: the default mode
        {Auto, "dir.c/notes", B},    // the text after the last dot anywhere
        {Auto, "Makefile", B},       // no extension: the default mode
        {Auto, "main.cp", B},        // "cp" only begins "cpp": the default mode
        {Auto, "trailing.", B},
        // A file still under its temporary name goes as its real name
        // would (it went in the default mode, and text lost its line ends).
        {Auto, "/up/index.html.tarn-part", A},
        {Auto, "Makefile.tarn-part", B},
        {B, "readme.txt", B}, // the menu choice overrides the table
        {A, "setup.exe", A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(transferModeForFile(store, c.chosen, nullptr, c.file), c.expected);
    }
}

TEST_F(TransferModesTest, TheProfileChoosesWhoseTableCounts) {
    store.GetProfile("system", false)->Set("default_mode", "2");
    auto own = makeRef<ServerConfiguration>();
    own->Set("mode.dat", "2");
    own->Set("mode.txt", "1");

    const struct {
        const char* useSystem; // nullptr: absent
        const char* file;
        TransferMode expected;
    } cases[] = {
        {nullptr, "a.txt", A},                    // absent means the system's table
        {nullptr, "a.bin", A},                    // and the system's default mode
        {"1", "a.dat", A},     {"0", "a.txt", B}, // the profile's own row
        {"0", "a.dat", A},     {"0", "a.bin", B}, // the profile's own default, not the system's
        {"2", "a.bin", B},                        // only 1 selects the system's table
        {"0x1", "a.txt", A},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.useSystem ? c.useSystem : "absent") + " " + c.file);
        if (c.useSystem)
            own->Set("mode_use_system", c.useSystem);
        else
            own->RemoveKeys("^mode_use_system$");
        EXPECT_EQ(transferModeForFile(store, Auto, own.get(), c.file), c.expected);
    }
    own->Set("mode_use_system", "0");
    own->Set("default_mode", "7");
    EXPECT_EQ(transferModeForFile(store, Auto, own.get(), "a.bin"), A)
        << "any other value is ASCII";
}

TEST_F(TransferModesTest, AConnectionUsesItsChoiceAndProfile) {
    Configuration& instance =
        Configuration::ResetInstanceForTests(std::filesystem::path(tmp.path().toStdString()));
    auto own = makeRef<ServerConfiguration>();
    own->Set("mode_use_system", "0");
    own->Set("default_mode", "2");
    auto connection = makeRef<test::FakeConnection>(own.get());
    EXPECT_EQ(transferModeForFile(*connection, "x.exe"), A);
    connection->setTransferMode(B);
    EXPECT_EQ(transferModeForFile(*connection, "x.txt"), B);
    EXPECT_STREQ(transferTypeArgument(B), "I");
    EXPECT_STREQ(transferTypeArgument(A), "A");
    EXPECT_TRUE(instance.GetProfile("system", false));
}

} // namespace
} // namespace tarn
