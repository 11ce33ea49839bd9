// Simulated serial lines for tests: a pseudo-terminal whose master side the
// test drives, the host's end opened through a link path, and the
// environment that preloads the modem-line shim (ptys have no modem lines).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// Silence that ends a read: long enough for a loaded machine, so only a
// failing test (or one that expects nothing) waits this long.
constexpr std::chrono::milliseconds line_patience = 5s;

// Writes all the bytes; throws std::runtime_error when the line refuses them.
void write_all(int fd, std::string_view bytes);
// Up to `count` bytes; fewer when none comes for `silence`.
std::string read_some(int fd, std::size_t count, std::chrono::milliseconds silence = line_patience);
// Whatever comes until the line stays silent for `silence` (after waiting
// up to `first` for the first byte).
std::string read_until_silence(int fd, std::chrono::milliseconds silence,
                               std::chrono::milliseconds first = line_patience);

struct pty_options {
    bool raw = true;           // raw from the start: reads see bytes at once
    bool nonblocking = false;  // master side O_NONBLOCK, for tests that poll it
    bool hold_slave = false;   // keep the slave open so that the master never sees the line closed
};

class pty_line {
public:
    explicit pty_line(pty_options options = {});
    ~pty_line();
    pty_line(const pty_line&) = delete;
    pty_line& operator=(const pty_line&) = delete;

    int master() const { return master_; }
    // The slave's descriptor when held, else -1.
    int slave() const { return slave_; }
    const std::string& slave_path() const { return slave_path_; }

    // A symbolic link at `at` to the slave, as a device name points to a port.
    void link(const std::filesystem::path& at) const;

    void write(std::string_view bytes) const { write_all(master_, bytes); }
    std::string read(std::size_t count, std::chrono::milliseconds silence = line_patience) const {
        return read_some(master_, count, silence);
    }
    std::string drain(std::chrono::milliseconds silence) const { return read_some(master_, SIZE_MAX, silence); }
    // Closing the master hangs the line up, as an unplugged adapter does.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;
};

// The host's end of a simulated line, opened in raw mode through the link
// (the path printer-sim announces).
class line_client {
public:
    explicit line_client(const std::string& path);
    ~line_client();
    line_client(const line_client&) = delete;
    line_client& operator=(const line_client&) = delete;

    int fd() const { return fd_; }
    void write(std::string_view bytes) const { write_all(fd_, bytes); }
    std::string read(std::size_t count, std::chrono::milliseconds silence = line_patience) const {
        return read_some(fd_, count, silence);
    }
    std::string read_until_silence(std::chrono::milliseconds silence,
                                   std::chrono::milliseconds first = line_patience) const {
        return test_support::read_until_silence(fd_, silence, first);
    }

private:
    int fd_ = -1;
};

// What the modem-line shim gives a preloaded program.
struct modem_lines {
    enum class cts_line { untouched, on, off };
    cts_line cts = cts_line::untouched;
    std::filesystem::path log;  // where DTR and RTS changes are written; empty: nowhere
    std::string fail;           // calls made to fail (MODEMSHIM_FAIL); empty: none
};

// This build's modem-line shim.
std::filesystem::path modemshim_path();

// NAME=VALUE entries that preload the shim; the sanitizer runtime's
// link-order check is switched off, keeping the caller's other ASAN_OPTIONS.
std::vector<std::string> modemshim_env(const modem_lines& lines = {});
// The same entries put into `env` (replacing any of the same names).
void add_modemshim_env(std::map<std::string, std::string>& env, const modem_lines& lines = {});

}  // namespace test_support
