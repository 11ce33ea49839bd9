// The accounting record of each request (accounting.h).
#include "accounting.h"

#include "admission.h"
#include "log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Turns an answered request into one text line and delivers it to the journal with separate
// fields, or to standard error. account_request fills the record from its arguments, the clock and
// the sender kept by the last admit(), so it has to run before another record is judged.
// write_account_record then formats the line once and picks the destination.
constexpr const char* UNKNOWN = "desconhecido";
constexpr int INFO = 6;

// Any negative id counts as unknown, not only -1; uid 0 prints as "0".
std::string id_text(long long id) { return id < 0 ? std::string(UNKNOWN) : std::to_string(id); }

std::string letter_text(unsigned char letter) {
    char text[8];
    // Space is left out of the visible range because the line separates its fields with spaces:
    // 0x41 gives "A", 0x20 gives "0x20".
    if (letter > 0x20 && letter < 0x7F) {
        std::snprintf(text, sizeof text, "%c", letter);
    } else {
        std::snprintf(text, sizeof text, "0x%02X", letter);
    }
    return text;
}

std::string time_text(long long wall_ms) {
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[96];
    // The remainder supplies the milliseconds that the division above dropped: 1234567 gives
    // 00:20:34.567.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, wall_ms % 1000);
    return text;
}

// The record as a journal entry: PRINTER= and RESULT= as on the printer's
// log lines, so that `journalctl PRINTER=caixa1` shows its records too,
// with the record's own DRALIX_ fields.
bool send_to_journal(const account_record& r, const std::string& line) {
    char letter[4];
    std::snprintf(letter, sizeof letter, "%02X", r.letter);
    // The exchange time is cut to whole milliseconds, not rounded: 1999 us is stored as 1.
    const std::vector<std::string> fields{
        std::string("PRINTER=") + r.printer,
        "RESULT=" + std::to_string(r.result),
        std::string("DRALIX_PRINTER=") + r.printer,
        "DRALIX_UID=" + id_text(r.uid),
        "DRALIX_PID=" + id_text(r.pid),
        std::string("DRALIX_LETTER=") + letter,
        "DRALIX_LENGTH=" + std::to_string(r.length),
        "DRALIX_RESULT=" + std::to_string(r.result),
        "DRALIX_EXCHANGE_MS=" + std::to_string(r.exchange_us / 1000),
    };
    return log_journal_entry(INFO, line, ACCOUNT_MESSAGE_ID, fields);
}

}  // namespace

bool accounting_on() {
    static const bool on = [] {
        const char* env = std::getenv("DRALIXD_ACCOUNTING");
        // Only the exact lower-case "off" disables records; an unset variable, an empty one or
        // "OFF" leaves them on.
        return env == nullptr || std::strcmp(env, "off") != 0;
    }();
    return on;
}

std::string account_line(const account_record& r) {
    char tail[160];
    // Seconds and milliseconds are both cut from microseconds: 2345678 gives "2.345".
    std::snprintf(tail, sizeof tail, " tamanho=%d resultado=%d tempo=%lld.%03lld", r.length, r.result,
                  r.exchange_us / 1000000, r.exchange_us / 1000 % 1000);
    return std::string("CONTA: ") + r.printer + " em=" + time_text(r.wall_ms) + " uid=" + id_text(r.uid) +
           " pid=" + id_text(r.pid) + " letra=" + letter_text(r.letter) + tail;
}

void write_account_record(const account_record& r) {
    if (!accounting_on()) return;
    const std::string line = account_line(r);
    if (log_to_journal()) {
        if (send_to_journal(r, line)) return;
        std::fprintf(stderr, "<%d>%s\n", INFO, line.c_str());
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

void account_request(const char* printer, int letter, int length, int result, long long exchange_us) {
    if (!accounting_on()) return;
    const admitted_sender who = last_admitted_sender();
    account_record r;
    // The record borrows this pointer, so the name must stay valid until the write below returns.
    r.printer = printer;
    r.wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    r.uid = who.uid;
    r.pid = who.pid;
    // Keeps the low eight bits, so a letter passed as a negative char still shows its byte: -23
    // becomes 0xE9.
    r.letter = static_cast<unsigned char>(letter);
    r.length = length;
    r.result = result;
    r.exchange_us = exchange_us;
    write_account_record(r);
}
