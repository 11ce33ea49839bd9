// ChangeFileExt: which dot starts the extension.
#include "classlib.h"

#include <gtest/gtest.h>

namespace {

// Runs ChangeFileExt once per table row and compares the whole returned name, so a wrong cut and a
// wrong join both show.
struct Case {
    const char* name;
    const char* extension;
    const char* expected;
};

// A dot counts only after the last slash, backslash or colon: "/opt/v1.2/quorbit" gains ".QRB",
// while "a.b.c" loses just ".c". An empty extension removes the old one.
constexpr Case Cases[] = {
    {"C:\\Quorbit\\Quorbit.exe", ".QRB", "C:\\Quorbit\\Quorbit.QRB"},
    {"/usr/local/bin/quorbit", ".QRB", "/usr/local/bin/quorbit.QRB"},
    {"/opt/v1.2/quorbit", ".QRB", "/opt/v1.2/quorbit.QRB"},
    {"dir.x\\file", ".QRB", "dir.x\\file.QRB"},
    {"C:file", ".QRB", "C:file.QRB"},
    {"C:x.y:file", ".QRB", "C:x.y:file.QRB"},
    {"a.b.c", ".QRB", "a.b.QRB"},
    {"name.", ".QRB", "name.QRB"},
    {".hidden", ".QRB", ".QRB"},
    {"", ".QRB", ".QRB"},
    {"x.tar.gz", "", "x.tar"},
    {"plain", "", "plain"},
};

class ChangeFileExtTest : public ::testing::TestWithParam<Case> {};

TEST_P(ChangeFileExtTest, ReplacesFromTheLastDotOfTheFileName)
{
    const Case& c = GetParam();
    EXPECT_EQ(ChangeFileExt(c.name, c.extension), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeFileExtTest, ::testing::ValuesIn(Cases));

}  // namespace
