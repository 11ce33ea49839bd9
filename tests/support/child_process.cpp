// Child processes in process groups of their own (see child_process.h).
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "eventually.h"
#include "scratch_dir.h"

// POSIX leaves the declaration of this array to the program. The constructor copies it as the base
// of the child's environment.
extern char** environ;

#ifndef TEST_SUPPORT_PRINTER_SIM
#error "TEST_SUPPORT_PRINTER_SIM must name this build's printer-sim"
#endif

namespace test_support {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Never negative, because poll takes a negative timeout as "wait for ever". Less than a whole
// millisecond left counts as 0, that is, as time up.
int remaining_ms(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

// Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

child_process::child_process(const spawn_options& options) {
    // Everything the child needs is prepared before fork: after it, the
    // child calls only async-signal-safe functions.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    const auto drop = [&](const std::string& name) {
        // The "=" is part of the match, so dropping PATH leaves a name such as PATH_EXTRA alone.
        std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name + "="); });
    };
    // Removals come before additions, so a name in both lists ends up set. Each addition first
    // drops the older entry of its name: with A=1 and then A=2, only A=2 remains.
    for (const std::string& name : options.unset) drop(name);
    for (const std::string& add : options.env) {
        drop(add.substr(0, add.find('=')));
        env_strings.push_back(add);
    }
    std::vector<char*> envp;
    // These pointers go into the strings themselves, so env_strings must not change from here to
    // execve. The same holds for args and argv below.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    kill_leftovers_ = options.kill_leftovers;
    std::vector<std::string> args = options.argv;
    if (args.empty()) throw std::runtime_error("child_process: no program");
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string cwd = options.cwd.string();
    const std::string in = options.stdin_file.string();
    const std::string out = options.stdout_file.string();
    const std::string err = options.stderr_file.string();

    int pipe_fds[2] = {-1, -1};
    // Close-on-exec removes both original descriptors from the program. The copy that dup2 puts on
    // standard output does not inherit the flag and stays open.
    if (options.stdout_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        setpgid(0, 0);
        // A failure in the child ends in _exit, which skips the destructors and stdio buffers
        // copied from the parent. 126 stands for a failed set-up, 127 for a failed execve.
        const auto redirect = [](const std::string& path, int flags, int target) {
            const int fd = open(path.c_str(), flags, 0644);
            if (fd < 0 || dup2(fd, target) < 0) _exit(126);
            close(fd);
        };
        // The folder changes first, so relative redirection paths and a relative argv[0] are
        // looked up in the new one.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (!in.empty()) redirect(in, O_RDONLY, STDIN_FILENO);
        if (pipe_fds[1] >= 0 && dup2(pipe_fds[1], STDOUT_FILENO) < 0) _exit(126);
        // Done after the pipe, so a file wins when both are asked for.
        if (!out.empty()) redirect(out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        if (!err.empty()) redirect(err, O_WRONLY | O_CREAT | O_APPEND, STDERR_FILENO);
        // The caller's signal set-up must not leak into the child.
        sigset_t none;
        // The mask of blocked signals survives execve. If the caller blocked SIGTERM, stop() could
        // not end the child with it.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // No search through PATH takes place; the call returns only when it fails.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Both sides set the group, so that it exists whichever runs first.
    setpgid(pid_, pid_);
    // The parent must give up its write end, or read would never report the end of the output.
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
}

child_process::~child_process() {
    // stop() reaps the leader but signals the rest of the group only when the leader lingers,
    // hence the separate kill for its helpers.
    stop();
    if (kill_leftovers_) kill(-pid_, SIGKILL);  // whatever the leader left behind
    if (out_fd_ >= 0) close(out_fd_);
}

// Timeout, end of output and error all give false; true means that at least one byte was added to
// output_.
bool child_process::read_some(int timeout_ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool child_process::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The search covers all output so far, so text split over two reads is found, and text that
    // came earlier succeeds without waiting.
    while (output_.find(text) == std::string::npos) {
        const int left = remaining_ms(end);
        if (left == 0 || !read_some(left)) return false;
    }
    return true;
}

std::optional<int> child_process::finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Draining comes before waiting, because a child blocked on a full pipe would never exit.
    // Without a pipe the loop ends at once.
    while (remaining_ms(end) > 0 && read_some(remaining_ms(end))) {
    }
    if (auto status = wait_exit(std::chrono::milliseconds(remaining_ms(end)))) return status;
    kill(-pid_, SIGKILL);
    stop();
    // stop() has stored a status by now, but the caller still gets nothing, which tells a timeout
    // from a normal end.
    return std::nullopt;
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds limit) {
    // A process can be reaped only once, so the status is kept and later calls answer from it.
    if (status_) return status_;
    int status = 0;
    const bool done = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return std::nullopt;
    status_ = status;
    return status_;
}

// Not a pure query: a process found to have ended is reaped here and its status stored.
bool child_process::alive() { return !wait_exit(0ms); }

// Can be called again: once a status is stored, no signal is sent and the same code is returned.
int child_process::stop(std::chrono::milliseconds grace) {
    if (!status_) {
        kill(pid_, SIGTERM);
        if (!wait_exit(grace)) {
            kill(-pid_, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so this wait has no limit; it is only repeated when a
            // signal interrupts it.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
        }
    }
    return exit_code(*status_);
}

std::filesystem::path printer_sim_path() { return TEST_SUPPORT_PRINTER_SIM; }

std::unique_ptr<child_process> start_printer_sim(const std::vector<std::string>& args,
                                                 const printer_sim_options& options) {
    spawn_options o;
    o.argv = {options.program.empty() ? printer_sim_path().string() : options.program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = options.cwd;
    o.unset = {"LD_PRELOAD"};
    o.stdout_pipe = true;
    o.stderr_file = options.stderr_file;
    auto sim = std::make_unique<child_process>(o);
    // On a timeout or an early end the exception also destroys sim, which stops the process.
    if (!sim->wait_for_output("ready\n", options.limit))
        throw std::runtime_error("printer-sim did not get ready: " + sim->output());
    return sim;
}

// For "7 (x) S 1" the last ')' is at 4 and the state at 4 + 2 = 6. A missing process reads as
// empty text and gives '?'.
char process_state(pid_t pid) {
    // The command name may hold anything; the state follows its last ')'.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '?' : stat[close_paren + 2];
}

}  // namespace test_support
