// The per-device mark of a printer line: one byte in a file of the runtime
// folder, mapped shared, so that reading and setting it cost no system call.
#include "line_mark.h"

#include "endpoint.h"
#include "paths.h"
#include "state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr char BUSY = 'b';
constexpr char SETTLED = 's';

// The mapped byte; nullptr without a usable mark.
volatile char* mark = nullptr;
// Without a usable mark: whether this worker has settled the line once (it
// then waits at its start only, knowing nothing of the others).
bool settled_here = false;

}  // namespace

std::string line_mark_file(const char* tty_path) {
    std::string name;
    if (endpoint_kind_of(tty_path) != endpoint_kind::device) {
        // A device server's endpoint: named by its word, as its lock is.
        name = escaped_file_name(tty_path);
    } else {
        // Named by the device itself, so that every link to it finds one mark.
        struct stat st {};
        if (stat(tty_path, &st) != 0) return {};
        char number[32];
        std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(st.st_rdev));
        name = number;
    }
    return std::string(LINE_MARK_PREFIX) + name + LINE_MARK_SUFFIX;
}

void line_mark_open(const char* tty_path, const char* dir) {
    if (mark != nullptr) return;
    const std::string file = line_mark_file(tty_path);
    if (file.empty()) return;
    const std::string path = std::string(dir) + "/" + file;
    // A link or anything but a plain file put there is refused.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat own {};
    // A new mark is one zero byte: neither state, so the line is unsettled.
    if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && (own.st_size >= 1 || ftruncate(fd, 1) == 0)) {
        void* map = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) mark = static_cast<volatile char*>(map);
    }
    close(fd);
}

bool line_unsettled() { return mark == nullptr ? !settled_here : *mark != SETTLED; }

void line_mark_busy() {
    if (mark != nullptr) *mark = BUSY;
}

void line_mark_settled() {
    settled_here = true;
    if (mark != nullptr) *mark = SETTLED;
}
