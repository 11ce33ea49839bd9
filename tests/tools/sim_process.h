// Runs printer-sim as a child process for a test: started with its options,
// waited for until it says "ready", stopped with SIGTERM at the end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef PRINTER_SIM_PATH
#error "PRINTER_SIM_PATH must name the printer-sim executable"
#endif

namespace test_support {

class SimProcess {
public:
    // Generous: a loaded machine or a sanitizer build starts slowly.
    static constexpr std::chrono::seconds kStartTimeout{20};

    // Starts `printer-sim args...`; throws when it does not get ready.
    explicit SimProcess(const std::vector<std::string>& args) {
        // Built before the fork: the child only calls async-signal-safe functions.
        std::string path = PRINTER_SIM_PATH;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{path.data()};
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The simulator runs without the test's preloaded libraries (such as
        // the modem-line shim): it plays the printer, not the host.
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).substr(0, 11) != "LD_PRELOAD=") envp.push_back(*e);
        }
        envp.push_back(nullptr);

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        stdout_ = out[0];
        if (!wait_ready()) {
            stop();
            throw std::runtime_error("printer-sim did not get ready");
        }
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // SIGTERM, then the exit status (or -1 when it died of a signal).
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (stdout_ >= 0) close(stdout_);
        stdout_ = -1;
        return status_;
    }

private:
    bool wait_ready() {
        std::string seen;
        auto until = std::chrono::steady_clock::now() + kStartTimeout;
        while (seen.find("ready\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[64];
            ssize_t n = read(stdout_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int stdout_ = -1;
    int status_ = -1;
};

}  // namespace test_support
