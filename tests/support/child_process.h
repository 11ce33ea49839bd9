// Child processes for tests and benchmarks: each leads a process group of
// its own and takes the group with it when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

struct spawn_options {
    std::vector<std::string> argv;     // argv[0] is the program's path
    std::filesystem::path cwd;         // empty: the caller's own
    std::vector<std::string> env;      // NAME=VALUE set over the caller's environment
    std::vector<std::string> unset;    // names taken out of it
    std::filesystem::path stdin_file;  // empty: inherited
    bool stdout_pipe = false;          // read with wait_for_output/finish
    std::filesystem::path stdout_file; // truncated; empty: inherited (or the pipe)
    std::filesystem::path stderr_file; // appended to; empty: inherited
    // Whether the end of the object also kills what the process left in its
    // group after its own end (a daemon's workers). Off for programs whose
    // helpers outlive them on purpose (Wine's).
    bool kill_leftovers = true;
};

// The exit status as a shell gives it: the exit code, or 128 + the signal.
int exit_code(int wait_status);

// The state letter of a process as /proc shows it (R, S, T, Z...); '?' when
// there is no such process.
char process_state(pid_t pid);

class child_process {
public:
    // Throws std::runtime_error when the process cannot be created; a
    // program that cannot be run exits with 127.
    explicit child_process(const spawn_options& options);
    // stop(), then SIGKILL to whatever is left in the group (unless told not to).
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return out_fd_; }

    // Reads the standard output pipe until `text` has appeared in it (true)
    // or `limit` passes or the output ends (false).
    bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);
    // Everything read from the pipe so far.
    const std::string& output() const { return output_; }

    // Reads the pipe to its end and reaps the process: its wait status, or
    // nothing when `limit` passed first and the group was killed.
    std::optional<int> finish(std::chrono::milliseconds limit);
    // The wait status once it has ended, or nothing if it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    bool alive();
    // SIGTERM to the process, SIGKILL to its group when it lingers past
    // `grace`; returns exit_code() of its end.
    int stop(std::chrono::milliseconds grace = 5s);

private:
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    bool kill_leftovers_ = true;
    std::optional<int> status_;
    std::string output_;
};

// printer-sim as a child process, without the caller's preloaded libraries
// (it plays the printer, not the host), waited for until it says "ready".
// Throws std::runtime_error when it does not get ready within `limit`.
struct printer_sim_options {
    std::filesystem::path program;     // empty: the one of this build
    std::filesystem::path cwd;
    std::filesystem::path stderr_file;
    std::chrono::milliseconds limit = 30s;  // a loaded machine starts it slowly
};
std::unique_ptr<child_process> start_printer_sim(const std::vector<std::string>& args,
                                                 const printer_sim_options& options = {});

// The printer-sim of this build.
std::filesystem::path printer_sim_path();

}  // namespace test_support
