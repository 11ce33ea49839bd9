// dralixd-bench: round trips through dralixd to simulated check printers,
// at full speed and paced as a 9600-baud line, and the start-up time and
// memory of 60 workers.
#include "child_process.h"
#include "dralix_msg.h"
#include "scratch_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wire format of one '!' exchange: command frame (STX, 7 data bytes, ETX,
// BCC), its ACK, the simulator's reply frame (STX, " 000", ETX, BCC) and
// its ACK; 8N1 puts 10 bits on the line per byte.
constexpr int COMMAND_FRAME = 10;
constexpr int REPLY_FRAME = 7;
constexpr int BITS_PER_BYTE = 10;
constexpr int PACED_BAUD = 9600;
// Anything slower than this is a hung daemon, not a slow one.
constexpr auto GIVE_UP = 30s;

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

using test_support::child_process;
using test_support::scratch_dir;

struct settings {
    std::string daemon = DRALIXD_BUILD_BIN;
    std::string sim = test_support::printer_sim_path().string();
    int round_trips = 2000;
    int paced_round_trips = 200;
    int workers = 60;
};

// One daemon serving `n` simulated printers, each with a key of its own.
class setup {
public:
    setup(const settings& s, int n, std::vector<std::string> sim_args) {
        const int base = 0x5E000000 | ((getpid() & 0xFFFF) << 8);
        std::string conf;
        for (int i = 0; i < n; ++i) {
            const fs::path link = dir_ / ("p" + std::to_string(i));
            std::vector<std::string> args = {"--link", link.string(), "--mode", "check"};
            args.insert(args.end(), sim_args.begin(), sim_args.end());
            test_support::printer_sim_options sim;
            sim.program = s.sim;
            sim.limit = GIVE_UP;
            sims_.push_back(test_support::start_printer_sim(args, sim));
            keys_.push_back(base + i);
            conf += "bench" + std::to_string(i) + " " + std::to_string(base + i) + " " + link.string() + " DLX 9600\n";
        }
        std::ofstream(dir_ / "arq_conf.dat") << conf;
        started_ = clock_type::now();
        test_support::spawn_options daemon;
        daemon.argv = {s.daemon};
        daemon.cwd = dir_.path();
        daemon_ = std::make_unique<child_process>(daemon);
        reply_id_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (reply_id_ < 0) die("msgget");
    }
    ~setup() {
        daemon_.reset();
        sims_.clear();
        msgctl(reply_id_, IPC_RMID, nullptr);
        for (int key : keys_) {
            const int id = msgget(key, 0);
            if (id >= 0) msgctl(id, IPC_RMID, nullptr);
        }
    }

    clock_type::time_point started() const { return started_; }
    pid_t daemon_pid() const { return daemon_->pid(); }
    std::size_t size() const { return keys_.size(); }

    // The request queue of printer i, once its worker has made it.
    int queue(std::size_t i) const {
        const auto end = clock_type::now() + GIVE_UP;
        for (;;) {
            const int id = msgget(keys_[i], 0);
            if (id >= 0) return id;
            if (clock_type::now() > end) throw std::runtime_error("no request queue");
            std::this_thread::sleep_for(1ms);
        }
    }

    void post(int queue_id) const {
        printer_msg m{};
        m.mtype = 1;
        m.reply_queue = reply_id_;
        std::memcpy(m.payload, "!123456", 7);
        if (msgsnd(queue_id, &m, PRINTER_MSG_TEXT_SIZE, 0) != 0) die("msgsnd");
    }

    printer_msg take_reply() const {
        printer_msg m{};
        // Blocks; the alarm set in main ends a hung run.
        if (msgrcv(reply_id_, &m, PRINTER_MSG_TEXT_SIZE, 0, 0) < 0) die("msgrcv");
        if (m.result_code != 0) throw std::runtime_error("result_code " + std::to_string(m.result_code));
        return m;
    }

private:
    scratch_dir dir_{"drxb"};
    std::vector<std::unique_ptr<child_process>> sims_;
    std::vector<int> keys_;
    std::unique_ptr<child_process> daemon_;
    int reply_id_ = -1;
    clock_type::time_point started_;
};

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct latency {
    double total_s;
    double p50_ms;
    double p99_ms;
};

