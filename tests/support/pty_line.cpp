// Simulated serial lines (see pty_line.h).
#include "pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef TEST_SUPPORT_MODEMSHIM
#error "TEST_SUPPORT_MODEMSHIM must name this build's modem-line shim"
#endif

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// poll that treats a signal as "look again" rather than as silence.
int poll_in(int fd, std::chrono::milliseconds limit) {
    // After a signal the wait begins again with the full limit.
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace

// One write may take only part of the bytes, so the loop drops what was accepted and goes on with
// the rest. A full non-blocking line is waited for and tried again.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, static_cast<int>(line_patience.count()));
            continue;
        }
        if (n <= 0) fail("write to the line");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The silence limit applies to each wait, not to the whole call, so a steady trickle keeps the
// read going. For a count of 300, the first read asks for at most 256 bytes; if it gets them, the
// next asks for 44.
std::string read_some(int fd, std::size_t count, std::chrono::milliseconds silence) {
    std::string out;
    while (out.size() < count) {
        if (poll_in(fd, silence) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n < 0 && errno == EAGAIN) continue;
        // End of file or an error ends the read with what has arrived. On Linux a master reports
        // EIO once no slave is open, which hold_slave prevents.
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The first byte has a patience of its own, since an answer may take long to start. After it, only
// silence ends the read, because SIZE_MAX is never reached.
std::string read_until_silence(int fd, std::chrono::milliseconds silence, std::chrono::milliseconds first) {
    std::string out = read_some(fd, 1, first);
    if (!out.empty()) out += read_some(fd, SIZE_MAX, silence);
    return out;
}

pty_line::pty_line(pty_options options) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave cannot be opened before unlockpt has released it.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    slave_path_ = name;
    if (options.raw) {
        // The slave's settings, set through the master.
        termios t{};
        if (tcgetattr(master_, &t) != 0) fail("tcgetattr");
        // A new pty starts in line mode with echo: input would wait for a newline, and the master
        // would read its own bytes back.
        cfmakeraw(&t);
        if (tcsetattr(master_, TCSANOW, &t) != 0) fail("tcsetattr");
    }
    // The present flags are read first so that only O_NONBLOCK is added.
    if (options.nonblocking) fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (options.hold_slave) {
        // O_NOCTTY keeps the line from becoming the controlling terminal of the test.
        slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) fail("open " + slave_path_);
    }
}

pty_line::~pty_line() {
    hang_up();
    if (slave_ >= 0) close(slave_);
}

// Throws when something already exists at that path. The link is not removed along with the line.
void pty_line::link(const std::filesystem::path& at) const { std::filesystem::create_symlink(slave_path_, at); }

// May be called more than once: the descriptor is set to -1, so the destructor does not close it
// again.
void pty_line::hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

line_client::line_client(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) fail("open " + path);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    // Drops input that was queued before the client had the line in raw mode.
    tcflush(fd_, TCIFLUSH);
}

line_client::~line_client() { close(fd_); }

std::filesystem::path modemshim_path() { return TEST_SUPPORT_MODEMSHIM; }

std::vector<std::string> modemshim_env(const modem_lines& lines) {
    // The switch goes after the caller's own options: "abort_on_error=1" becomes
    // "abort_on_error=1:verify_asan_link_order=0".
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old != nullptr && *old != '\0')
        asan = std::string(old) + ":" + asan;
    std::vector<std::string> env{"LD_PRELOAD=" + modemshim_path().string(), "ASAN_OPTIONS=" + asan};
    // For an untouched CTS no entry is made, so a value the program gets from elsewhere stays in
    // force.
    if (lines.cts != modem_lines::cts_line::untouched)
        env.push_back(std::string("MODEMSHIM_CTS=") + (lines.cts == modem_lines::cts_line::on ? "1" : "0"));
    if (!lines.log.empty()) env.push_back("MODEMSHIM_LOG=" + lines.log.string());
    if (!lines.fail.empty()) env.push_back("MODEMSHIM_FAIL=" + lines.fail);
    return env;
}

// Splits at the first '=' only, since the ASAN_OPTIONS value holds more of them. That value is
// built from this process's environment, so an ASAN_OPTIONS already in the map is replaced, not
// extended.
void add_modemshim_env(std::map<std::string, std::string>& env, const modem_lines& lines) {
    for (const std::string& entry : modemshim_env(lines)) {
        const std::size_t eq = entry.find('=');
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
}

}  // namespace test_support
