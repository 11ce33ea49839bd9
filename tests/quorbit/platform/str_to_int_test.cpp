// Integer conversion: what converts, to what, and what fails.
#include "classlib.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Puts each text through TryStrToInt, which reports failure by its result, and StrToInt, which
// throws EConvertError, so the two must agree on every row.
struct Case {
    std::string_view text;
    std::optional<std::int32_t> expected;  // nothing: the conversion fails
};

// Leading spaces pass; trailing spaces and tabs do not. Hex after $, x or 0x may fill all 32 bits,
// so $FFFFFFFF is -1, while decimal must fit the signed range and hex takes no sign. Leading zeros
// do not count towards overflow. The last row gives its length because a plain literal would end
// at the zero byte.
constexpr Case Cases[] = {
    {" 7", 7},
    {"7 ", std::nullopt},
    {"$A", 10},
    {"0", 0},
    {"-3", -3},
    {"+12", 12},
    {"-0", 0},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"\t1", std::nullopt},
    {" \t1", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"- 1", std::nullopt},
    {"+$1", std::nullopt},
    {"-$1", std::nullopt},
    {"$", std::nullopt},
    {"x", std::nullopt},
    {"0x", std::nullopt},
    {"$FFFFFFFF", -1},
    {"$80000000", INT32_MIN},
    {"$7fffffff", INT32_MAX},
    {"$100000000", std::nullopt},
    {"$0000000FF", 255},
    {"$000000000000000001", 1},
    {"2147483647", INT32_MAX},
    {"2147483648", std::nullopt},
    {"-2147483648", INT32_MIN},
    {"-2147483649", std::nullopt},
    {"99999999999999999999", std::nullopt},
    {"0000000000000000000042", 42},
    {"x1f", 31},
    {"X1F", 31},
    {"0x1f", 31},
    {"0X1F", 31},
    {"  $ff", 255},
    {"$fg", std::nullopt},
    {"1e3", std::nullopt},
    {"12abc", std::nullopt},
    {"abc", std::nullopt},
    {"1.0", std::nullopt},
    {"1\n", std::nullopt},
    {std::string_view("1\0", 2), std::nullopt},
};

class StrToIntTest : public ::testing::TestWithParam<Case> {};

TEST_P(StrToIntTest, ConvertsOrFails)
{
    const Case& c = GetParam();
    // No row expects this number, so a success that never sets value is caught.
    std::int32_t value = 12345;
    const bool ok = TryStrToInt(c.text, value);
    EXPECT_EQ(ok, c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected) {
        EXPECT_EQ(value, *c.expected) << '"' << c.text << '"';
        EXPECT_EQ(StrToInt(c.text), *c.expected);
    } else {
        EXPECT_THROW(StrToInt(c.text), EConvertError) << '"' << c.text << '"';
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StrToIntTest, ::testing::ValuesIn(Cases));

}  // namespace
