// Reading dralixd's configuration file arq_conf.dat into printer_conf entries.
#include "conf.h"

#include "dralix_msg.h"
#include "paths.h"
#include "speeds.h"

#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr int LINE_BUFFER_SIZE = CONF_LINE_BUFFER;
constexpr int MAX_WORDS = CONF_MAX_WORDS;
constexpr int MIN_ENTRY_WORDS = CONF_MIN_ENTRY_WORDS;
constexpr std::size_t MAX_WORD_CHARS = CONF_WORD_CHARS;

// One less than each array, so that copy_cut has room for the terminator: 16 characters of a name,
// PATH_MAX - 1 of a device path.
constexpr std::size_t NAME_CHARS = sizeof(printer_conf::printer_name) - 1;
constexpr std::size_t TTY_CHARS = sizeof(printer_conf::tty_path) - 1;

// The device word (the third) holds a whole path; the others are held to
// MAX_WORD_CHARS.
constexpr int DEVICE_WORD = 2;

// Every slot has the device path's size, whichever word it holds, so the struct takes about seven
// times PATH_MAX bytes. Slots past count stay empty strings.
struct line_words {
    std::array<std::array<char, CONF_DEVICE_CHARS + 1>, MAX_WORDS> word{};
    int count = 0;
};

// The cast matters where char is signed: isspace is undefined for negative values other than EOF,
// which bytes above 127 would become. The line feed that fgets keeps is blank too, so it never
// ends up in a word.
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
        // w.count is still the index of the word being stored. p already stands past the whole
        // word, so the characters cut off here are dropped and do not turn into the next word.
        const std::size_t limit = w.count == DEVICE_WORD ? CONF_DEVICE_CHARS : MAX_WORD_CHARS;
        if (n > limit) n = limit;
        std::memcpy(w.word[w.count].data(), start, n);
        w.word[w.count][n] = '\0';
        ++w.count;
    }
    return w;
}

// Copies at most `limit` characters of `src` and terminates the field.
void copy_cut(char* field, const char* src, std::size_t limit) {
    // The field must have room for limit + 1 bytes.
    std::size_t n = std::strlen(src);
    if (n > limit) n = limit;
    std::memcpy(field, src, n);
    field[n] = '\0';
}

void set_fault(conf_fault* fault, conf_problem problem, const char* word) {
    if (fault == nullptr) return;
    fault->problem = problem;
    copy_cut(fault->word, word, CONF_WORD_CHARS);
}

}  // namespace

std::string conf_fault_line(const conf_fault& fault) {
    switch (fault.problem) {
    case conf_problem::none: break;
    case conf_problem::bad_speed: return std::string("ERRO: Configuracao velocidade incorreta [") + fault.word + "]";
    case conf_problem::read_failed: return "ERRO: Falha leitura arquivo configuracao";
    case conf_problem::duplicate_key:
        return "ERRO: Chave de fila repetida em dispositivos diferentes [" + std::to_string(fault.key) + ": " +
               fault.first + ", " + fault.second + "]";
    case conf_problem::duplicate_name:
        return std::string("ERRO: Nome de impressora repetido [") + fault.first + ": " + std::to_string(fault.key) +
               ", " + std::to_string(fault.other_key) + "]";
    }
    return "";
}

// "-12x" gives -12, "9600x" gives 9600 and "abc" gives 0.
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
    // One above INT32_MAX is the magnitude of INT32_MIN, so "-2147483648" is read exactly. Only
    // the positive side then needs the second cut below the loop.
    constexpr std::int64_t limit = static_cast<std::int64_t>(INT32_MAX) + 1;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) value = limit;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<std::int32_t>(value);
}

