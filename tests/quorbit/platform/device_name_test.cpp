// The device-name rule of CreateFileA: files in the current directory first,
// then COM1 to COM9 as /dev/ttyS0 to /dev/ttyS8.
#include "posix/device_name.h"
#include "temp_dir.h"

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
    TempDir dir;
    const CurrentDirectory inside(dir.Path());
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
    TempDir dir;
    const CurrentDirectory inside(dir.Path());
    dir.Write("target", "");
    std::filesystem::create_symlink(dir.File("target"), dir.File("COM1"));
    dir.Write("printer.dev", "");
    EXPECT_EQ(device_path_for("COM1"), std::optional<std::string>("COM1"));
    EXPECT_EQ(device_path_for("printer.dev"), std::optional<std::string>("printer.dev"));
    EXPECT_EQ(device_path_for("com1"), std::optional<std::string>("/dev/ttyS0"));  // names are case-sensitive here
    // A link that leads nowhere is no file: COM2 falls back to the rule.
    std::filesystem::create_symlink(dir.File("nothing"), dir.File("COM2"));
    EXPECT_EQ(device_path_for("COM2"), std::optional<std::string>("/dev/ttyS1"));
}

}  // namespace
