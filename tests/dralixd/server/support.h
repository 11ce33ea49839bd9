// Fixtures of the dralixd tests: temp folders, child processes in their own
// process groups, ptys, System V queues, simulated printers and a running
// daemon.
#pragma once

#include "dralix_msg.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace dtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for anything that should happen "soon": never a speed goal.
constexpr auto SOON = 20s;

// A fresh folder, removed with everything in it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct spawn_options {
    std::vector<std::string> argv;
    fs::path cwd;                      // empty: the test's own
    std::vector<std::string> env;      // NAME=VALUE added to the test's environment
    fs::path stderr_file;              // empty: inherited
    bool stdout_pipe = false;
};

// A child process leading its own process group; the destructor kills the
// whole group (the daemon's workers included) and reaps the child.
class child_process {
public:
    explicit child_process(const spawn_options& opts);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }
    // Exit status as waitpid gives it, or nothing if it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL to the group if it lingers.
    void stop();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
};

// The master side of a pseudo-terminal; the slave's path is for the daemon.
class pty_pair {
public:
    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;
    int master() const { return master_; }
    const std::string& slave_path() const { return slave_; }
    void close_master();

private:
    int master_ = -1;
    std::string slave_;
};

// A simulated check printer (printer-sim --mode check) behind a symlink.
class sim_printer {
public:
    sim_printer(const fs::path& link, std::vector<std::string> extra_args);
    const fs::path& link() const { return link_; }
    const fs::path& record() const { return record_; }
    // The commands received so far, one lowercase hex line each.
    std::vector<std::string> commands() const;
    pid_t pid() const { return proc_->pid(); }

private:
    fs::path link_;
    fs::path record_;
    std::unique_ptr<child_process> proc_;
};

// A queue key no other test uses at the same time.
int unique_key();

// Removes the queue of a key, if there is one.
void remove_queue_of(int key);

// The daemon's request queues, removed at the end of the test.
class queue_keys {
public:
    ~queue_keys();
    int add();
    std::vector<int> keys;
};

// A client's private reply queue.
class reply_queue {
public:
    reply_queue();
    ~reply_queue();
    reply_queue(const reply_queue&) = delete;
    reply_queue& operator=(const reply_queue&) = delete;
    int id() const { return id_; }
    std::optional<printer_msg> wait(std::chrono::milliseconds limit) const;

private:
    int id_ = -1;
};

// Sends `request` (its first text_len bytes after mtype) to the printer
// queue of `key`, once the worker has created it, and waits for the reply.
std::optional<printer_msg> exchange(int key, printer_msg request, std::chrono::milliseconds limit = SOON,
                                    std::size_t text_len = PRINTER_MSG_TEXT_SIZE);

// A request record: the letter, then `data`, the rest of payload zero.
printer_msg make_request(std::string_view bytes, int payload_len = 0);

// A request whose bytes after the letter are a recognisable pattern
// without control bytes.
printer_msg patterned(unsigned char letter, int payload_len = 0);

std::string to_hex(const unsigned char* data, std::size_t n);

// One line of arq_conf.dat.
struct conf_line {
    conf_line(std::string name_, int key_, std::string device_, std::string speed_ = "9600", std::string option_ = "")
        : name(std::move(name_)), key(key_), device(std::move(device_)), speed(std::move(speed_)),
          option(std::move(option_)) {}
    std::string name;
    int key;
    std::string device;
    std::string speed;
    std::string option;
};

// The installed dralixd running in a temp folder of its own.
class daemon_run {
public:
    struct no_conf {};
    daemon_run(const std::vector<conf_line>& lines, std::vector<std::string> env = {});
    explicit daemon_run(const std::string& conf_text, std::vector<std::string> env = {});
    explicit daemon_run(no_conf);  // without any arq_conf.dat
    pid_t pid() const { return proc_->pid(); }
    child_process& process() { return *proc_; }
    const fs::path& dir() const { return dir_.path(); }
    std::string err_text() const;
    // The supervisor's living children, in the order it created them.
    std::vector<pid_t> workers() const;
    // Waits until there are `n` workers; returns them (empty on time-out).
    std::vector<pid_t> wait_workers(std::size_t n, std::chrono::milliseconds limit = SOON) const;

private:
    void start(const std::string* conf_text, std::vector<std::string> env);
    temp_dir dir_;
    std::unique_ptr<child_process> proc_;
};

// One simulated printer (link "p0") served by one daemon, ready once its
// worker waits on the request queue.
struct printer_rig {
    temp_dir links;
    queue_keys keys;
    int key;
    std::unique_ptr<sim_printer> sim;
    std::unique_ptr<daemon_run> daemon;

    explicit printer_rig(std::vector<std::string> sim_args, std::string option = "",
                         std::vector<std::string> env = {});
    // The reply to `request`; fails the test when none comes.
    printer_msg ask(const printer_msg& request, std::size_t text_len = PRINTER_MSG_TEXT_SIZE);
};

std::string conf_text_of(const std::vector<conf_line>& lines);

// Targets of the files a process holds open.
std::vector<std::string> open_files(pid_t pid);

// Polls `ready` until it holds or `limit` passes.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = SOON) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        struct timespec ts {0, 10'000'000};
        nanosleep(&ts, nullptr);
    }
}

std::string read_file(const fs::path& p);

// Environment that preloads the modem-line shim, logging to `log`.
std::vector<std::string> modemshim_env(const fs::path& log);

}  // namespace dtest
