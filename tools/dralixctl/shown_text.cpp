// Escaping of shown texts for the terminal and for JSON.
#include "shown_text.h"

#include <cstdio>
#include <ctime>

namespace {

// Length of the valid UTF-8 sequence at text[i] (1 to 4) and its code
// point, or 0 when the bytes there are not one (overlong forms, surrogates
// and values past U+10FFFF included).
std::size_t utf8_at(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// A Latin-1 character (U+0080 to U+00FF) as its two UTF-8 bytes.
void append_latin1(std::string& out, char32_t cp) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

std::string terminal_text(std::string_view text) {
    std::string out;
    char buf[8];
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_at(text, i, cp);
        if (n == 0 || (n == 1 && control(cp))) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
            out += buf;
            i += 1;
        } else if (control(cp)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
            i += n;
        } else if (cp == '\\') {
            out += "\\\\";
            i += 1;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {

// Text quoted for a machine reader: UTF-8 kept, other bytes read as Latin-1
// and written as UTF-8, '"' and '\\' escaped; `control` writes a control
// character its own way.
template <typename Control>
std::string quoted_text(std::string_view text, Control control_out) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = utf8_at(text, i, cp);
        if (n == 0) {
            cp = static_cast<unsigned char>(text[i]);  // Latin-1
            n = 1;
        }
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (control(cp) && control_out(out, cp)) {
            // written by control_out
        } else if (n == 1 && cp >= 0x80) {
            append_latin1(out, cp);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string json_text(std::string_view text) {
    std::string out = "\"";
    out += quoted_text(text, [](std::string& o, char32_t cp) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        o += buf;
        return true;
    });
    out += '"';
    return out;
}

std::string label_text(std::string_view text) {
    // The exposition format escapes only the line feed; other controls pass.
    return quoted_text(text, [](std::string& out, char32_t cp) {
        if (cp != '\n') return false;
        out += "\\n";
        return true;
    });
}

namespace {

// `t` (wall-clock seconds) as local time for people, or in UTC as ISO 8601.
std::string time_text(long long t, bool iso) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (iso) {
        gmtime_r(&tt, &tm);
    } else {
        localtime_r(&tt, &tm);
    }
    char buf[32];
    std::strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

}  // namespace

std::string local_time(long long t) { return time_text(t, false); }

std::string iso_time(long long t) { return time_text(t, true); }

std::string letter_text(int letter) {
    if (letter > ' ' && letter < 127) return std::string(1, static_cast<char>(letter));
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", letter & 0xFF);
    return buf;
}
