// Reading dralixd's configuration file arq_conf.dat into printer_conf entries.
#include "conf.h"

#include "dralix_msg.h"

#include <termios.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// A line is read in pieces of at most 511 characters; the rest of a longer
// line is read, and judged, as a line of its own.
constexpr int LINE_BUFFER_SIZE = 512;
// Words taken from a line; further words are ignored.
constexpr int MAX_WORDS = 7;
// A line needs name, key, device, model and speed to be an entry.
constexpr int MIN_ENTRY_WORDS = 5;
// Characters held per word; a longer word is cut here (no field needs more).
constexpr std::size_t MAX_WORD_CHARS = 95;

constexpr std::size_t NAME_CHARS = sizeof(printer_conf::printer_name) - 1;
constexpr std::size_t TTY_CHARS = sizeof(printer_conf::tty_path) - 1;

struct speed_row {
    std::int32_t baud;
    std::int32_t code;
};
constexpr std::array<speed_row, 4> SPEEDS{{
    {1200, B1200},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
}};

struct line_words {
    std::array<std::array<char, MAX_WORD_CHARS + 1>, MAX_WORDS> word{};
    int count = 0;
};

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

line_words split_words(const char* line) {
    line_words w;
    const char* p = line;
    while (w.count < MAX_WORDS) {
        while (*p != '\0' && is_blank(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        std::size_t n = static_cast<std::size_t>(p - start);
        if (n > MAX_WORD_CHARS) n = MAX_WORD_CHARS;
        std::memcpy(w.word[w.count].data(), start, n);
        w.word[w.count][n] = '\0';
        ++w.count;
    }
    return w;
}

// Copies at most `limit` characters of `src` and terminates the field.
void copy_cut(char* field, const char* src, std::size_t limit) {
    std::size_t n = std::strlen(src);
    if (n > limit) n = limit;
    std::memcpy(field, src, n);
    field[n] = '\0';
}

}  // namespace

std::int32_t le_decimal(const char* text, std::size_t n) {
    std::size_t i = 0;
    while (i < n && text[i] != '\0' && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulated wider than the result and held at the 32-bit limits, so
    // that a long run of digits cannot overflow.
    std::int64_t value = 0;
    constexpr std::int64_t limit = static_cast<std::int64_t>(INT32_MAX) + 1;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<std::int32_t>(value);
}

int le_linha(std::FILE* f, printer_conf* p, int* fim) {
    char line[LINE_BUFFER_SIZE];
    for (;;) {
        if (std::fgets(line, sizeof line, f) == nullptr) {
            if (std::feof(f) && !std::ferror(f)) {
                *fim = 1;
                return 1;
            }
            std::fputs("ERRO: Falha leitura arquivo configuracao\n", stderr);
            return 0;
        }
        const line_words w = split_words(line);
        if (w.count < MIN_ENTRY_WORDS || w.word[0][0] == '#') continue;

        copy_cut(p->printer_name, w.word[0].data(), NAME_CHARS);
        copy_cut(p->tty_path, w.word[2].data(), TTY_CHARS);
        p->queue_key = le_decimal(w.word[1].data(), MAX_WORD_CHARS);
        p->options = 0;
        if (w.count >= 6 && std::string_view(w.word[5].data()) == "#dtroff") {
            p->options |= CONF_OPT_DTROFF;
        }
        const std::int32_t baud = le_decimal(w.word[4].data(), MAX_WORD_CHARS);
        for (const speed_row& row : SPEEDS) {
            if (row.baud == baud) {
                p->speed = row.code;
                return 1;
            }
        }
        std::fprintf(stderr, "ERRO: Configuracao velocidade incorreta [%s]\n", w.word[4].data());
        return 0;
    }
}

int inic_conf(conf_table* table, const char* path) {
    table->num_printers = 0;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    int fim = 0;
    for (printer_conf& entry : table->printers) {
        if (le_linha(f, &entry, &fim) == 0) {
            std::fclose(f);
            return 0;
        }
        if (fim != 0) break;
        ++table->num_printers;
    }
    std::fclose(f);
    return 1;
}

int dralix_get_config(const char* name, const char* path, printer_conf* p, int* result_code) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        *result_code = DRALIX_CONF_UNREADABLE;
        return 0;
    }
    int fim = 0;
    int read_ok = 1;
    int entries = 0;
    while (entries < CONF_MAX_PRINTERS) {
        read_ok = le_linha(f, p, &fim);
        if (read_ok == 0 || fim != 0) break;
        ++entries;
        if (std::strcmp(p->printer_name, name) == 0) {
            std::fclose(f);
            return 1;
        }
    }
    *result_code = (fim != 0 || entries == CONF_MAX_PRINTERS) ? DRALIX_NOT_FOUND : DRALIX_CONF_UNREADABLE;
    std::fclose(f);
    return 0;
}
