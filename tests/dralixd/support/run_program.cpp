// A program run to its end by a test, its output and exit status.
#include "run_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

namespace dtest {

namespace {

// Runs a program in a forked child whose standard output and error share one pipe, and collects
// the text and then the exit status. For another account the program is first copied to a
// per-process folder, whose name holds this process's pid and is worked out again by the exit
// handler that removes it.
std::string anyone_dir() { return "/tmp/dralix-anyone-" + std::to_string(getpid()); }

}  // namespace

std::string runnable_by_anyone(const std::string& program) {
    static std::map<std::string, std::string> copies;
    const auto known = copies.find(program);
    if (known != copies.end()) return known->second;
    const std::string dir = anyone_dir();
    if (copies.empty()) {
        (void)mkdir(dir.c_str(), 0755);
        (void)chmod(dir.c_str(), 0755);  // whatever the umask
        // Registered with the first copy only; one handler removes the whole folder, later copies
        // included.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(anyone_dir(), ec);
        });
    }
    // One folder per program, so that the copy keeps its name (argv[0]).
    const std::string sub = dir + "/" + std::to_string(copies.size());
    (void)mkdir(sub.c_str(), 0755);
    (void)chmod(sub.c_str(), 0755);
    const std::string to = sub + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing);
    (void)chmod(to.c_str(), 0755);
    return copies[program] = to;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args, const run_options& options) {
    run_result r;
    // The copy is made before the fork, while this process still has its own rights to read the
    // program.
    const std::string path = options.as ? runnable_by_anyone(program) : program;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int in = -1;
    // Opened by the parent too, so the other account needs no right to the input file.
    if (!options.input.empty() && (in = open(options.input.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (in >= 0) close(in);
        return r;
    }
    const pid_t pid = options.as ? start_child(*options.as) : (std::fflush(nullptr), fork());
    if (pid == 0) {
        // The descriptors dup2 makes do not carry O_CLOEXEC, so they survive execvp while the
        // pipe's own ends close.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (in >= 0) dup2(in, 0);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
        execvp(path.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held this write end open, the read loop below would never see the end of
    // the output.
    close(fds[1]);
    if (in >= 0) close(in);
    if (pid < 0) {
        close(fds[0]);
        return r;
    }
    char buf[1024];
    // Reading comes before waitpid: a child with more output than the pipe holds would otherwise
    // block and never end.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace dtest
