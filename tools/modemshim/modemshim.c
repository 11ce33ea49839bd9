/* Test-only LD_PRELOAD library that gives pseudo-terminals modem lines and
 * makes chosen terminal requests fail, so serial code can be tested on ptys.
 *
 * Environment, read at every call so a test may change it while a program runs:
 *   MODEMSHIM_CTS_FILE  file holding "1" or "0": CTS (and DSR) on or off; a
 *                       missing or unreadable file counts as on
 *   MODEMSHIM_CTS       "1" or "0", used when no CTS file is named (default on)
 *   MODEMSHIM_LOG       file that gets one line per DTR/RTS set request
 *   MODEMSHIM_FAIL      comma list of request names that fail with EIO on
 *                       terminals (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC,
 *                       TCSETA, TCSETAW, TCSETAF, TCSETS, TCSETSW, TCSETSF,
 *                       TCGETS, TCFLSH, TIOCEXCL); "NAME#N" fails only
 *                       the Nth such request of the process
 *
 * Written in plain C with no constructors, so preloading it into any process
 * (Wine included) runs no code before the first ioctl. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*tcsetattr_fn)(int, int, const struct termios*);
typedef int (*tcgetattr_fn)(int, struct termios*);
typedef int (*tcflush_fn)(int, int);

/* Lines this process has set; real ports raise DTR and RTS on open. */
static int shim_lines = TIOCM_DTR | TIOCM_RTS;

struct request_name {
    unsigned long request;
    const char* name;
};

/* Requests a test can make fail by name. */
static const struct request_name failable[] = {
    {TIOCMGET, "TIOCMGET"}, {TIOCMSET, "TIOCMSET"}, {TIOCMBIS, "TIOCMBIS"},
    {TIOCMBIC, "TIOCMBIC"}, {TCSETA, "TCSETA"},     {TCSETAW, "TCSETAW"},
    {TCSETAF, "TCSETAF"},   {TCSETS, "TCSETS"},     {TCSETSW, "TCSETSW"},
    {TCSETSF, "TCSETSF"},   {TCGETS, "TCGETS"},     {TCFLSH, "TCFLSH"},
    {TIOCEXCL, "TIOCEXCL"},
};

/* Calls so far of each failable request in this process, for "NAME#N". */
static unsigned long call_counts[sizeof failable / sizeof failable[0]];

/* True when MODEMSHIM_FAIL names the request (whole item, exact case), or
 * names it as "NAME#N" and this is the request's Nth call in the process
 * (so that one of several identical requests can be made to fail). */
static int fail_requested(unsigned long request) {
    const char* name = NULL;
    unsigned long count = 0;
    for (size_t i = 0; i < sizeof failable / sizeof failable[0]; ++i) {
        if (failable[i].request == request) {
            name = failable[i].name;
            count = __atomic_add_fetch(&call_counts[i], 1, __ATOMIC_SEQ_CST);
        }
    }
    const char* list = getenv("MODEMSHIM_FAIL");
    if (name == NULL || list == NULL) return 0;
    size_t len = strlen(name);
    for (const char* item = list; *item != '\0';) {
        const char* end = strchr(item, ',');
        size_t item_len = end ? (size_t)(end - item) : strlen(item);
        if (item_len >= len && strncmp(item, name, len) == 0) {
            if (item_len == len) return 1;
            if (item[len] == '#' && strtoul(item + len + 1, NULL, 10) == count) return 1;
        }
        if (end == NULL) break;
        item = end + 1;
    }
    return 0;
}

static int cts_on(void) {
    const char* file = getenv("MODEMSHIM_CTS_FILE");
    if (file != NULL && *file != '\0') {
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char c = '1';
            ssize_t n = read(fd, &c, 1);
            close(fd);
            return !(n == 1 && c == '0');
        }
        return 1;
    }
    const char* value = getenv("MODEMSHIM_CTS");
    return !(value != NULL && value[0] == '0');
}