namespace {

// The options of a "#probe=N" word (N all digits, at most CONF_PROBE_MAX_S);
// 0 for any other word, which is ignored as before the word was known.
std::uint32_t probe_option(const char* word) {
    const std::string_view w(word);
    const std::string_view prefix(CONF_PROBE_WORD);
    // At least one character must follow the prefix: a bare "#probe=" gives 0, no option, and not
    // an interval of 0 seconds.
    if (w.size() <= prefix.size() || w.substr(0, prefix.size()) != prefix) return 0;
    long seconds = 0;
    for (char c : w.substr(prefix.size())) {
        if (c < '0' || c > '9') return 0;
        seconds = seconds * 10 + (c - '0');
        // Tested after each digit, so a long run of digits leaves the loop before the long can
        // overflow.
        if (seconds > CONF_PROBE_MAX_S) return 0;
    }
    // "#probe=30" gives 0x1E0200: 30 in the upper 16 bits plus the flag. "#probe=0" gives 0x200,
    // which the flag keeps apart from an entry that names no interval.
    return CONF_OPT_PROBE | (static_cast<std::uint32_t>(seconds) << CONF_PROBE_SHIFT);
}

}  // namespace

int le_linha(std::FILE* f, printer_conf* p, int* fim, conf_fault* fault) {
    char line[LINE_BUFFER_SIZE];
    for (;;) {
        if (std::fgets(line, sizeof line, f) == nullptr) {
            // fgets returns null both at the end and on an error, so the stream's flags decide. A
            // last line without a line feed still comes back as text, and the end is reported by
            // the next call.
            if (std::feof(f) && !std::ferror(f)) {
                *fim = 1;
                return 1;
            }
            set_fault(fault, conf_problem::read_failed, "");
            return 0;
        }
        const line_words w = split_words(line);
        // The words are split first, so a "#" after leading blanks also marks a comment line.
        if (w.count < MIN_ENTRY_WORDS || w.word[0][0] == '#') continue;

        copy_cut(p->printer_name, w.word[0].data(), NAME_CHARS);
        copy_cut(p->tty_path, w.word[2].data(), TTY_CHARS);
        p->queue_key = le_decimal(w.word[1].data(), MAX_WORD_CHARS);
        // dralix_get_config passes the same record for every line, so without this reset one
        // printer's options would carry over to the next.
        p->options = 0;
        if (w.count >= 6 && std::string_view(w.word[5].data()) == CONF_DTROFF_WORD) {
            p->options |= CONF_OPT_DTROFF;
        }
        // The first "#probe=" word counts.
        for (int i = 5; i < w.count && (p->options & CONF_OPT_PROBE) == 0; ++i) {
            // A word that is no valid probe adds 0 and leaves the flag clear, so the seventh word
            // still gets its turn after a bad sixth.
            p->options |= probe_option(w.word[static_cast<std::size_t>(i)].data());
        }
        const std::int32_t baud = le_decimal(w.word[4].data(), MAX_WORD_CHARS);
        if (const speed_row* row = speed_by_baud(baud)) {
            p->speed = row->code;
            return 1;
        }
        set_fault(fault, conf_problem::bad_speed, w.word[4].data());
        return 0;
    }
}

