// quorbit-bench: how Quorbit waits for a reply, for Quorbit on Linux and for
// Quorbit.exe under Wine. The bench is the printer, on a pty: it answers the
// command and measures how long after the 100 ms silence window the reply
// file is replaced and the run has ended; and, against a printer that never
// answers, the processor time the run takes while it waits (CPU/wall).
//
// quorbit-bench [--runs N] [--linux-only | --wine-only]
//               [--quorbit PROGRAM] [--wine-bin FOLDER] [--wine-prefix PREFIX]
#include "child_process.h"
#include "pty_line.h"
#include "scratch_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The silence that ends a reply, as the program has it.
constexpr auto WINDOW = 100ms;
// A run under Wine starts in seconds on a loaded machine; more is a hang.
constexpr auto GIVE_UP = 120s;
// Before answering, the program is given time to be waiting in its read.
constexpr auto SETTLE = 50ms;
// The time-out of the waiting run and the span measured inside it.
constexpr int WAIT_TIMEOUT_S = 4;
constexpr auto WAIT_SPAN = 2500ms;

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Processor time of a process, all its threads, in ns (the scheduler's own
// count: finer than the clock ticks of /proc/PID/stat).
std::uint64_t cpu_ns(pid_t pid) {
    std::uint64_t total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t run = 0;
        if (in >> run) total += run;
    }
    return total;
}

// One way of starting the program: its argv, environment and folder, and
// where COM1 is linked for it.
struct Target {
    std::string name;
    std::vector<std::string> argv;  // the time-out is appended
    std::map<std::string, std::string> env;
    fs::path folder;  // the program's folder: configuration, command, reply, log
    fs::path com1;    // the link to the line
};

class Bench {
public:
    explicit Bench(Target target) : t_(std::move(target)) {
        std::ofstream(t_.folder / "cmd.txt", std::ios::binary) << "X\r\n";
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ < 0 ||
            ::inotify_add_watch(inotify_, t_.folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY) < 0)
            die("inotify");
    }
    ~Bench() { ::close(inotify_); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    struct Beyond {
        double log_ms;    // the log's "Recebeu com sucesso" line written, after the window
        double reply_ms;  // the reply file replaced, after the window
        double exit_ms;   // the run ended, after the window
    };

    // One run against a printer that answers "OK" at once: times beyond
    // the silence window, from the last byte sent.
    Beyond answered() {
        test_support::pty_line line({.raw = true, .nonblocking = false, .hold_slave = true});
        link(line);
        auto run = start(5);
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run->pid(), 0));
        if (pidfd < 0) die("pidfd_open");
        if (line.read(1, std::chrono::duration_cast<std::chrono::milliseconds>(GIVE_UP)).empty())
            throw std::runtime_error(t_.name + ": no command came");
        std::this_thread::sleep_for(SETTLE);
        drain_events();  // the log lines of the open and the send
        line.write("OK");
        const auto sent = Clock::now();
        Clock::time_point logged{};
        const auto replaced = wait_for_reply(logged);
        pollfd ended{pidfd, POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(GIVE_UP).count())) != 1)
            throw std::runtime_error(t_.name + ": the run did not end");
        const auto exited = Clock::now();
        ::close(pidfd);
        const auto status = run->finish(GIVE_UP);
        if (!status || test_support::exit_code(*status) != 1)
            throw std::runtime_error(t_.name + ": the run did not end with 1");
        return {ms(logged - sent - WINDOW), ms(replaced - sent - WINDOW), ms(exited - sent - WINDOW)};
    }

    // A run against a printer that never answers: CPU/wall over a span in
    // the middle of the wait.
    struct Waiting {
        double share;      // CPU/wall over the span
        double before_ms;  // CPU the run had used before it (its start-up)
    };
    Waiting waiting() {
        test_support::pty_line line({.raw = true, .nonblocking = false, .hold_slave = true});
        link(line);
        auto run = start(WAIT_TIMEOUT_S);
        if (line.read(1, std::chrono::duration_cast<std::chrono::milliseconds>(GIVE_UP)).empty())
            throw std::runtime_error(t_.name + ": no command came");
        std::this_thread::sleep_for(200ms);
        const auto w0 = Clock::now();
        const auto c0 = cpu_ns(run->pid());
        std::this_thread::sleep_for(WAIT_SPAN);
        const auto c1 = cpu_ns(run->pid());
        const auto w1 = Clock::now();
        run->finish(GIVE_UP);
        return {static_cast<double>(c1 - c0) / static_cast<double>(std::chrono::nanoseconds(w1 - w0).count()),
                static_cast<double>(c0) / 1e6};
    }

