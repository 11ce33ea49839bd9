// BuildCommDCBA of the POSIX layer: a DCB from a text in the syntax of the
// mode command, old form "COM1:9600,e,8,1[,x|p]" or keyword form
// "COM1: baud=9600 parity=e data=8 stop=1 ...", read as Windows reads it:
// a text with a comma after the device is the old form, which needs rate,
// parity, data and stop bits and always sets the flow-control members (none,
// "x" for XON/XOFF, "p" for hardware handshake); the keyword form changes
// only the members it names, except that without "stop=" it sets one stop
// bit (two at 110 baud). Only the space separates. A text that does not
// parse leaves the DCB untouched.
#include "posix/last_error.h"
#include "posix/winapi.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; each read takes what it recognises or nothing.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return text_.empty(); }
    bool contains(char c) const { return text_.find(c) != std::string_view::npos; }
    void skip() { text_.remove_prefix(1); }
    char peek() const { return text_.empty() ? '\0' : text_.front(); }
    void skip_spaces()
    {
        while (peek() == ' ')
            text_.remove_prefix(1);
    }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        text_.remove_prefix(1);
        return true;
    }
    // A word in any case, such as "baud=".
    bool take_word(std::string_view word)
    {
        if (text_.size() < word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (lower(text_[i]) != word[i])
                return false;
        text_.remove_prefix(word.size());
        return true;
    }
    // Digits as the C library reads them: a value past 32 bits is the largest.
    std::optional<DWORD> number()
    {
        if (!is_digit(peek()))
            return std::nullopt;
        std::uint64_t value = 0;
        while (is_digit(peek())) {
            value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text_.front() - '0'), MAXDWORD + 1ULL);
            text_.remove_prefix(1);
        }
        return static_cast<DWORD>(std::min<std::uint64_t>(value, MAXDWORD));
    }
    // The separator of the old form, with spaces on either side.
    bool comma()
    {
        skip_spaces();
        if (!take(','))
            return false;
        skip_spaces();
        return true;
    }

private:
    std::string_view text_;
};

std::optional<BYTE> parity(Reader& in)
{
    std::optional<BYTE> value;
    switch (lower(in.peek())) {
    case 'n':
        value = NOPARITY;
        break;
    case 'o':
        value = ODDPARITY;
        break;
    case 'e':
        value = EVENPARITY;
        break;
    case 'm':
        value = MARKPARITY;
        break;
    case 's':
        value = SPACEPARITY;
        break;
    default:
        return std::nullopt;
    }
    in.skip();
    return value;
}

std::optional<BYTE> data_bits(Reader& in)
{
    const auto bits = in.number();
    if (!bits || *bits < 5 || *bits > 8)
        return std::nullopt;
    return static_cast<BYTE>(*bits);
}

std::optional<BYTE> stop_bits(Reader& in)
{
    if (in.take_word("1.5"))
        return ONE5STOPBITS;
    const auto bits = in.number();
    if (bits == 1u)
        return ONESTOPBIT;
    if (bits == 2u)
        return TWOSTOPBITS;
    return std::nullopt;
}

std::optional<bool> on_off(Reader& in)
{
    if (in.take_word("on"))
        return true;
    if (in.take_word("off"))
        return false;
    return std::nullopt;
}

// Skips an optional "COMn" with its colon and spaces. False when the text
// starts with a space, or with "COM" and no port number followed by a colon
// or a space.
bool skip_device(Reader& in)
{
    if (in.peek() == ' ')
        return false;
    if (!in.take_word("com"))
        return true;
    if (in.peek() < '1' || in.peek() > '9')
        return false;
    while (is_digit(in.peek()))
        in.skip();
    if (in.peek() != ':' && in.peek() != ' ')
        return false;
    in.skip_spaces();
    if (in.take(':'))
        in.skip_spaces();
    return true;
}

// The rate of the old form: the mode command's two-digit abbreviations.
DWORD expand_baud(DWORD rate)
{
    switch (rate) {
    case 11:
    case 30:
    case 60:
        return rate * 10;
    case 12:
    case 24:
    case 48:
    case 96:
        return rate * 100;
    case 19:
        return 19200;
    default:
        return rate;
    }
}

