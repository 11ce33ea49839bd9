// Fixtures of the dralixd tests: System V queues, simulated check printers
// and a running daemon, on the shared test support (scratch folders, child
// processes, ptys).
#pragma once

#include "child_process.h"
#include "dralix_msg.h"
#include "eventually.h"
#include "pty_line.h"
#include "scratch_dir.h"

#include <array>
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

using test_support::child_process;
using test_support::pty_line;
using test_support::read_file;
using test_support::scratch_dir;
using test_support::spawn_options;

// A pty for the daemon to open: the line settings are the daemon's to make,
// and a test that looks at the master side polls it.
inline test_support::pty_options daemon_pty() {
    test_support::pty_options o;
    o.raw = false;
    o.nonblocking = true;
    return o;
}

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

// The start of the line dralixd prints when started as root.
constexpr std::string_view ROOT_NOTICE = "AVISO: dralixd executado como root";

// The start of an accounting record of the daemon's.
constexpr std::string_view ACCOUNT_RECORD = "CONTA: ";

// `text` less the lines of that notice.
std::string without_root_notice(const std::string& text);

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

// The records waiting on queue `id` (-1 when it cannot be looked at).
long queued(int id);

// Takes everything off queue `id`; the records taken.
std::vector<printer_msg> drain(int id);

// Puts the first `size` text bytes of `m` (padded with 0x5A past the record
// for longer sizes) on queue `id`, as a hostile sender may.
bool put_sized(int id, const printer_msg& m, std::size_t size);

// Sends `request` (its first text_len bytes after mtype) to the printer
// queue of `key`, once the worker has created it, and waits for the reply.
std::optional<printer_msg> exchange(int key, printer_msg request, std::chrono::milliseconds limit = SOON,
                                    std::size_t text_len = PRINTER_MSG_TEXT_SIZE);

// A request record: the letter, then `data`, the rest of payload zero.
printer_msg make_request(std::string_view bytes, int payload_len = 0);

// A request whose bytes after the letter are a recognisable pattern
// without control bytes.
printer_msg patterned(unsigned char letter, int payload_len = 0);

// Puts the pledge of `request` (as it will be sent: mtype and reply_queue
// set) for the printer of `key` on its reply queue, as libdralix does
// before it sends a request.
bool pledge(const printer_msg& request, int key);

std::string to_hex(const unsigned char* data, std::size_t n);

// One letter's exchange with a simulated printer that answers " 000".
struct letter_case {
    unsigned char letter;
    int payload_len;          // in the request (read only by some letters)
    int sent;                 // bytes that must reach the printer
    std::array<short, 3> ff;  // bytes set to 0xFF before sending (-1: none)
    bool copied;              // the reply " 000" replaces the start of payload
    std::string_view digits;  // written at digits_at, when not empty
    short digits_at;
};

// Every handler and length rule, the 0xFF bytes among them.
extern const std::array<letter_case, 20> letter_cases;

// What a case sends and what must come of it.
struct letter_exchange {
    printer_msg request;
    std::string printer_gets;  // the bytes the printer receives, in hex
    printer_msg reply;         // the reply's payload and length as expected
};
letter_exchange expected_exchange(const letter_case& c);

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
    // What the daemon printed, less its notice about running as root and
    // its accounting records (raw_err_text has them).
    std::string err_text() const;
    std::string raw_err_text() const;
    // err_text without the notices of start, reload and stop ("AVISO:
    // dralixd iniciado", "AVISO: Configuracao recarregada", "AVISO: dralixd
    // encerrado"): what went wrong.
    std::string fault_text() const;
    // The supervisor's living children, in the order it created them.
    std::vector<pid_t> workers() const;
    // Waits until there are `n` workers; returns them (empty on time-out).
    std::vector<pid_t> wait_workers(std::size_t n, std::chrono::milliseconds limit = SOON) const;

private:
    void start(const std::string* conf_text, std::vector<std::string> env);
    scratch_dir dir_{"drx"};
    std::unique_ptr<child_process> proc_;
};

// One simulated printer (link "p0") served by one daemon, ready once its
// worker waits on the request queue.
struct printer_rig {
    scratch_dir links{"drx"};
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

// Whether the process holds `device` open.
bool holds(pid_t pid, const std::string& device);

// How many times `what` stands in `text`.
std::size_t count_of(const std::string& text, std::string_view what);

// Polls `ready` until it holds or `limit` passes.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = SOON) {
    return test_support::eventually(ready, limit);
}

// Environment that preloads the modem-line shim, logging to `log`.
std::vector<std::string> modemshim_env(const fs::path& log);

}  // namespace dtest