int inic_conf(conf_table* table, const char* path, conf_fault* fault) {
    // Cleared before the open, so a file that cannot be opened leaves an empty table.
    table->num_printers = 0;
    if (fault != nullptr) *fault = conf_fault{};
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    int fim = 0;
    for (printer_conf& entry : table->printers) {
        if (le_linha(f, &entry, &fim, fault) == 0) {
            std::fclose(f);
            return 0;
        }
        // le_linha returns 1 at the end of the file as well, so fim must be tested before the
        // entry is counted.
        if (fim != 0) break;
        ++table->num_printers;
    }
    std::fclose(f);
    // The later entry of each pair in file order, so that the first pair
    // the file holds is the one reported.
    for (int j = 1; j < table->num_printers; ++j) {
        // Pairs are tried as (0,1), (0,2), (1,2), (0,3) and so on, so a clash of entries 1 and 2
        // is reported before one of 0 and 3.
        for (int i = 0; i < j; ++i) {
            const printer_conf& a = table->printers[i];
            const printer_conf& b = table->printers[j];
            conf_problem problem = conf_problem::none;
            // Tested before the keys, so a pair alike in both name and key is reported as
            // duplicate_name, even on one device.
            if (std::strcmp(a.printer_name, b.printer_name) == 0) {
                problem = conf_problem::duplicate_name;
            } else if (a.queue_key == b.queue_key && a.queue_key != 0 && std::strcmp(a.tty_path, b.tty_path) != 0) {
                // Key 0 names no queue: its entries are never served.
                problem = conf_problem::duplicate_key;
            } else {
                continue;
            }
            if (fault != nullptr) {
                fault->problem = problem;
                fault->key = a.queue_key;
                fault->other_key = b.queue_key;
                copy_cut(fault->first, a.printer_name, sizeof fault->first - 1);
                copy_cut(fault->second, b.printer_name, sizeof fault->second - 1);
            }
            return 0;
        }
    }
    return 1;
}

// Reading stops at the first entry with the name, so later lines are not judged, and the duplicate
// checks of inic_conf are not made here.
int dralix_get_config(const char* name, const char* path, printer_conf* p, int* result_code, conf_fault* fault) {
    if (fault != nullptr) *fault = conf_fault{};
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        *result_code = DRALIX_CONF_UNREADABLE;
        return 0;
    }
    int fim = 0;
    int read_ok = 1;
    int entries = 0;
    while (entries < CONF_MAX_PRINTERS) {
        read_ok = le_linha(f, p, &fim, fault);
        if (read_ok == 0 || fim != 0) break;
        // Counted before the comparison, so the sixtieth entry is still compared before the loop
        // ends.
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

namespace {

void add_writers(std::vector<conf_writer>& out, const std::string& path, bool folder, unsigned runner) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    // Null when the account does not exist; then only root and the runner are accepted as owners.
    const passwd* service = getpwnam(service_account().c_str());
    const auto trusted = [&](uid_t uid) {
        return uid == 0 || uid == runner || (service != nullptr && uid == service->pw_uid);
    };
    // Drops the file type and keeps the permission, set-ID and sticky bits: 0100664 becomes 0664.
    const unsigned mode = st.st_mode & 07777;
    // An owner is listed whatever the write bits say, since it can change the mode itself. The
    // checks go on, so one path can give two records.
    if (!trusted(st.st_uid)) out.push_back({folder, path, conf_writer::way::owner, st.st_uid, mode});
    // In a sticky folder of a trusted owner others may not replace the file.
    if (folder && (st.st_mode & S_ISVTX) != 0 && trusted(st.st_uid)) return;
    // Every account includes the group's.
    if ((st.st_mode & S_IWOTH) != 0) {
        out.push_back({folder, path, conf_writer::way::others, 0, mode});
    } else if ((st.st_mode & S_IWGRP) != 0) {
        out.push_back({folder, path, conf_writer::way::group, st.st_gid, mode});
    }
}

}  // namespace

std::vector<conf_writer> conf_writers(const char* path, unsigned runner) {
    std::vector<conf_writer> out;
    add_writers(out, path, false, runner);
    const std::string file(path);
    const auto slash = file.rfind('/');
    // "arq_conf.dat" gives ".", "/arq_conf.dat" gives "/" and "/etc/dralixd/arq_conf.dat" gives
    // "/etc/dralixd".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    add_writers(out, folder, true, runner);
    return out;
}

bool same_entry(const printer_conf& a, const printer_conf& b) {
    // The strings are compared up to their terminators, because a reused record can hold leftovers
    // of a longer name or path behind them.
    return std::strcmp(a.printer_name, b.printer_name) == 0 && a.queue_key == b.queue_key &&
           std::strcmp(a.tty_path, b.tty_path) == 0 && a.speed == b.speed && a.options == b.options;
}