bool parse_old_form(Reader& in, DCB& dcb)
{
    const auto baud = in.number();
    if (!baud || !in.comma())
        return false;
    const auto par = parity(in);
    if (!par || !in.comma())
        return false;
    const auto size = data_bits(in);
    if (!size || !in.comma())
        return false;
    const auto stop = stop_bits(in);
    if (!stop)
        return false;
    // An optional last field of one character: "x", "p" or nothing.
    char flow = '\0';
    if (in.comma() && !in.at_end()) {
        flow = lower(in.peek());
        in.skip();
        in.skip_spaces();
    }
    if ((flow != '\0' && flow != 'x' && flow != 'p') || !in.at_end())
        return false;
    dcb.BaudRate = expand_baud(*baud);
    dcb.Parity = *par;
    dcb.ByteSize = *size;
    dcb.StopBits = *stop;
    dcb.fInX = dcb.fOutX = flow == 'x' ? 1 : 0;
    dcb.fOutxDsrFlow = dcb.fOutxCtsFlow = flow == 'p' ? 1 : 0;
    dcb.fDtrControl = flow == 'p' ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
    dcb.fRtsControl = flow == 'p' ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    return true;
}

// One "keyword=value" of the keyword form; false when it does not parse.
bool parse_setting(Reader& in, DCB& dcb, bool& baud_given, bool& stop_given)
{
    auto set = [](auto value, auto apply) {
        if (value)
            apply(*value);
        return value.has_value();
    };
    if (in.take_word("baud=")) {
        baud_given = true;
        return set(in.number(), [&](DWORD v) { dcb.BaudRate = v; });
    }
    if (in.take_word("parity="))
        return set(parity(in), [&](BYTE v) { dcb.Parity = v; });
    if (in.take_word("data="))
        return set(data_bits(in), [&](BYTE v) { dcb.ByteSize = v; });
    if (in.take_word("stop=")) {
        stop_given = true;
        return set(stop_bits(in), [&](BYTE v) { dcb.StopBits = v; });
    }
    if (in.take_word("to="))  // a time-out switch: nothing of the DCB
        return on_off(in).has_value();
    if (in.take_word("xon="))
        return set(on_off(in), [&](bool on) { dcb.fInX = dcb.fOutX = on ? 1 : 0; });
    if (in.take_word("odsr="))
        return set(on_off(in), [&](bool on) { dcb.fOutxDsrFlow = on ? 1 : 0; });
    if (in.take_word("octs="))
        return set(on_off(in), [&](bool on) { dcb.fOutxCtsFlow = on ? 1 : 0; });
    if (in.take_word("dtr="))
        return set(on_off(in), [&](bool on) { dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE; });
    if (in.take_word("rts="))
        return set(on_off(in), [&](bool on) { dcb.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE; });
    if (in.take_word("idsr="))
        return set(on_off(in), [&](bool on) { dcb.fDsrSensitivity = on ? 1 : 0; });
    return false;
}

bool parse_new_form(Reader& in, DCB& dcb)
{
    bool baud_given = false;
    bool stop_given = false;
    while (!in.at_end()) {
        in.skip_spaces();
        // A setting ends at a space or at the end: trailing spaces leave an
        // empty setting, which does not parse.
        if (!parse_setting(in, dcb, baud_given, stop_given) || !(in.at_end() || in.peek() == ' '))
            return false;
    }
    if (!stop_given)
        dcb.StopBits = baud_given && dcb.BaudRate == 110 ? TWOSTOPBITS : ONESTOPBIT;
    return true;
}

}  // namespace

BOOL BuildCommDCBA(LPCSTR lpDef, LPDCB lpDCB)
{
    if (lpDef == nullptr || lpDCB == nullptr)
        return fail_with(ERROR_INVALID_PARAMETER);
    Reader in{std::string_view(lpDef)};
    if (!skip_device(in))
        return fail_with(ERROR_INVALID_PARAMETER);
    DCB dcb = *lpDCB;
    if (!(in.contains(',') ? parse_old_form(in, dcb) : parse_new_form(in, dcb)))
        return fail_with(ERROR_INVALID_PARAMETER);
    *lpDCB = dcb;
    return TRUE;
}
