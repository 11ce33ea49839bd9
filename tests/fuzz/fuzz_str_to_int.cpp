// Fuzz target of Quorbit's integer conversion: TryStrToInt and StrToInt
// against a plain reference model of the conversion rules.
#include "classlib.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// Digits after the leading zeros; nullopt when a character is not a digit
// of the base or there are no digits at all.
std::optional<std::string_view> Significant(std::string_view digits, bool hex)
{
    if (digits.empty())
        return std::nullopt;
    for (const char c : digits) {
        const bool ok = (c >= '0' && c <= '9') ||
                        (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!ok)
            return std::nullopt;
    }
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

std::uint64_t Value(std::string_view digits, unsigned base)
{
    std::uint64_t v = 0;
    for (const char c : digits) {
        const unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        v = v * base + d;
    }
    return v;
}

// The rules: blanks first; "$", "x", "X", "0x", "0X" and up to eight
// significant hex digits as a bit pattern; or a sign and decimal digits
// within the signed 32-bit range. Nothing after the number.
std::optional<std::int32_t> Reference(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::string_view hexDigits;
    bool hex = false;
    if (text.front() == '$' || text.front() == 'x' || text.front() == 'X') {
        hex = true;
        hexDigits = text.substr(1);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        hexDigits = text.substr(2);
    }
    if (hex) {
        const auto sig = Significant(hexDigits, true);
        if (!sig || sig->size() > 8)
            return std::nullopt;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(Value(*sig, 16)));
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto sig = Significant(text, false);
    if (!sig || sig->size() > 10)
        return std::nullopt;
    const std::int64_t magnitude = static_cast<std::int64_t>(Value(*sig, 10));
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> expected = Reference(text);

    // A failed conversion leaves the out value alone.
    constexpr std::int32_t Untouched = 0x5A5A5A5A;
    std::int32_t value = Untouched;
    const bool ok = TryStrToInt(text, value);
    FUZZ_CHECK(ok == expected.has_value());
    FUZZ_CHECK(ok ? value == *expected : value == Untouched);

    bool threw = false;
    std::int32_t thrown = 0;
    try {
        thrown = StrToInt(text);
    } catch (const EConvertError&) {
        threw = true;
    }
    FUZZ_CHECK(threw == !ok);
    FUZZ_CHECK(threw || thrown == value);
    return 0;
}
