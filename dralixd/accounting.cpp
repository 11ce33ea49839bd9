// The accounting record of each request (accounting.h).
#include "accounting.h"

#include "log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr const char* JOURNAL_SOCKET = "/run/systemd/journal/socket";
constexpr const char* UNKNOWN = "desconhecido";
constexpr int INFO = 6;

std::string id_text(long long id) { return id < 0 ? std::string(UNKNOWN) : std::to_string(id); }

std::string letter_text(unsigned char letter) {
    char text[8];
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
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, wall_ms % 1000);
    return text;
}

// One datagram of the journal's native protocol; false when it could not
// be sent. The socket is made once and kept.
bool send_to_journal(const account_record& r, const std::string& line) {
    static int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    char letter[4];
    std::snprintf(letter, sizeof letter, "%02X", r.letter);
    // No value holds a line end: the name is one word of the configuration.
    std::string d;
    d += "MESSAGE=" + line + "\n";
    d += "PRIORITY=" + std::to_string(INFO) + "\n";
    d += std::string("MESSAGE_ID=") + ACCOUNT_MESSAGE_ID + "\n";
    d += "SYSLOG_IDENTIFIER=dralixd\n";
    d += std::string("DRALIX_PRINTER=") + r.printer + "\n";
    d += "DRALIX_UID=" + id_text(r.uid) + "\n";
    d += "DRALIX_PID=" + id_text(r.pid) + "\n";
    d += std::string("DRALIX_LETTER=") + letter + "\n";
    d += "DRALIX_LENGTH=" + std::to_string(r.length) + "\n";
    d += "DRALIX_RESULT=" + std::to_string(r.result) + "\n";
    d += "DRALIX_EXCHANGE_MS=" + std::to_string(r.exchange_us / 1000) + "\n";
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, JOURNAL_SOCKET, sizeof to.sun_path - 1);
    return sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
}

}  // namespace

bool accounting_on() {
    static const bool on = [] {
        const char* env = std::getenv("DRALIXD_ACCOUNTING");
        return env == nullptr || std::strcmp(env, "off") != 0;
    }();
    return on;
}

std::string account_line(const account_record& r) {
    char tail[160];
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
