// BuildCommDCBA of the POSIX layer: a DCB from a text in the syntax of the
// mode command, old form "COM1:9600,e,8,1[,x|p]" or new form
// "COM1: baud=9600 parity=e data=8 stop=1 ...". Only the members the text
// names change, except as the mode command does: 110 baud without a stop
// field means two stop bits, and the old form always sets the flow-control
// members (none, "x" for XON/XOFF, "p" for hardware handshake). A text that
// does not parse leaves the DCB untouched.
#include "posix/last_error.h"
#include "posix/winapi.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view Blanks = " \t";

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

std::string_view Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(Blanks);
    return text.substr(first, last - first + 1);
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The mode command's two-digit abbreviations of the classic rates.
constexpr std::array<std::pair<std::string_view, DWORD>, 9> BaudAbbreviations{{
    {"11", 110}, {"15", 150}, {"30", 300}, {"60", 600}, {"12", 1200},
    {"24", 2400}, {"48", 4800}, {"96", 9600}, {"19", 19200},
}};

// Nine digits at most: every real rate fits, and the value cannot overflow.
constexpr std::size_t MaxBaudDigits = 9;

std::optional<DWORD> ParseBaud(std::string_view text)
{
    for (const auto& [abbreviation, rate] : BaudAbbreviations)
        if (text == abbreviation)
            return rate;
    if (text.empty() || text.size() > MaxBaudDigits)
        return std::nullopt;
    DWORD value = 0;
    for (const char c : text) {
        if (!IsDigit(c))
            return std::nullopt;
        value = value * 10 + static_cast<DWORD>(c - '0');
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

std::optional<BYTE> ParseParity(std::string_view text)
{
    if (text.size() != 1)
        return std::nullopt;
    switch (Lower(text[0])) {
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

std::optional<BYTE> ParseDataBits(std::string_view text)
{
    if (text.size() != 1 || text[0] < '5' || text[0] > '8')
        return std::nullopt;
    return static_cast<BYTE>(text[0] - '0');
}

std::optional<BYTE> ParseStopBits(std::string_view text)
{
    if (text == "1")
        return ONESTOPBIT;
    if (text == "1.5")
        return ONE5STOPBITS;
    if (text == "2")
        return TWOSTOPBITS;
    return std::nullopt;
}

std::optional<bool> ParseOnOff(std::string_view text)
{
    if (EqualsNoCase(text, "on"))
        return true;
    if (EqualsNoCase(text, "off"))
        return false;
    return std::nullopt;
}

// Strips an optional leading "COMn" and colon. False when the text names a
// device that is not a COM port.
bool SkipDevice(std::string_view& text)
{
    text = Trim(text);
    if (text.size() >= 4 && EqualsNoCase(text.substr(0, 3), "com") && IsDigit(text[3])) {
        std::size_t end = 3;
        while (end < text.size() && IsDigit(text[end]))
            ++end;
        if (text.substr(3, end - 3).find_first_not_of('0') == std::string_view::npos)
            return false;  // COM0 is no port
        text = Trim(text.substr(end));
        if (!text.empty() && text[0] == ':')
            text = Trim(text.substr(1));
        return true;
    }
    // No device: the text starts with the rate (old form) or is all settings.
    return text.empty() || IsDigit(text[0]) || text.find('=') != std::string_view::npos;
}

// What the text gave, for the 110-baud rule.
struct Fields {
    bool baudGiven = false;
    bool stopGiven = false;
};

bool ParseOldForm(std::string_view text, DCB& dcb, Fields& fields)
{
    std::array<std::string_view, 5> parts{};
    std::size_t count = 0;
    for (;;) {
        const auto comma = text.find(',');
        if (count == parts.size())
            return false;
        parts[count++] = Trim(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    const auto baud = ParseBaud(parts[0]);
    if (!baud)
        return false;
    dcb.BaudRate = *baud;
    fields.baudGiven = true;
    if (count > 1) {
        const auto parity = ParseParity(parts[1]);
        if (!parity)
            return false;
        dcb.Parity = *parity;
    }
    if (count > 2) {
        const auto bits = ParseDataBits(parts[2]);
        if (!bits)
            return false;
        dcb.ByteSize = *bits;
    }
    if (count > 3) {
        const auto stop = ParseStopBits(parts[3]);
        if (!stop)
            return false;
        dcb.StopBits = *stop;
        fields.stopGiven = true;
    }
    const std::string_view flow = count > 4 ? parts[4] : std::string_view{};
    const bool xonXoff = EqualsNoCase(flow, "x");
    const bool hardware = EqualsNoCase(flow, "p");
    if (count > 4 && !xonXoff && !hardware)
        return false;
    dcb.fInX = dcb.fOutX = xonXoff ? 1 : 0;
    dcb.fOutxDsrFlow = dcb.fOutxCtsFlow = hardware ? 1 : 0;
    dcb.fDtrControl = hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return true;
}

// Applies a parsed value; false when the value did not parse.
template <class T, class Apply>
bool Take(std::optional<T> value, Apply apply)
{
    if (!value)
        return false;
    apply(*value);
    return true;
}

std::optional<DWORD> ParseDtr(std::string_view text)
{
    if (EqualsNoCase(text, "hs"))
        return DTR_CONTROL_HANDSHAKE;
    const auto on = ParseOnOff(text);
    return on ? std::optional<DWORD>(*on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE) : std::nullopt;
}

std::optional<DWORD> ParseRts(std::string_view text)
{
    if (EqualsNoCase(text, "hs"))
        return RTS_CONTROL_HANDSHAKE;
    if (EqualsNoCase(text, "tg"))
        return RTS_CONTROL_TOGGLE;
    const auto on = ParseOnOff(text);
    return on ? std::optional<DWORD>(*on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE) : std::nullopt;
}

bool ParseSetting(std::string_view key, std::string_view value, DCB& dcb, Fields& fields)
{
    if (EqualsNoCase(key, "baud"))
        return Take(ParseBaud(value), [&](DWORD v) { dcb.BaudRate = v; fields.baudGiven = true; });
    if (EqualsNoCase(key, "parity"))
        return Take(ParseParity(value), [&](BYTE v) { dcb.Parity = v; });
    if (EqualsNoCase(key, "data"))
        return Take(ParseDataBits(value), [&](BYTE v) { dcb.ByteSize = v; });
    if (EqualsNoCase(key, "stop"))
        return Take(ParseStopBits(value), [&](BYTE v) { dcb.StopBits = v; fields.stopGiven = true; });
    if (EqualsNoCase(key, "dtr"))
        return Take(ParseDtr(value), [&](DWORD v) { dcb.fDtrControl = v; });
    if (EqualsNoCase(key, "rts"))
        return Take(ParseRts(value), [&](DWORD v) { dcb.fRtsControl = v; });
    if (EqualsNoCase(key, "xon"))
        return Take(ParseOnOff(value), [&](bool on) { dcb.fInX = dcb.fOutX = on ? 1 : 0; });
    if (EqualsNoCase(key, "odsr"))
        return Take(ParseOnOff(value), [&](bool on) { dcb.fOutxDsrFlow = on ? 1 : 0; });
    if (EqualsNoCase(key, "octs"))
        return Take(ParseOnOff(value), [&](bool on) { dcb.fOutxCtsFlow = on ? 1 : 0; });
    if (EqualsNoCase(key, "idsr"))
        return Take(ParseOnOff(value), [&](bool on) { dcb.fDsrSensitivity = on ? 1 : 0; });
    if (EqualsNoCase(key, "to"))  // a time-out switch: nothing of the DCB
        return ParseOnOff(value).has_value();
    return false;
}

bool ParseNewForm(std::string_view text, DCB& dcb, Fields& fields)
{
    while (!(text = Trim(text)).empty()) {
        const auto end = std::min(text.find_first_of(Blanks), text.size());
        const std::string_view item = text.substr(0, end);
        text.remove_prefix(end);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos || !ParseSetting(item.substr(0, equals), item.substr(equals + 1), dcb, fields))
            return false;
    }
    return true;
}

}  // namespace

BOOL BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB)
{
    if (lpDef == nullptr || lpDCB == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    std::string_view text(lpDef);
    if (!SkipDevice(text) || text.empty())
        return FailWith(ERROR_INVALID_PARAMETER);

    DCB dcb = *lpDCB;
    Fields fields;
    const bool newForm = text.find('=') != std::string_view::npos;
    if (!(newForm ? ParseNewForm(text, dcb, fields) : ParseOldForm(text, dcb, fields)))
        return FailWith(ERROR_INVALID_PARAMETER);
    if (fields.baudGiven && dcb.BaudRate == 110 && !fields.stopGiven)
        dcb.StopBits = TWOSTOPBITS;
    *lpDCB = dcb;
    return TRUE;
}
