// Reading dralixd's configuration file arq_conf.dat: one check printer per line.
//
// A line is split into white-space separated words (at most seven taken).
// Lines with fewer than five words, and lines whose first word begins with
// "#", are skipped without a message. Every other line is an entry:
// name (first 16 characters kept), queue key (decimal reading), device path
// (any length up to PATH_MAX, such as a /dev/serial/by-id name), model
// (required, not used), speed in bit/s
// (1200, 2400, 4800 or 9600; anything else rejects the whole file), an
// optional sixth word "#dtroff", and "#probe=N" as the sixth or seventh
// word (N seconds, 0 to 65535: the printer's health probe while idle; 0
// turns it off for the entry). Any other sixth or seventh word, and a
// "#probe=" word that is not all digits or out of range, is ignored. Nothing here waits for anything but the
// file, and nothing prints: a rejected file is described by a conf_fault,
// from which the daemon prints its line.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr int CONF_MAX_PRINTERS = 60;

// The reader's limits: lines are read in pieces of at most 4607 characters
// (room for a device path of PATH_MAX; the rest of a longer line is read,
// and judged, as a line of its own); at most seven words are taken from a
// line, each held to 95 characters but the device path, held to PATH_MAX
// less its terminator; a line needs name, key, device, model and speed to
// be an entry.
constexpr int CONF_LINE_BUFFER = 512 + PATH_MAX;
constexpr std::size_t CONF_DEVICE_CHARS = PATH_MAX - 1;
constexpr int CONF_MAX_WORDS = 7;
constexpr std::size_t CONF_WORD_CHARS = 95;
constexpr int CONF_MIN_ENTRY_WORDS = 5;
constexpr const char* CONF_DTROFF_WORD = "#dtroff";
constexpr std::uint32_t CONF_OPT_DTROFF = 4;  // option word "#dtroff"
// Option word "#probe=N": the flag says the entry names its probe
// interval, kept in the options' upper 16 bits (conf_probe_s), so that an
// entry whose interval changed is a changed entry wherever options are
// compared or kept.
constexpr const char* CONF_PROBE_WORD = "#probe=";
constexpr std::uint32_t CONF_OPT_PROBE = 0x200;
constexpr int CONF_PROBE_SHIFT = 16;
constexpr long CONF_PROBE_MAX_S = 65535;

struct printer_conf {
    char printer_name[17];
    char tty_path[PATH_MAX];  // never cut: a cut path opens another device, or none
    std::int32_t queue_key;
    std::uint32_t options;
    std::int32_t speed;  // termios speed code: B1200, B2400, B4800 or B9600
};

struct conf_table {
    std::int32_t num_printers;
    printer_conf printers[CONF_MAX_PRINTERS];
};

// The probe interval the entry's line names, in seconds (0: off), or -1
// when the line names none.
constexpr long conf_probe_s(const printer_conf& entry) {
    if ((entry.options & CONF_OPT_PROBE) == 0) return -1;
    return static_cast<long>(entry.options >> CONF_PROBE_SHIFT);
}

// Whether two entries are the same printer on the same line: name, key,
// device, speed and options (the probe's interval included) alike. A
// reload keeps the worker of such an entry, a successor worker keeps its
// counts, and status calls an entry not so served "not served".
bool same_entry(const printer_conf& a, const printer_conf& b);

// Why the reader rejected a file.
enum class conf_problem { none, bad_speed, read_failed, duplicate_key, duplicate_name };

struct conf_fault {
    conf_problem problem = conf_problem::none;
    char word[CONF_WORD_CHARS + 1] = {};  // the speed word as written, for bad_speed
    // For duplicate_key: the key and the two entries' names. For
    // duplicate_name: the name (in both) and the two entries' keys (key, other_key).
    std::int32_t key = 0;
    std::int32_t other_key = 0;
    char first[17] = {};
    char second[17] = {};
};

// The daemon's line for a fault, without its line end: "ERRO: Configuracao
// velocidade incorreta [%s]" with the word, "ERRO: Falha leitura arquivo
// configuracao", "ERRO: Chave de fila repetida em dispositivos diferentes
// [%d: %s, %s]" with the key and the two entries' names, or "ERRO: Nome de
// impressora repetido [%s: %d, %d]" with the name and the two entries'
// keys; "" for none.
std::string conf_fault_line(const conf_fault& fault);

// Decimal reading: leading white space, optional sign, digits up to the
// first other character (at most n characters looked at); 0 without digits.
// Values beyond 32 bits are held at the limits. Prints nothing.
std::int32_t le_decimal(const char* text, std::size_t n);

// Reads lines from `f` until the next entry and fills `*p` with it.
// Returns 1 with the entry in `*p`, or 1 with `*fim` set to 1 at the end of
// the file (then `*p` is untouched). Returns 0 with `*fault` (when given)
// saying why when the speed word is not one of the four (bad_speed, with
// the word as written; the name, device and key are already in `*p`) or
// reading fails (read_failed). `*fim` is only ever set, never cleared.
int le_linha(std::FILE* f, printer_conf* p, int* fim, conf_fault* fault = nullptr);

// Fills `table` from the file at `path`: the first 60 entries, in file
// order; later lines are not read. Returns 1, also for a file without
// entries (num_printers 0). Two entries with one name (as stored: its
// first 16 characters) reject the file (duplicate_name): a name keys the
// printer's state file, its log lines and its status row. Two entries with
// one key (other than 0) on different devices reject the file
// (duplicate_key): a request meant for one printer would print at the
// other. On the same device they are accepted and take turns. The first
// pair in file order is the one reported. Returns 0 when the file cannot be opened
// (`*fault` then says none, errno the system's reason) or le_linha rejects
// a line (`*fault` says why); num_printers then counts the entries read
// before.
int inic_conf(conf_table* table, const char* path, conf_fault* fault = nullptr);

// Who else may change the configuration: a writer of the file at `path`
// or of its folder other than root, the service's account
// (service_account()) and `runner` (the account that runs the daemon).
struct conf_writer {
    enum class way { owner, group, others };
    bool folder = false;  // the folder holding the file, not the file itself
    std::string path;     // the file's or the folder's path as given ("." for a bare name's)
    way by = way::owner;
    unsigned id = 0;      // the owner's uid or the group's gid
    unsigned mode = 0;    // its permission bits
};

// Each way another account may write the file at `path` or its folder: an
// owner that is none of the three, a write bit for all, else a group write
// bit (a folder's write bits only without the sticky bit on a folder of
// one of the three, which keeps others from replacing a file they do not
// own). Empty when none, or when the file or
// folder cannot be looked at (reading it is judged elsewhere). Looks at
// the file system and the account database only; prints nothing.
std::vector<conf_writer> conf_writers(const char* path, unsigned runner);

// Looks one printer up by name in the file at `path`, among its first 60
// entries. Returns 1 with the entry in `*p`, leaving `*result_code`
// untouched. Returns 0 with `*result_code` 1007 (DRALIX_NOT_FOUND) when no
// entry has the name, or 1009 (DRALIX_CONF_UNREADABLE) when the file
// cannot be opened or a line is rejected (`*fault`, when given, says why;
// none for a file that cannot be opened, with errno the system's reason);
// `*p` then holds whatever entry was read last. The daemon does not call it.
int dralix_get_config(const char* name, const char* path, printer_conf* p, int* result_code,
                      conf_fault* fault = nullptr);