private:
    void link(const test_support::pty_line& line) const {
        std::error_code ignored;
        fs::remove(t_.com1, ignored);
        fs::create_symlink(line.slave_path(), t_.com1);
    }

    std::unique_ptr<test_support::child_process> start(int timeout_s) const {
        test_support::spawn_options o;
        o.argv = t_.argv;
        o.argv.push_back(std::to_string(timeout_s));
        o.cwd = t_.folder;
        o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        for (const auto& [k, v] : t_.env) o.env.push_back(k + "=" + v);
        o.stdin_file = "/dev/null";
        o.stdout_file = t_.folder / "stdout.bin";
        o.stderr_file = t_.folder / "stderr.txt";
        o.kill_leftovers = false;  // Wine's helpers outlive a run on purpose
        return std::make_unique<test_support::child_process>(o);
    }

    void drain_events() const {
        alignas(inotify_event) char buffer[4096];
        while (::read(inotify_, buffer, sizeof buffer) > 0) {}
    }

    // The moment "reply.txt" was put in place (renamed or written), and
    // the first change of the log before it.
    Clock::time_point wait_for_reply(Clock::time_point& logged) const {
        bool log_seen = false;
        const auto deadline = Clock::now() + GIVE_UP;
        alignas(inotify_event) char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd ready{inotify_, POLLIN, 0};
            if (::poll(&ready, 1, 1000) <= 0) continue;
            const auto now = Clock::now();
            const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::strcmp(event->name, "reply.txt") == 0) {
                    if (!log_seen) logged = now;
                    return now;
                }
                if (!log_seen && event->len > 0 && std::strcmp(event->name, "Quorbit.Log") == 0) {
                    log_seen = true;
                    logged = now;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        throw std::runtime_error(t_.name + ": no reply file");
    }

    Target t_;
    int inotify_ = -1;
};

void measure(Bench& bench, const std::string& name, int runs) {
    std::vector<double> log;
    std::vector<double> reply;
    std::vector<double> exit;
    for (int i = 0; i < runs; ++i) {
        const auto b = bench.answered();
        log.push_back(b.log_ms);
        reply.push_back(b.reply_ms);
        exit.push_back(b.exit_ms);
    }
    std::sort(log.begin(), log.end());
    std::sort(reply.begin(), reply.end());
    std::sort(exit.begin(), exit.end());
    const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf(
        "%-6s beyond the 100 ms window (median / max of %d runs): reply logged %.1f / %.1f ms,"
        " reply file replaced %.1f / %.1f ms, run ended %.1f / %.1f ms\n",
        name.c_str(), runs, median(log), log.back(), median(reply), reply.back(), median(exit), exit.back());
    const auto w = bench.waiting();
    std::printf(
        "%-6s CPU/wall while waiting out a %d s time-out: %.4f (%.2f %% of one core; %.0f ms of CPU"
        " before the wait, for start-up)\n",
        name.c_str(), WAIT_TIMEOUT_S, w.share, 100 * w.share, w.before_ms);
    std::fflush(stdout);
}

std::string arg_after(int& i, int argc, char* argv[]) {
    if (i + 1 >= argc) throw std::runtime_error(std::string("missing value after ") + argv[i]);
    return argv[++i];
}

