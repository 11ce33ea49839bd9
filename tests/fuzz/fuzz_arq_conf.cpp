// Fuzz target of dralixd's configuration reader: inic_conf fills at most 60
// entries with terminated names and paths, known speeds and options, the
// entries are the file's entry lines as a plain model reads them, and
// dralix_get_config finds each entry's name (or reports why not) in
// agreement with the table.
#include "conf.h"
#include "dralix_msg.h"
#include "fuzz_check.h"
#include "mem_file.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace {

bool KnownSpeed(std::int32_t code) { return code == 9 || code == 11 || code == 12 || code == 13; }

bool SameEntry(const printer_conf& a, const printer_conf& b)
{
    return std::strcmp(a.printer_name, b.printer_name) == 0 && std::strcmp(a.tty_path, b.tty_path) == 0 &&
           a.queue_key == b.queue_key && a.options == b.options && a.speed == b.speed;
}

// Entries checked by name lookup per input: each lookup reads the file anew.
constexpr int LookedUp = 4;

// The file as the reader must see it: pieces of at most 511 bytes ending at
// a line feed; words of non-blank characters up to a zero byte, cut to 95;
// five words make an entry unless the first begins with "#".
struct Expected {
    bool modelled = true;  // false: a speed word too long for this model
    int entries = 0;      // accepted entries before the end, a bad speed or 60
    bool accepted = true; // no bad speed among them
    std::vector<printer_conf> table;
    std::vector<bool> key_known;  // the key word had at most nine digits
};

