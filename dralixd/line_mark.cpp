// The per-device mark of a printer line: one byte in a file of the runtime
// folder, read and written in place.
#include "line_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr char BUSY = 'b';
constexpr char SETTLED = 's';

int mark_fd = -1;

void put_mark(char state) {
    if (mark_fd >= 0) (void)pwrite(mark_fd, &state, 1, 0);
}

}  // namespace

void line_mark_open(const char* tty_path, const char* dir) {
    if (mark_fd >= 0) return;
    struct stat st {};
    // Named by the device itself, so that every link to it finds one mark.
    if (stat(tty_path, &st) != 0) return;
    char path[512];
    std::snprintf(path, sizeof path, "%s/line-%llx.mark", dir, static_cast<unsigned long long>(st.st_rdev));
    // The mark is only ever read back as "settled": a file that was put
    // there as anything else (a link, a folder) is refused.
    mark_fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (mark_fd < 0) return;
    struct stat own {};
    if (fstat(mark_fd, &own) != 0 || !S_ISREG(own.st_mode)) {
        close(mark_fd);
        mark_fd = -1;
    }
}

bool line_unsettled() {
    char state = 0;
    return mark_fd < 0 || pread(mark_fd, &state, 1, 0) != 1 || state != SETTLED;
}

void line_mark_busy() { put_mark(BUSY); }

void line_mark_settled() { put_mark(SETTLED); }
