// Child processes and scratch folders for the benchmark and soak programs:
// each child leads its own process group and is killed with it on exit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const std::string& what)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), std::strerror(errno));
    std::exit(1);
}

class child {
public:
    // err: file that gets the child's standard error; empty keeps ours.
    child(std::vector<std::string> argv, const std::filesystem::path& cwd, const std::filesystem::path& err,
          bool pipe_stdout)
    {
        int fds[2] = {-1, -1};
        if (pipe_stdout && pipe2(fds, O_CLOEXEC) != 0)
            die("pipe");
        std::vector<char*> args;
        for (std::string& s : argv)
            args.push_back(s.data());
        args.push_back(nullptr);
        const std::string dir = cwd.string();
        const std::string err_path = err.string();
        pid_ = fork();
        if (pid_ < 0)
            die("fork");
        if (pid_ == 0) {
            setpgid(0, 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!dir.empty() && chdir(dir.c_str()) != 0)
                _exit(126);
            if (fds[1] >= 0)
                dup2(fds[1], STDOUT_FILENO);
            if (!err_path.empty()) {
                const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
                if (e >= 0)
                    dup2(e, STDERR_FILENO);
            }
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        if (fds[1] >= 0)
            close(fds[1]);
        out_ = fds[0];
    }
    ~child()
    {
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        kill(-pid_, SIGKILL);  // what the child left in its group (the daemon's workers)
        if (out_ >= 0)
            close(out_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

    // Reads the child's standard output until `word` appears.
    void await(const std::string& word, std::chrono::seconds give_up)
    {
        std::string seen;
        const auto end = std::chrono::steady_clock::now() + give_up;
        while (seen.find(word) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("no '" + word + "' from a child");
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0)
                throw std::runtime_error("child ended before '" + word + "'");
            seen.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// A scratch folder under /tmp with a short name: device paths in
// arq_conf.dat hold at most 32 characters.
struct temp_dir {
    std::filesystem::path path;
    explicit temp_dir(const char* prefix)
    {
        std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(t.data()) == nullptr)
            die("mkdtemp");
        path = t;
    }
    ~temp_dir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

}  // namespace bench
