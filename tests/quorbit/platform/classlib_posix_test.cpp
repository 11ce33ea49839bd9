// File existence, the time stamp and the executable's path on POSIX.
#include "classlib.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace {

// Checks three helpers against the system itself: real files in a scratch directory, the C
// library's clock, and the link the kernel keeps to the running executable. An empty file counts
// as existing, while a folder, a missing name and an empty name do not.
TEST(FileExists, OnlyForFilesNotFoldersOrMissingNames)
{
    test_support::scratch_dir dir;
    EXPECT_TRUE(FileExists(dir.write("a.txt", "x")));
    EXPECT_TRUE(FileExists(dir.write("empty.txt", "")));
    EXPECT_FALSE(FileExists(dir.path().string()));
    EXPECT_FALSE(FileExists(dir.file("missing")));
    EXPECT_FALSE(FileExists(""));
}

TEST(TimeStampNow, HasTheLogFormatAndTheLocalDate)
{
    // The clock is read on both sides of the call because a second may pass in between; the loop
    // then accepts any second from before to after.
    const std::time_t before = std::time(nullptr);
    const std::string stamp = TimeStampNow();
    const std::time_t after = std::time(nullptr);
    static const std::regex format(R"((\d\d)/(\d\d)/(\d{4}) - (\d\d):(\d\d):(\d\d): )");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(stamp, parts, format)) << stamp;

    // The stamp is one of the local times seen around the call.
    bool matches = false;
    for (std::time_t t = before; t <= after && !matches; ++t) {
        std::tm local{};
        ::localtime_r(&t, &local);
        matches = std::stoi(parts[1]) == local.tm_mday && std::stoi(parts[2]) == local.tm_mon + 1 &&
                  std::stoi(parts[3]) == local.tm_year + 1900 && std::stoi(parts[4]) == local.tm_hour &&
                  std::stoi(parts[5]) == local.tm_min && std::stoi(parts[6]) == local.tm_sec;
    }
    EXPECT_TRUE(matches) << stamp;
}

TEST(ExeName, IsTheRunningProgramsFullPath)
{
    const std::string name = ExeName();
    // On Linux this link leads to the running program's file, which gives a path found
    // independently of ExeName.
    EXPECT_EQ(name, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(std::filesystem::path(name).is_absolute());
    EXPECT_TRUE(FileExists(name));
}

}  // namespace