std::map<std::string, std::string> shim_env() {
    std::map<std::string, std::string> env;
    test_support::modem_lines lines;
    lines.cts = test_support::modem_lines::cts_line::on;
    test_support::add_modemshim_env(env, lines);
    return env;
}

}  // namespace

int main(int argc, char* argv[]) try {
    int runs = 20;
    bool do_linux = true;
    bool do_wine = true;
    fs::path quorbit = QRB_BENCH_QUORBIT;
    fs::path wine_bin = QRB_BENCH_WINE_BIN;
    std::string wine_prefix;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs")
            runs = std::max(1, std::stoi(arg_after(i, argc, argv)));
        else if (a == "--quick")
            runs = 3;
        else if (a == "--linux-only")
            do_wine = false;
        else if (a == "--wine-only")
            do_linux = false;
        else if (a == "--quorbit")
            quorbit = arg_after(i, argc, argv);
        else if (a == "--wine-bin")
            wine_bin = arg_after(i, argc, argv);
        else if (a == "--wine-prefix")
            wine_prefix = arg_after(i, argc, argv);
        else
            throw std::runtime_error("unknown argument " + a);
    }

    if (do_linux) {
        test_support::scratch_dir dir("qrb-bench");
        fs::create_directory(dir / "bin");
        fs::copy_file(quorbit, dir / "bin" / "quorbit");  // its configuration lies beside it
        std::ofstream(dir / "bin" / "quorbit.QRB", std::ios::binary)
            << "COM1:9600,n,8,1\r\ncmd.txt\r\nreply.txt\r\n0\r\n0\r\n";
        Target t{"Linux", {(dir / "bin" / "quorbit").string()}, shim_env(), dir.path(), dir / "COM1"};
        Bench bench(t);
        measure(bench, "Linux", runs);
    }

    if (do_wine) {
        if (!fs::exists(wine_bin / "Quorbit.exe")) {
            std::printf("Wine   left out: no %s (build the Windows tree: ctest -R wine_windows_build)\n",
                        (wine_bin / "Quorbit.exe").c_str());
            return 0;
        }
        // A private prefix with a persistent server, as the Wine tests use.
        test_support::scratch_dir state_dir("qrb-bench-wine");
        const fs::path state = state_dir / "prefix.path";
        const bool own_prefix = wine_prefix.empty();
        if (own_prefix) {
            const std::string start =
                "sh '" QRB_SOURCE_DIR "/tests/wine/wine_prefix.sh' start '" + state.string() + "'";
            if (std::system(start.c_str()) != 0) throw std::runtime_error("no Wine prefix");
            std::ifstream(state) >> wine_prefix;
        }
        struct StopPrefix {
            bool own;
            std::string command;
            ~StopPrefix() {
                if (own && std::system(command.c_str()) != 0)
                    std::fprintf(stderr, "the Wine prefix could not be removed\n");
            }
        } stop{own_prefix, "sh '" QRB_SOURCE_DIR "/tests/wine/wine_prefix.sh' stop '" + state.string() + "'"};

        test_support::scratch_dir dir("qrb-bench-wine");
        for (const char* file : {"Quorbit.exe", "dralixser.dll"}) fs::copy_file(wine_bin / file, dir / file);
        std::ofstream(dir / "Quorbit.QRB", std::ios::binary) << "COM1:9600,n,8,1\r\ncmd.txt\r\nreply.txt\r\n0\r\n0\r\n";
        auto env = shim_env();
        env["WINEPREFIX"] = wine_prefix;
        env["WINEDEBUG"] = "-all";
        env["LC_ALL"] = "C";
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d";
        Target t{
            "Wine", {QRB_BENCH_WINE, "./Quorbit.exe"}, env, dir.path(), fs::path(wine_prefix) / "dosdevices" / "com1"};
        Bench bench(t);
        measure(bench, "Wine", runs);
        std::error_code ignored;
        fs::remove(t.com1, ignored);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "quorbit-bench: %s\n", e.what());
    return 1;
}
