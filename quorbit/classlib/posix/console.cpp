// Console text on POSIX: Quorbit's texts are Windows-1252 bytes, which a
// terminal in another character set (UTF-8 mostly) shows as garbage; on a
// terminal they are converted to the locale's set. Anything else (a pipe, a
// file: a host reading the output) gets the bytes unchanged.
#include "classlib.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

// Windows-1252 from 0x80 to 0x9F; 0 where the code page has no character.
// From 0xA0 on it is Latin-1, whose bytes are the code points.
constexpr std::array<char16_t, 32> HIGH_CONTROLS = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (const char byte : text) {
        const auto b = static_cast<unsigned char>(byte);
        char32_t c = b;
        if (b >= 0x80 && b < 0xA0)
            c = HIGH_CONTROLS[b - 0x80] != 0 ? HIGH_CONTROLS[b - 0x80] : U'?';
        append_utf8(out, c);
    }
    return out;
}

// Through the system's converter, for any other set; a character the set
// lacks is given as near as the converter can, or as "?".
std::string through_iconv(std::string_view text, const char* codeset)
{
    const std::string target = std::string(codeset) + "//TRANSLIT";
    const iconv_t cd = ::iconv_open(target.c_str(), "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string(text);
    std::string out;
    std::string in(text);
    char* from = in.data();
    std::size_t from_left = in.size();
    char chunk[256];
    while (from_left > 0) {
        char* to = chunk;
        std::size_t to_left = sizeof chunk;
        const std::size_t done = ::iconv(cd, &from, &from_left, &to, &to_left);
        out.append(chunk, sizeof chunk - to_left);
        if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out += '?';  // a byte the code page or the set cannot give
            ++from;
            --from_left;
        }
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace

std::string ConsoleText(std::string_view text)
{
    static const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    if (!terminal)
        return std::string(text);
    // The user's character set, without changing the process's locale.
    static const std::string codeset = [] {
        const locale_t user = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (user == static_cast<locale_t>(nullptr))
            return std::string();
        std::string name = ::nl_langinfo_l(CODESET, user);
        ::freelocale(user);
        return name;
    }();
    if (codeset.empty() || codeset == "CP1252" || codeset == "WINDOWS-1252")
        return std::string(text);
    if (codeset == "UTF-8")
        return to_utf8(text);
    return through_iconv(text, codeset.c_str());
}