bool Blank(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decimal reading of a word; nullopt when it runs past nine digits (held at
// the 32-bit limits, which this model leaves to the reader).
std::optional<std::int64_t> Decimal(std::string_view w)
{
    std::size_t i = 0;
    while (i < w.size() && Blank(static_cast<std::uint8_t>(w[i])))
        ++i;
    bool negative = false;
    if (i < w.size() && (w[i] == '+' || w[i] == '-'))
        negative = w[i++] == '-';
    std::int64_t v = 0;
    int digits = 0;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i, ++digits)
        if (digits < 9)
            v = v * 10 + (w[i] - '0');
    if (digits > 9)
        return std::nullopt;
    return negative ? -v : v;
}

// The options of a "#probe=N" word: N all digits and at most 65535
// seconds, kept above the flag; 0 for any other word.
std::uint32_t ProbeOption(std::string_view w)
{
    constexpr std::string_view Prefix = "#probe=";
    if (w.size() <= Prefix.size() || !w.starts_with(Prefix))
        return 0;
    std::uint32_t seconds = 0;
    for (const char c : w.substr(Prefix.size())) {
        if (c < '0' || c > '9')
            return 0;
        seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
        if (seconds > 65535)
            return 0;
    }
    return CONF_OPT_PROBE | (seconds << 16);
}

Expected Model(std::span<const std::uint8_t> file)
{
    constexpr std::size_t Piece = CONF_LINE_BUFFER - 1;
    constexpr std::size_t WordMax = 95;
    Expected e;
    std::size_t pos = 0;
    while (pos < file.size() && e.entries < CONF_MAX_PRINTERS) {
        std::size_t end = pos;
        while (end < file.size() && end - pos < Piece && file[end] != '\n')
            ++end;
        if (end < file.size() && end - pos < Piece)
            ++end;  // the line feed belongs to the piece
        std::string_view piece(reinterpret_cast<const char*>(file.data() + pos), end - pos);
        pos = end;
        piece = piece.substr(0, piece.find('\0'));
        std::vector<std::string_view> words;
        for (std::size_t i = 0; i < piece.size() && words.size() < 7;) {
            while (i < piece.size() && Blank(static_cast<std::uint8_t>(piece[i])))
                ++i;
            const std::size_t start = i;
            while (i < piece.size() && !Blank(static_cast<std::uint8_t>(piece[i])))
                ++i;
            if (i > start)
                words.push_back(piece.substr(start, std::min(i - start, words.size() == 2 ? CONF_DEVICE_CHARS : WordMax)));
        }
        if (words.size() < 5 || words[0][0] == '#')
            continue;
        const auto baud = Decimal(words[4]);
        if (!baud)
            return Expected{.modelled = false};
        std::int32_t code = 0;
        switch (*baud) {
        case 1200: code = 9; break;
        case 2400: code = 11; break;
        case 4800: code = 12; break;
        case 9600: code = 13; break;
        default: e.accepted = false; return e;
        }
        printer_conf c{};
        std::memcpy(c.printer_name, words[0].data(), std::min<std::size_t>(words[0].size(), 16));
        std::memcpy(c.tty_path, words[2].data(), std::min<std::size_t>(words[2].size(), CONF_DEVICE_CHARS));
        const auto key = Decimal(words[1]);
        c.queue_key = key ? static_cast<std::int32_t>(*key) : 0;
        e.key_known.push_back(key.has_value());
        c.options = words.size() >= 6 && words[5] == "#dtroff" ? CONF_OPT_DTROFF : 0;
        for (std::size_t i = 5; i < words.size() && (c.options & CONF_OPT_PROBE) == 0; ++i)
            c.options |= ProbeOption(words[i]);
        c.speed = code;
        e.table.push_back(c);
        e.entries++;
    }
    // One name on two entries rejects the file.
    for (std::size_t i = 0; i < e.table.size(); ++i) {
        for (std::size_t j = i + 1; j < e.table.size(); ++j) {
            if (std::strcmp(e.table[i].printer_name, e.table[j].printer_name) == 0) {
                e.accepted = false;
                return e;
            }
        }
    }
    // One key on two different devices rejects the file.
    for (std::size_t i = 0; i < e.table.size(); ++i) {
        for (std::size_t j = i + 1; j < e.table.size(); ++j) {
            if (std::strcmp(e.table[i].tty_path, e.table[j].tty_path) == 0)
                continue;
            if (!e.key_known[i] || !e.key_known[j])
                return Expected{.modelled = false};  // keys held at their limits may meet
            if (e.table[i].queue_key == e.table[j].queue_key && e.table[i].queue_key != 0) {
                e.accepted = false;
                return e;
            }
        }
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const MemFile file;
    static conf_table table;
    SilenceModuleMessages();

    file.Set(std::span(data, size));
    std::memset(&table, 0x5A, sizeof table);
    table.num_printers = -1;
    conf_fault fault{};
    const int ok = inic_conf(&table, file.Path().c_str(), &fault);
    FUZZ_CHECK(ok == 0 || ok == 1);
    FUZZ_CHECK(table.num_printers >= 0 && table.num_printers <= CONF_MAX_PRINTERS);
    if (size == 0)
        FUZZ_CHECK(ok == 1 && table.num_printers == 0);

    for (int i = 0; i < table.num_printers; ++i) {
        const printer_conf& e = table.printers[i];
        const std::size_t name = strnlen(e.printer_name, sizeof e.printer_name);
        FUZZ_CHECK(name > 0 && name < sizeof e.printer_name);
        FUZZ_CHECK(e.printer_name[0] != '#');
        const std::size_t tty = strnlen(e.tty_path, sizeof e.tty_path);
        FUZZ_CHECK(tty > 0 && tty < sizeof e.tty_path);
        FUZZ_CHECK(KnownSpeed(e.speed));
        // Only the DTR flag and a probe interval, the interval only with its flag.
        const std::uint32_t probe = e.options & (CONF_OPT_PROBE | 0xFFFF0000u);
        FUZZ_CHECK((e.options & ~(CONF_OPT_DTROFF | CONF_OPT_PROBE | 0xFFFF0000u)) == 0);
        FUZZ_CHECK((probe & CONF_OPT_PROBE) != 0 || probe == 0);
    }

    // The table is the file's entry lines, in order.
    const Expected expected = Model(std::span(data, size));
    if (expected.modelled) {
        FUZZ_CHECK(ok == (expected.accepted ? 1 : 0));
        if (ok == 1) {
            FUZZ_CHECK(table.num_printers == expected.entries);
            for (int i = 0; i < table.num_printers; ++i) {
                const printer_conf& got = table.printers[i];
                const printer_conf& want = expected.table[static_cast<std::size_t>(i)];
                FUZZ_CHECK(std::strcmp(got.printer_name, want.printer_name) == 0);
                FUZZ_CHECK(std::strcmp(got.tty_path, want.tty_path) == 0);
                FUZZ_CHECK(!expected.key_known[static_cast<std::size_t>(i)] || got.queue_key == want.queue_key);
                FUZZ_CHECK(got.options == want.options && got.speed == want.speed);
            }
        }
    }

    // Each of the first entries is found by its name, as its first holder.
    for (int i = 0; i < table.num_printers && i < LookedUp; ++i) {
        int first = 0;
        while (std::strcmp(table.printers[first].printer_name, table.printers[i].printer_name) != 0)
            ++first;
        printer_conf found{};
        int code = -1;
        FUZZ_CHECK(dralix_get_config(table.printers[i].printer_name, file.Path().c_str(), &found, &code) == 1);
        FUZZ_CHECK(code == -1);
        FUZZ_CHECK(SameEntry(found, table.printers[first]));
    }

    // A name no entry can hold (longer than a stored name) is not found;
    // why depends on whether every line of the file was read (one key on
    // two devices, or one name on two entries, refuses a file whose lines
    // all read).
    printer_conf found{};
    int code = -1;
    FUZZ_CHECK(dralix_get_config("nenhuma-impressora-assim", file.Path().c_str(), &found, &code) == 0);
    const bool all_read = ok == 1 || fault.problem == conf_problem::duplicate_key ||
                          fault.problem == conf_problem::duplicate_name;
    FUZZ_CHECK(code == (all_read ? DRALIX_NOT_FOUND : DRALIX_CONF_UNREADABLE));
    return 0;
}
