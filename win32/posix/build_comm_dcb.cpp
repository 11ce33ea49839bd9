// BuildCommDCBA of the POSIX layer: a DCB from a text in the syntax of the
// mode command, old form "COM1:9600,e,8,1[,x|p]" or new form
// "COM1: baud=9600 parity=e data=8 stop=1 ...". Only the members the text
// names change, except as Windows does: 110 baud without a stop field means
// two stop bits, the new form without "stop=" means one, and the old form
// always sets the flow-control members (none, "x" for XON/XOFF, "p" for
// hardware handshake). A text that does not parse leaves the DCB untouched.
#include "posix/last_error.h"
#include "posix/winapi.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view BLANKS = " \t";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_no_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The mode command's two-digit abbreviations of the classic rates.
constexpr std::array<std::pair<std::string_view, DWORD>, 9> BAUD_ABBREVIATIONS{{
    {"11", 110},
    {"15", 150},
    {"30", 300},
    {"60", 600},
    {"12", 1200},
    {"24", 2400},
    {"48", 4800},
    {"96", 9600},
    {"19", 19200},
}};


std::optional<DWORD> parse_baud(std::string_view text)
{
    for (const auto& [abbreviation, rate] : BAUD_ABBREVIATIONS)
        if (text == abbreviation)
            return rate;
    // Any 32-bit number, 0 too, as on Windows: SetCommState judges the rate.
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > MAXDWORD)
            return std::nullopt;
    }
    return static_cast<DWORD>(value);
}

std::optional<BYTE> parse_parity(std::string_view text)
{
    if (text.size() != 1)
        return std::nullopt;
    switch (lower(text[0])) {
    case 'n':
        return NOPARITY;
    case 'o':
        return ODDPARITY;
    case 'e':
        return EVENPARITY;
    case 'm':
        return MARKPARITY;
    case 's':
        return SPACEPARITY;
    default:
        return std::nullopt;
    }
}

std::optional<BYTE> parse_data_bits(std::string_view text)
{
    if (text.size() != 1 || text[0] < '5' || text[0] > '8')
        return std::nullopt;
    return static_cast<BYTE>(text[0] - '0');
}

std::optional<BYTE> parse_stop_bits(std::string_view text)
{
    if (text == "1")
        return ONESTOPBIT;
    if (text == "1.5")
        return ONE5STOPBITS;
    if (text == "2")
        return TWOSTOPBITS;
    return std::nullopt;
}

std::optional<bool> parse_on_off(std::string_view text)
{
    if (equals_no_case(text, "on"))
        return true;
    if (equals_no_case(text, "off"))
        return false;
    return std::nullopt;
}

// Strips an optional leading "COMn" and colon. False when the text names a
// device that is not a COM port.
bool skip_device(std::string_view& text)
{
    text = trim(text);
    if (text.size() >= 4 && equals_no_case(text.substr(0, 3), "com") && is_digit(text[3])) {
        std::size_t end = 3;
        while (end < text.size() && is_digit(text[end]))
            ++end;
        if (text.substr(3, end - 3).find_first_not_of('0') == std::string_view::npos)
            return false;  // COM0 is no port
        text = trim(text.substr(end));
        if (!text.empty() && text[0] == ':')
            text = trim(text.substr(1));
        return true;
    }
    // No device: the text starts with the rate (old form) or is all settings.
    return text.empty() || is_digit(text[0]) || text.find('=') != std::string_view::npos;
}

// What the text gave, for the 110-baud rule.
struct Fields {
    bool baud_given = false;
    bool stop_given = false;
};

