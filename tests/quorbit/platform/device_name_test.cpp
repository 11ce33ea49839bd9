// The device-name rule of CreateFileA: files in the current directory first
// (COM names case-blind, present even when they lead nowhere), then COM1 to
// COM9 as /dev/ttyS0 to /dev/ttyS8.
#include "posix/device_name.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct Case {
    const char* name;
    std::optional<std::string_view> path;
};

constexpr Case WithoutFiles[] = {
    {"COM1", "/dev/ttyS0"},
    {"com9", "/dev/ttyS8"},
    {"Com3", "/dev/ttyS2"},
    {"", std::nullopt},
    {"COM0", std::nullopt},
    {"COM10", std::nullopt},
    {"COM", std::nullopt},
    {"COM1:", std::nullopt},
    {"COMA", std::nullopt},
    {"LPT1", std::nullopt},
    {"printer", std::nullopt},
};

class DeviceNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceNameTest, MapsComNamesWhenNoFileHasTheName)
{
    test_support::scratch_dir dir;
    const test_support::current_dir_scope inside(dir.path());
    const Case& c = GetParam();
    const auto path = device_path_for(c.name);
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.name;
    if (path) {
        EXPECT_EQ(*path, *c.path);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceNameTest, ::testing::ValuesIn(WithoutFiles));

TEST(DeviceName, AFileOfThatNameInTheCurrentDirectoryWins)
{
    test_support::scratch_dir dir;
    const test_support::current_dir_scope inside(dir.path());
    dir.write("target", "");
    std::filesystem::create_symlink(dir.file("target"), dir.file("COM1"));
    dir.write("printer.dev", "");
    EXPECT_EQ(device_path_for("COM1"), std::optional<std::string>("COM1"));
    EXPECT_EQ(device_path_for("printer.dev"), std::optional<std::string>("printer.dev"));
    EXPECT_EQ(device_path_for("PRINTER.DEV"), std::nullopt);  // only COM names are case-blind
    // A COM name that leads nowhere is still that entry, never ttyS1 in its
    // place (opening it then fails); another name that leads nowhere is none.
    std::filesystem::create_symlink(dir.file("nothing"), dir.file("COM2"));
    EXPECT_EQ(device_path_for("COM2"), std::optional<std::string>("COM2"));
    std::filesystem::create_symlink(dir.file("nothing"), dir.file("printer.lnk"));
    EXPECT_EQ(device_path_for("printer.lnk"), std::nullopt);
}

TEST(DeviceName, ComNamesAreFoundInAnyCaseAndTheExactCaseWins)
{
    test_support::scratch_dir dir;
    const test_support::current_dir_scope inside(dir.path());
    dir.write("COM5", "");
    EXPECT_EQ(device_path_for("com5"), std::optional<std::string>("COM5"));
    EXPECT_EQ(device_path_for("Com5"), std::optional<std::string>("COM5"));
    dir.write("COM12", "");
    EXPECT_EQ(device_path_for("com12"), std::optional<std::string>("COM12"));
    // With the name in its exact case there, that one; of other cases, the
    // first in byte order.
    dir.write("com5", "");
    EXPECT_EQ(device_path_for("com5"), std::optional<std::string>("com5"));
    EXPECT_EQ(device_path_for("COM5"), std::optional<std::string>("COM5"));
    EXPECT_EQ(device_path_for("cOm5"), std::optional<std::string>("COM5"));
    // A dangling link in another case is the name too.
    std::filesystem::create_symlink(dir.file("nothing"), dir.file("com2"));
    EXPECT_EQ(device_path_for("COM2"), std::optional<std::string>("com2"));
}

}  // namespace
