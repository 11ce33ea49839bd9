// End-to-end fixture: the installed quorbit copied into a temp folder of its
// own (its configuration lies beside it), a simulated printer on a pty
// linked as ./COM1 there, and runs of the program with its output collected.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

struct Result {
    int exitCode = -1;
    std::string out;
};

inline std::string readFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A child process in its own process group, killed with the group when the
// object goes; stdout is a pipe the test can read from.
class Child {
public:
    Child(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            if (chdir(cwd.c_str()) != 0)
                _exit(126);
            for (auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            wait();
        }
        if (out_ >= 0)
            close(out_);
    }

    // Reads stdout until the text appears or the wait runs out.
    bool waitForOutput(const std::string& text, int timeoutMs = 10000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (collected_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    // Waits for the end of the process (and of its output).
    Result finish(int timeoutMs = 60000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kill(-pid_, SIGKILL);
                break;
            }
            if (!readSome(static_cast<int>(left.count())))
                break;
        }
        Result r;
        r.exitCode = wait();
        r.out = collected_;
        return r;
    }
    pid_t pid() const { return pid_; }

private:
    bool readSome(int timeoutMs)
    {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n <= 0)
            return false;
        collected_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int wait()
    {
        int status = 0;
        if (pid_ <= 0)
            return -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string collected_;
};

class QuorbitRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qrb-e2e-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::create_directories(dir_ / "bin");
        // A copy, not a link: the program finds its configuration beside
        // its own resolved path.
        fs::copy_file(fs::path(QRB_INSTALL_PREFIX) / "bin" / "quorbit", exe());
        fs::create_directory_symlink(fs::path(QRB_INSTALL_PREFIX) / "lib", dir_ / "lib");
        env_["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    }
    void TearDown() override
    {
        sim_.reset();
        fs::remove_all(dir_);
    }

    fs::path exe() const { return dir_ / "bin" / "quorbit"; }
    fs::path config() const { return dir_ / "bin" / "quorbit.QRB"; }

    void writeConfig(const std::string& port, int show, int type, const std::string& cmd = "cmd.txt",
                     const std::string& reply = "reply.txt")
    {
        writeFile(config(), port + "\r\n" + cmd + "\r\n" + reply + "\r\n" + std::to_string(show) + "\r\n" +
                                std::to_string(type) + "\r\n");
    }

    void startSim(std::vector<std::string> args)
    {
        sim_.reset();  // the old one removes its link before the new one makes it
        std::vector<std::string> argv{fs::path(QRB_INSTALL_PREFIX) / "bin" / "printer-sim", "--link",
                                      (dir_ / "COM1").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        sim_ = std::make_unique<Child>(argv, dir_, std::map<std::string, std::string>{});
        ASSERT_TRUE(sim_->waitForOutput("ready\n")) << "simulator did not start";
    }

    // With the modem-line shim, so that the pty has CTS (on unless told).
    Result run(std::vector<std::string> args = {}, bool cts = true,
               const std::map<std::string, std::string>& extraEnv = {})
    {
        auto env = env_;
        env.insert(extraEnv.begin(), extraEnv.end());
        env["LD_PRELOAD"] = QRB_MODEMSHIM;
        env["MODEMSHIM_CTS"] = cts ? "1" : "0";
        return runWith(std::move(args), env);
    }
    Result runWith(std::vector<std::string> args, std::map<std::string, std::string> env)
    {
        std::vector<std::string> argv{exe().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child c(argv, dir_, env);
        return c.finish();
    }

    std::string file(const std::string& name) const { return readFile(dir_ / name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

    // The log's messages without prefix and time stamp; prefixes apart.
    std::vector<std::string> logMessages() const { return split(file("Quorbit.Log"), true); }
    std::vector<std::string> logLines() const { return split(file("Quorbit.Log"), false); }

    static std::vector<std::string> split(const std::string& all, bool messagesOnly)
    {
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find("\r\n", pos);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(pos, end - pos);
            pos = end + 2;
            if (messagesOnly) {
                // The time stamp ends in the time separator and two blanks.
                std::size_t stamp = line.find(":  ");
                line = stamp == std::string::npos ? line : line.substr(stamp + 3);
            }
            out.push_back(line);
        }
        return out;
    }

    fs::path dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Child> sim_;
};

}  // namespace e2e