/* Appends "DTR=d RTS=r pid=p op=OP" in one write so lines of processes that
 * share the log never interleave. */
static void log_lines(const char* op) {
    const char* file = getenv("MODEMSHIM_LOG");
    if (file == NULL || *file == '\0') return;
    int saved = errno;
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        int lines = __atomic_load_n(&shim_lines, __ATOMIC_SEQ_CST);
        char line[96];
        int n = snprintf(line, sizeof line, "DTR=%d RTS=%d pid=%ld op=%s\n",
                         (lines & TIOCM_DTR) ? 1 : 0, (lines & TIOCM_RTS) ? 1 : 0,
                         (long)getpid(), op);
        if (n > 0) {
            ssize_t written = write(fd, line, (size_t)n);
            (void)written;
        }
        close(fd);
    }
    errno = saved;
}

/* The next definition of a symbol, normally the C library's. Copied through
 * memcpy because ISO C has no cast from object to function pointer. */
static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

#define LOOKUP_NEXT(fn_type, var, name)      \
    fn_type var = NULL;                      \
    do {                                     \
        void* sym_ = next_symbol(name);      \
        memcpy(&var, &sym_, sizeof var);     \
    } while (0)

/* Serves a modem-line request the terminal itself does not support. */
static int emulate(unsigned long request, void* arg) {
    int* bits = (int*)arg;
    if (bits == NULL) {
        errno = EFAULT;
        return -1;
    }
    /* Only the output lines this process drives are kept. */
    const int settable = TIOCM_DTR | TIOCM_RTS;
    switch (request) {
    case TIOCMGET:
        *bits = __atomic_load_n(&shim_lines, __ATOMIC_SEQ_CST) | (cts_on() ? (TIOCM_CTS | TIOCM_DSR) : 0);
        return 0;
    case TIOCMSET:
        __atomic_store_n(&shim_lines, *bits & settable, __ATOMIC_SEQ_CST);
        log_lines("TIOCMSET");
        return 0;
    case TIOCMBIS:
        __atomic_or_fetch(&shim_lines, *bits & settable, __ATOMIC_SEQ_CST);
        log_lines("TIOCMBIS");
        return 0;
    case TIOCMBIC:
        __atomic_and_fetch(&shim_lines, ~(*bits & settable), __ATOMIC_SEQ_CST);
        log_lines("TIOCMBIC");
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

static int is_modem_request(unsigned long request) {
    return request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
           request == TIOCMBIC;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);

    LOOKUP_NEXT(ioctl_fn, real, "ioctl");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (fail_requested(request) && isatty(fd)) {
        errno = EIO;
        return -1;
    }
    int result = real(fd, request, arg);
    if (result == -1 && is_modem_request(request) && (errno == ENOTTY || errno == EINVAL) &&
        isatty(fd)) {
        return emulate(request, arg);
    }
    return result;
}

/* The C library's termios calls reach the kernel without going through
 * ioctl, so those that tests make fail are wrapped as well. */
int tcsetattr(int fd, int action, const struct termios* t) {
    unsigned long request = action == TCSADRAIN ? TCSETSW : action == TCSAFLUSH ? TCSETSF : TCSETS;
    if (fail_requested(request) && isatty(fd)) {
        errno = EIO;
        return -1;
    }
    LOOKUP_NEXT(tcsetattr_fn, real, "tcsetattr");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, action, t);
}

int tcgetattr(int fd, struct termios* t) {
    LOOKUP_NEXT(tcgetattr_fn, real, "tcgetattr");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    /* Asked before failing so that a non-terminal keeps its own error. */
    int result = real(fd, t);
    if (result == 0 && fail_requested(TCGETS)) {
        errno = EIO;
        return -1;
    }
    return result;
}

int tcflush(int fd, int queue) {
    if (fail_requested(TCFLSH) && isatty(fd)) {
        errno = EIO;
        return -1;
    }
    LOOKUP_NEXT(tcflush_fn, real, "tcflush");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, queue);
}
