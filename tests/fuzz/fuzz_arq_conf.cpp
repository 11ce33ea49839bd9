// Fuzz target of dralixd's configuration reader: inic_conf fills at most 60
// entries with terminated names and paths, known speeds and options, and
// dralix_get_config finds each entry's name (or reports why not) in
// agreement with the table.
#include "conf.h"
#include "dralix_msg.h"
#include "fuzz_check.h"
#include "mem_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

namespace {

bool KnownSpeed(std::int32_t code) { return code == 9 || code == 11 || code == 12 || code == 13; }

bool SameEntry(const printer_conf& a, const printer_conf& b)
{
    return std::strcmp(a.printer_name, b.printer_name) == 0 && std::strcmp(a.tty_path, b.tty_path) == 0 &&
           a.queue_key == b.queue_key && a.options == b.options && a.speed == b.speed;
}

// Entries checked by name lookup per input: each lookup reads the file anew.
constexpr int LookedUp = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const MemFile file;
    static conf_table table;
    SilenceModuleMessages();

    file.Set(std::span(data, size));
    std::memset(&table, 0x5A, sizeof table);
    table.num_printers = -1;
    const int ok = inic_conf(&table, file.Path().c_str());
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
        FUZZ_CHECK(e.options == 0 || e.options == CONF_OPT_DTROFF);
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
    // why depends on whether the whole file was accepted.
    printer_conf found{};
    int code = -1;
    FUZZ_CHECK(dralix_get_config("nenhuma-impressora-assim", file.Path().c_str(), &found, &code) == 0);
    FUZZ_CHECK(code == (ok == 1 ? DRALIX_NOT_FOUND : DRALIX_CONF_UNREADABLE));
    return 0;
}
