// Text to signed 32-bit integer: leading spaces, then a signed decimal number
// or an unsigned hexadecimal one ("$", "x", "X", "0x", "0X"), nothing after.
#include "classlib.h"

#include <cstdint>

namespace {

// Turns text into a signed 32-bit integer, reporting failure by return value, or by exception
// through StrToInt. TryStrToInt skips leading spaces, picks the base from the first characters and
// passes the rest to parse_hex or parse_decimal. Both store the value only after the whole text
// has passed, so a failed call leaves the caller's variable untouched.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_hex(std::string_view digits, std::int32_t& value)
{
    if (digits.empty())
        return false;
    std::uint64_t result = 0;
    for (const char c : digits) {
        const int digit = hex_digit(c);
        if (digit < 0)
            return false;
        result = result * 16 + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so the 64-bit result cannot overflow; leading zeros cost
        // nothing.
        if (result > 0xFFFFFFFFu)
            return false;  // more than eight significant digits
    }
    // The bit pattern is kept: "$FFFFFFFF" gives -1.
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
    return true;
}

bool parse_decimal(std::string_view text, std::int32_t& value)
{
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        text.remove_prefix(1);
    if (text.empty())
        return false;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" does not.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + (c - '0');
        if (result > limit)
            return false;
    }
    value = static_cast<std::int32_t>(negative ? -result : result);
    return true;
}

}  // namespace

bool TryStrToInt(std::string_view text, std::int32_t& value)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return false;
    text.remove_prefix(first);
    // A sign before a prefix leads to parse_decimal, which refuses "-$10" at the "$".
    if (text[0] == '$' || text[0] == 'x' || text[0] == 'X')
        return parse_hex(text.substr(1), value);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parse_hex(text.substr(2), value);
    return parse_decimal(text, value);
}

std::int32_t StrToInt(std::string_view text)
{
    std::int32_t value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
    return value;
}