latency round_trips(const setup& s, int n) {
    const int q = s.queue(0);
    for (int i = 0; i < 10; ++i) {  // warm-up: the first request opens nothing, but pages in code
        s.post(q);
        s.take_reply();
    }
    std::vector<double> each;
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = clock_type::now();
        s.post(q);
        s.take_reply();
        each.push_back(ms(clock_type::now() - t0));
    }
    const double total = std::chrono::duration<double>(clock_type::now() - start).count();
    std::sort(each.begin(), each.end());
    auto pct = [&](double p) { return each[static_cast<std::size_t>(p * static_cast<double>(each.size() - 1))]; };
    return {total, pct(0.50), pct(0.99)};
}

// Proportional set size (shared pages split among their users), in KiB.
long pss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) return std::stol(line.substr(4));
    }
    return 0;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

void usage() {
    std::fputs("usage: dralixd-bench [--daemon PATH] [--sim PATH] [--quick]\n"
               "  --daemon PATH  dralixd to measure (default: the build tree's)\n"
               "  --sim PATH     printer-sim (default: the build tree's)\n"
               "  --quick        few round trips and 4 workers: a smoke run for CI\n",
               stderr);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--daemon" && i + 1 < argc) {
            s.daemon = argv[++i];
        } else if (a == "--sim" && i + 1 < argc) {
            s.sim = argv[++i];
        } else if (a == "--quick") {
            s.round_trips = 50;
            s.paced_round_trips = 10;
            s.workers = 4;
        } else {
            usage();
            return 2;
        }
    }
    // A daemon that stops answering ends the run instead of hanging it.
    alarm(600);

    try {
        {
            setup instant(s, 1, {});
            const latency l = round_trips(instant, s.round_trips);
            std::printf("instant printer: %d round trips of '!', %.0f per second, p50 %.3f ms, p99 %.3f ms\n",
                        s.round_trips, s.round_trips / l.total_s, l.p50_ms, l.p99_ms);
        }
        {
            setup paced(s, 1, {"--pace", std::to_string(PACED_BAUD)});
            const latency l = round_trips(paced, s.paced_round_trips);
            // Over a pty only the simulator's bytes are paced (its ACK and
            // reply frame); a real line also carries the command and our ACK.
            const double byte_ms = 1000.0 * BITS_PER_BYTE / PACED_BAUD;
            const double paced_ms = (1 + REPLY_FRAME) * byte_ms;
            const double full_ms = (COMMAND_FRAME + 1 + REPLY_FRAME + 1) * byte_ms;
            std::printf("paced printer at %d baud: %d round trips, p50 %.3f ms, p99 %.3f ms; wire time of the paced "
                        "bytes %.3f ms, ratio %.3f (of the whole exchange on a real line: %.3f ms)\n",
                        PACED_BAUD, s.paced_round_trips, l.p50_ms, l.p99_ms, paced_ms, l.p50_ms / paced_ms, full_ms);
        }
        {
            setup many(s, s.workers, {});
            std::vector<int> queues;
            for (std::size_t i = 0; i < many.size(); ++i) queues.push_back(many.queue(i));
            for (int q : queues) many.post(q);
            for (std::size_t i = 0; i < many.size(); ++i) many.take_reply();
            const double startup_ms = ms(clock_type::now() - many.started());
            long pss = pss_kib(many.daemon_pid());
            long rss = rss_kib(many.daemon_pid());
            const auto workers = children_of(many.daemon_pid());
            for (pid_t w : workers) {
                pss += pss_kib(w);
                rss += rss_kib(w);
            }
            std::printf("%d workers on %d ptys: all answered one request %.1f ms after the daemon started; "
                        "memory of supervisor and %zu workers: PSS %ld KiB, RSS %ld KiB\n",
                        s.workers, s.workers, startup_ms, workers.size(), pss, rss);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dralixd-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
