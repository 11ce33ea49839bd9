// The daemon's lines to standard error, with the journal's priority prefix
// when standard error is the journal.
#include "log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// sd-daemon(3) priority prefixes.
constexpr const char* ERROR_PREFIX = "<3>";
constexpr const char* NOTICE_PREFIX = "<5>";
constexpr const char* NOTICE_WORD = "AVISO: ";

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected; it is
// the journal only while descriptor 2 is still that very stream.
bool stderr_is_journal() {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (env == nullptr || *env == '\0') return false;
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    char rest = 0;
    if (std::sscanf(env, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st {};
    if (fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace

bool log_to_journal() {
    static const bool journal = stderr_is_journal();
    return journal;
}

void log_line(const char* line) {
    if (log_to_journal()) {
        const bool notice = std::strncmp(line, NOTICE_WORD, std::strlen(NOTICE_WORD)) == 0;
        std::fprintf(stderr, "%s%s\n", notice ? NOTICE_PREFIX : ERROR_PREFIX, line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

void log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    log_line(line.c_str());
}
