// Locked single-write append to a file, on open(O_APPEND) and flock.
#include "classlib/append_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <time.h>

namespace {

// How long another writer may hold the lock before we append without it:
// long enough for any writer of one line, short enough that a stuck holder
// does not hold up the run.
constexpr int LOCK_WAIT_MS = 2000;
constexpr int LOCK_POLL_MS = 5;

// Once a holder has outlasted the wait, the lines after it in this run do
// not wait again: one stuck holder costs a run one wait, not one per line.
bool lock_holder_stuck = false;

bool lock_within(int fd, int ms)
{
    for (int waited = 0;; waited += LOCK_POLL_MS) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (waited >= ms)
            return false;
        timespec pause{0, LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool AppendToFile(const std::string& file_name, std::string_view bytes, std::string& reason)
{
    int fd = open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    const bool locked = lock_within(fd, lock_holder_stuck ? 0 : LOCK_WAIT_MS);
    if (!locked)
        lock_holder_stuck = true;
    bool ok = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            reason = std::strerror(errno);
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (locked)
        flock(fd, LOCK_UN);
    if (close(fd) != 0 && ok) {
        reason = std::strerror(errno);
        ok = false;
    }
    return ok;
}