bool parse_old_form(std::string_view text, DCB& dcb, Fields& fields)
{
    std::array<std::string_view, 5> parts{};
    std::size_t count = 0;
    for (;;) {
        const auto comma = text.find(',');
        if (count == parts.size())
            return false;
        parts[count++] = trim(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    const auto baud = parse_baud(parts[0]);
    if (!baud)
        return false;
    dcb.BaudRate = *baud;
    fields.baud_given = true;
    if (count > 1) {
        const auto parity = parse_parity(parts[1]);
        if (!parity)
            return false;
        dcb.Parity = *parity;
    }
    if (count > 2) {
        const auto bits = parse_data_bits(parts[2]);
        if (!bits)
            return false;
        dcb.ByteSize = *bits;
    }
    if (count > 3) {
        const auto stop = parse_stop_bits(parts[3]);
        if (!stop)
            return false;
        dcb.StopBits = *stop;
        fields.stop_given = true;
    }
    const std::string_view flow = count > 4 ? parts[4] : std::string_view{};
    const bool xon_xoff = equals_no_case(flow, "x");
    const bool hardware = equals_no_case(flow, "p");
    if (count > 4 && !xon_xoff && !hardware)
        return false;
    dcb.fInX = dcb.fOutX = xon_xoff ? 1 : 0;
    dcb.fOutxDsrFlow = dcb.fOutxCtsFlow = hardware ? 1 : 0;
    dcb.fDtrControl = hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return true;
}

// Applies a parsed value; false when the value did not parse.
template <class T, class Apply>
bool take(std::optional<T> value, Apply apply)
{
    if (!value)
        return false;
    apply(*value);
    return true;
}

std::optional<DWORD> parse_dtr(std::string_view text)
{
    if (equals_no_case(text, "hs"))
        return DTR_CONTROL_HANDSHAKE;
    const auto on = parse_on_off(text);
    return on ? std::optional<DWORD>(*on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE) : std::nullopt;
}

std::optional<DWORD> parse_rts(std::string_view text)
{
    if (equals_no_case(text, "hs"))
        return RTS_CONTROL_HANDSHAKE;
    if (equals_no_case(text, "tg"))
        return RTS_CONTROL_TOGGLE;
    const auto on = parse_on_off(text);
    return on ? std::optional<DWORD>(*on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE) : std::nullopt;
}

bool parse_setting(std::string_view key, std::string_view value, DCB& dcb, Fields& fields)
{
    if (equals_no_case(key, "baud"))
        return take(parse_baud(value), [&](DWORD v) {
            dcb.BaudRate = v;
            fields.baud_given = true;
        });
    if (equals_no_case(key, "parity"))
        return take(parse_parity(value), [&](BYTE v) { dcb.Parity = v; });
    if (equals_no_case(key, "data"))
        return take(parse_data_bits(value), [&](BYTE v) { dcb.ByteSize = v; });
    if (equals_no_case(key, "stop"))
        return take(parse_stop_bits(value), [&](BYTE v) {
            dcb.StopBits = v;
            fields.stop_given = true;
        });
    if (equals_no_case(key, "dtr"))
        return take(parse_dtr(value), [&](DWORD v) { dcb.fDtrControl = v; });
    if (equals_no_case(key, "rts"))
        return take(parse_rts(value), [&](DWORD v) { dcb.fRtsControl = v; });
    if (equals_no_case(key, "xon"))
        return take(parse_on_off(value), [&](bool on) { dcb.fInX = dcb.fOutX = on ? 1 : 0; });
    if (equals_no_case(key, "odsr"))
        return take(parse_on_off(value), [&](bool on) { dcb.fOutxDsrFlow = on ? 1 : 0; });
    if (equals_no_case(key, "octs"))
        return take(parse_on_off(value), [&](bool on) { dcb.fOutxCtsFlow = on ? 1 : 0; });
    if (equals_no_case(key, "idsr"))
        return take(parse_on_off(value), [&](bool on) { dcb.fDsrSensitivity = on ? 1 : 0; });
    if (equals_no_case(key, "to"))  // a time-out switch: nothing of the DCB
        return parse_on_off(value).has_value();
    return false;
}

bool parse_new_form(std::string_view text, DCB& dcb, Fields& fields)
{
    while (!(text = trim(text)).empty()) {
        const auto end = std::min(text.find_first_of(BLANKS), text.size());
        const std::string_view item = text.substr(0, end);
        text.remove_prefix(end);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos ||
            !parse_setting(item.substr(0, equals), item.substr(equals + 1), dcb, fields))
            return false;
    }
    return true;
}

}  // namespace

BOOL BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB)
{
    if (lpDef == nullptr || lpDCB == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    std::string_view text(lpDef);
    // Windows refuses a text that starts with a blank.
    if (!text.empty() && BLANKS.find(text.front()) != std::string_view::npos)
        return fail_with(ERROR_INVALID_PARAMETER);
    if (!skip_device(text) || text.empty())
        return fail_with(ERROR_INVALID_PARAMETER);

    DCB dcb = *lpDCB;
    Fields fields;
    const bool new_form = text.find('=') != std::string_view::npos;
    if (!(new_form ? parse_new_form(text, dcb, fields) : parse_old_form(text, dcb, fields)))
        return fail_with(ERROR_INVALID_PARAMETER);
    if (fields.baud_given && dcb.BaudRate == 110 && !fields.stop_given)
        dcb.StopBits = TWOSTOPBITS;
    else if (new_form && !fields.stop_given)
        dcb.StopBits = ONESTOPBIT;
    *lpDCB = dcb;
    return TRUE;
}
