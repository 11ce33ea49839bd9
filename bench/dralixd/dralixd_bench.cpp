// dralixd-bench: round trips through dralixd to simulated check printers,
// at full speed and paced as a 9600-baud line (also through ser2net as a
// serial device server in RFC 2217 mode), 60 paced printers busy at
// once (with the daemon's CPU per exchange), the start-up time and memory
// of 60 workers, the start of 60 entries on one device, the stop of 60 idle
// printers, a reload that changes one entry of 60, and a library client's
// waits on a paced printer alone, under a flood of junk records and under
// senders that wait in msgsnd with valid requests.
#include "child_process.h"
#include "dralix.h"
#include "dralix_msg.h"
#include "scratch_dir.h"
#include "ser2net.h"

#include <algorithm>
#include <atomic>
#include <iterator>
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
// The receive FIFO of the second busy run (a 16550's size).
constexpr std::size_t BUSY_FIFO = 16;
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
    int paced_round_trips = 500;
    int workers = 60;
    int busy_round_trips = 200;    // per printer, all 60 at once
    int busy_printers = 60;        // fewer show how the figures grow with the load
    std::vector<std::size_t> busy_fifos = {0, BUSY_FIFO};  // one busy run each (0: bytes one by one)
    int reload_window_ms = 3000;   // round trips timed before and after a reload
    bool busy_only = false;        // only the 60 busy paced printers, for repeated runs
    bool device_server_only = false;  // only the paced printer through ser2net against its pty
    int library_requests = 200;    // per flood, the library client on the paced printer
    bool library_only = false;     // only that
};

// One daemon serving `n` entries, each with a key of its own: `n`
// simulated printers played by one printer-sim process, or with
// `one_device` a single printer that every entry names; with `via` other
// than none, each printer through a ser2net of its own in RFC 2217 mode
// (device rfc2217://127.0.0.1:PORT).
class setup {
public:
    enum class server { none, ser2net, ser2net_no_chardelay };
    setup(const settings& s, int n, std::vector<std::string> sim_args, bool one_device = false,
          server via = server::none) {
        const int base = 0x5E000000 | ((getpid() & 0xFFFF) << 8);
        std::vector<std::string> args = {"--mode", "check"};
        for (int i = 0; i < n; ++i) {
            const fs::path link = dir_ / ("p" + std::to_string(one_device ? 0 : i));
            if (i == 0 || !one_device) args.insert(args.end(), {"--link", link.string()});
            keys_.push_back(base + i);
            lines_.push_back("bench" + std::to_string(i) + " " + std::to_string(base + i) + " " + link.string() +
                             " DLX ");
        }
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        test_support::printer_sim_options sim;
        sim.program = s.sim;
        sim.limit = GIVE_UP;
        sims_.push_back(test_support::start_printer_sim(args, sim));
        for (int i = 0; via != server::none && i < n; ++i) {
            const fs::path link = dir_ / ("p" + std::to_string(one_device ? 0 : i));
            servers_.push_back(std::make_unique<test_support::ser2net_server>(
                fs::read_symlink(link), test_support::ser2net_server::mode::rfc2217, std::vector<std::string>{}, 0,
                via == server::ser2net));
            lines_[static_cast<std::size_t>(i)] =
                "bench" + std::to_string(i) + " " + std::to_string(base + i) + " " + servers_.back()->word() + " DLX ";
        }
        write_conf(-1);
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
        servers_.clear();
        sims_.clear();
        msgctl(reply_id_, IPC_RMID, nullptr);
        for (int key : keys_) {
            const int id = msgget(key, 0);
            if (id >= 0) msgctl(id, IPC_RMID, nullptr);
        }
    }

    // Writes arq_conf.dat, entry `changed` (if any) at 4800 baud instead of 9600.
    void write_conf(int changed) const {
        std::string conf;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            conf += lines_[i] + (static_cast<int>(i) == changed ? "4800\n" : "9600\n");
        }
        std::ofstream(dir_ / "arq_conf.tmp") << conf;
        fs::rename(dir_ / "arq_conf.tmp", dir_ / "arq_conf.dat");
    }

    child_process& daemon() { return *daemon_; }
    const std::vector<std::unique_ptr<child_process>>& sims() const { return sims_; }

    clock_type::time_point started() const { return started_; }
    pid_t daemon_pid() const { return daemon_->pid(); }
    std::size_t size() const { return keys_.size(); }
    int key(std::size_t i) const { return keys_[i]; }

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

    void post(int queue_id, int reply_id = -1) const {
        printer_msg m{};
        m.mtype = 1;
        m.reply_queue = reply_id >= 0 ? reply_id : reply_id_;
        std::memcpy(m.payload, "!123456", 7);
        if (msgsnd(queue_id, &m, PRINTER_MSG_TEXT_SIZE, 0) != 0) die("msgsnd");
    }

    printer_msg take_reply(int reply_id = -1) const {
        printer_msg m{};
        // Blocks; the alarm set in main ends a hung run.
        if (msgrcv(reply_id >= 0 ? reply_id : reply_id_, &m, PRINTER_MSG_TEXT_SIZE, 0, 0) < 0) die("msgrcv");
        if (m.result_code != 0) throw std::runtime_error("result_code " + std::to_string(m.result_code));
        return m;
    }

private:
    scratch_dir dir_{"drxb"};
    std::vector<std::unique_ptr<child_process>> sims_;
    std::vector<std::unique_ptr<test_support::ser2net_server>> servers_;
    std::vector<int> keys_;
    std::vector<std::string> lines_;
    std::unique_ptr<child_process> daemon_;
    int reply_id_ = -1;
    clock_type::time_point started_;
};

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct latency {
    double total_s;
    double p50_ms;
    double p99_ms;
    double p90_ms;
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
    return {total, pct(0.50), pct(0.99), pct(0.90)};
}

// A hostile client that floods the queue `q` with short records and records
// that name the request queue itself as their reply queue, keeping it as
// full as the system lets it be, for as long as it lives.
class junk_flood {
public:
    explicit junk_flood(int q)
        : thread_([this, q] {
              printer_msg m{};
              m.mtype = 1;
              m.reply_queue = q;
              std::memcpy(m.payload, "!123456", 7);
              for (unsigned long i = 0; !stop_; ++i) {
                  const std::size_t size = i % 2 == 0 ? 4 : PRINTER_MSG_TEXT_SIZE;
                  if (msgsnd(q, &m, size, IPC_NOWAIT) == 0) {
                      count_.fetch_add(1, std::memory_order_relaxed);
                  } else {
                      std::this_thread::sleep_for(50us);  // full: the worker is draining it
                  }
              }
          }) {}
    junk_flood(const junk_flood&) = delete;
    junk_flood& operator=(const junk_flood&) = delete;
    ~junk_flood() { stop(); }
    // Ends the flood; how many records it put on the queue.
    unsigned long stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return count_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> count_{0};
    std::thread thread_;
};

// The same round trips under a junk_flood of the same queue; `flooded` gets
// how many records it put there.
latency round_trips_under_flood(const setup& s, int n, unsigned long& flooded) {
    junk_flood flood(s.queue(0));
    const latency l = round_trips(s, n);
    flooded = flood.stop();
    return l;
}

// One request to each of `queues` at once, each with a reply queue of its
// own (a shared one would fill up, and a request whose reply queue has no
// room is refused before its exchange), then every reply.
void post_to_all_and_take_replies(const setup& s, const std::vector<int>& queues) {
    std::vector<int> replies;
    for (std::size_t i = 0; i < queues.size(); ++i) {
        const int r = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        if (r < 0) die("msgget");
        replies.push_back(r);
    }
    for (std::size_t i = 0; i < queues.size(); ++i) s.post(queues[i], replies[i]);
    for (int r : replies) {
        s.take_reply(r);
        msgctl(r, IPC_RMID, nullptr);
    }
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

// CPU time a process has used, all its threads, in seconds: the
// scheduler's own count (schedstat, in nanoseconds), not the clock-tick
// samples of /proc/PID/stat, which a process that wakes in step with the
// timer interrupt can be charged far too much or too little by.
double cpu_s(pid_t pid) {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    double total = 0;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "schedstat");
        unsigned long long ns = 0;
        if (in >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Round trips from one client per printer, all at once, for `per_client`
// requests each (or, with `until`, until it is set); the time of each.
std::vector<std::vector<double>> all_busy(const setup& s, const std::vector<int>& queues, int per_client,
                                          const std::atomic<bool>* until = nullptr,
                                          std::vector<std::vector<clock_type::time_point>>* when = nullptr) {
    std::vector<std::vector<double>> times(queues.size());
    if (when != nullptr) when->assign(queues.size(), {});
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < queues.size(); ++i) {
        clients.emplace_back([&, i] {
            const int replies = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            if (replies < 0) return;
            for (int n = 0; until != nullptr ? !*until : n < per_client; ++n) {
                const auto t0 = clock_type::now();
                s.post(queues[i], replies);
                s.take_reply(replies);
                times[i].push_back(ms(clock_type::now() - t0));
                if (when != nullptr) (*when)[i].push_back(t0);
            }
            msgctl(replies, IPC_RMID, nullptr);
        });
    }
    for (std::thread& t : clients) t.join();
    return times;
}

// How a library client fares on one paced printer: `n` requests alone,
// while a hostile client keeps the queue full of junk records (as above),
// and while `blockers` senders wait in msgsnd with valid requests of their
// own (each reply queue kept empty), all in one run.
struct library_figures {
    latency alone{}, junk{}, blocked{}, raw_blocked{};
    unsigned long junk_sent = 0, blocked_served = 0;
    int outcomes_not_replied = 0;
    std::size_t queue_places = 0;
};

latency library_requests(int key, int n, int& not_replied) {
    dralix_client* c = dralix_open(key);
    if (c == nullptr) die("dralix_open");
    std::vector<double> each;
    printer_msg reply{};
    for (int i = 0; i < 5; ++i) (void)dralix_request(c, "!123456", 7, 0, 60'000, &reply);  // warm-up
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = clock_type::now();
        if (dralix_request(c, "!123456", 7, 0, 60'000, &reply) != DRALIX_REPLIED) ++not_replied;
        each.push_back(ms(clock_type::now() - t0));
    }
    dralix_close(c);
    const double total = std::chrono::duration<double>(clock_type::now() - start).count();
    std::sort(each.begin(), each.end());
    auto pct = [&](double p) { return each[static_cast<std::size_t>(p * static_cast<double>(each.size() - 1))]; };
    return {total, pct(0.50), pct(0.99), pct(0.90)};
}

library_figures library_under_floods(const settings& s, int blockers) {
    setup paced(s, 1, {"--pace", std::to_string(PACED_BAUD)});
    const int q = paced.queue(0);
    library_figures f;
    msqid_ds ds{};
    if (msgctl(q, IPC_STAT, &ds) == 0) f.queue_places = ds.msg_qbytes / PRINTER_MSG_TEXT_SIZE;
    const int printer_key = paced.key(0);
    f.alone = library_requests(printer_key, s.library_requests, f.outcomes_not_replied);

    {
        junk_flood flood(q);
        f.junk = library_requests(printer_key, s.library_requests, f.outcomes_not_replied);
        f.junk_sent = flood.stop();
    }
    {
        std::atomic<bool> stop{false};
        std::atomic<unsigned long> served{0};
        std::vector<int> replies;
        std::vector<std::thread> senders, drainers;
        for (int i = 0; i < blockers; ++i) {
            const int r = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            if (r < 0) die("msgget");
            replies.push_back(r);
            senders.emplace_back([&, r] {
                printer_msg m{};
                m.mtype = 1;
                m.reply_queue = r;
                std::memcpy(m.payload, "!999999", 7);
                while (!stop && msgsnd(q, &m, PRINTER_MSG_TEXT_SIZE, 0) == 0) {
                }
            });
            drainers.emplace_back([&, r] {
                printer_msg m{};
                while (msgrcv(r, &m, PRINTER_MSG_TEXT_SIZE, 0, MSG_NOERROR) >= 0) served.fetch_add(1);
            });
        }
        // The queue is full before the client starts.
        const auto full_by = clock_type::now() + GIVE_UP;
        while (msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum + 1 < f.queue_places && clock_type::now() < full_by) {
            std::this_thread::sleep_for(1ms);
        }
        f.blocked = library_requests(printer_key, s.library_requests, f.outcomes_not_replied);
        // The same requests sent raw, in a blocking msgsnd of the calling
        // thread: the kernel's own order, without the library.
        f.raw_blocked = round_trips(paced, s.library_requests);
        stop = true;
        for (std::thread& t : senders) t.join();
        // What the flood left on the queue is served before its replies stop.
        while (msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum > 0) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        for (int r : replies) msgctl(r, IPC_RMID, nullptr);
        for (std::thread& t : drainers) t.join();
        f.blocked_served = served.load();
    }
    return f;
}

void usage() {
    std::fputs("usage: dralixd-bench [--daemon PATH] [--sim PATH] [--quick]\n"
               "  --daemon PATH  dralixd to measure (default: the build tree's)\n"
               "  --sim PATH     printer-sim (default: the build tree's)\n"
               "  --quick        few round trips and 4 workers: a smoke run for CI\n"
               "  --busy-only    only the busy paced printers (to repeat that figure)\n"
               "  --printers N   how many printers the busy runs play (default 60)\n"
               "  --fifo N       one busy run only, with this receive FIFO (0: bytes one by one)\n"
               "  --device-server  only the paced printer through ser2net against its pty\n"
               "  --library-only   only the library client on the paced printer under the floods\n",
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
        } else if (a == "--busy-only") {
            s.busy_only = true;
        } else if (a == "--printers" && i + 1 < argc) {
            s.busy_printers = std::atoi(argv[++i]);
            if (s.busy_printers < 1 || s.busy_printers > 60) {
                usage();
                return 2;
            }
        } else if (a == "--fifo" && i + 1 < argc) {
            s.busy_fifos = {static_cast<std::size_t>(std::max(0, std::atoi(argv[++i])))};
        } else if (a == "--device-server") {
            s.device_server_only = true;
        } else if (a == "--library-only") {
            s.library_only = true;
        } else if (a == "--quick") {
            s.round_trips = 50;
            s.paced_round_trips = 10;
            s.workers = 4;
            s.busy_printers = 4;
            s.busy_round_trips = 5;
            s.reload_window_ms = 500;
            s.library_requests = 10;
        } else {
            usage();
            return 2;
        }
    }
    // A daemon that stops answering ends the run instead of hanging it.
    alarm(600);

    try {
        if (!s.busy_only && !s.device_server_only) {
            // A library client on a paced printer: alone, under the junk
            // flood, and under four senders blocked in msgsnd with valid
            // requests. The goal: p99 under the blocked senders within one
            // full queue of exchanges (the places the queue has, times the
            // exchange alone) plus the p99 alone.
            constexpr int BLOCKERS = 4;
            const library_figures f = library_under_floods(s, BLOCKERS);
            const double goal = static_cast<double>(f.queue_places) * f.alone.p50_ms + f.alone.p99_ms;
            std::printf("library client on a printer paced at %d baud, %d requests each: alone p50 %.3f ms, p99 "
                        "%.3f ms; under the junk flood (%lu records) p50 %.3f ms, p99 %.3f ms; under %d senders "
                        "blocked in msgsnd with valid requests (%lu of theirs served meanwhile) p50 %.3f ms, p90 "
                        "%.3f ms, p99 %.3f ms (goal <= %zu places x %.3f ms + %.3f ms = %.1f ms: %s), a raw client blocking in msgsnd "
                        "there p50 %.3f ms, p99 %.3f ms; %d not replied\n",
                        PACED_BAUD, s.library_requests, f.alone.p50_ms, f.alone.p99_ms, f.junk_sent, f.junk.p50_ms,
                        f.junk.p99_ms, BLOCKERS, f.blocked_served, f.blocked.p50_ms, f.blocked.p90_ms, f.blocked.p99_ms, f.queue_places,
                        f.alone.p50_ms, f.alone.p99_ms, goal, f.blocked.p99_ms <= goal ? "met" : "NOT met",
                        f.raw_blocked.p50_ms, f.raw_blocked.p99_ms, f.outcomes_not_replied);
            std::fflush(stdout);
        }
        if (s.library_only) return 0;
        if (!s.busy_only && !s.device_server_only) {
            setup instant(s, 1, {});
            const latency l = round_trips(instant, s.round_trips);
            std::printf("instant printer: %d round trips of '!', %.0f per second, p50 %.3f ms, p99 %.3f ms\n",
                        s.round_trips, s.round_trips / l.total_s, l.p50_ms, l.p99_ms);
            unsigned long flooded = 0;
            const latency f = round_trips_under_flood(instant, s.round_trips, flooded);
            std::printf("instant printer under a hostile flood of the same queue (short and self-addressed records, "
                        "%lu sent): p50 %.3f ms, p99 %.3f ms, p99 %.2f times the p99 without (goal <= 2)\n",
                        flooded, f.p50_ms, f.p99_ms, f.p99_ms / l.p99_ms);
        }
        if (!s.busy_only && !s.device_server_only) {
            setup paced(s, 1, {"--pace", std::to_string(PACED_BAUD)});
            (void)paced.queue(0);  // its worker is there
            std::vector<pid_t> daemon_pids = children_of(paced.daemon_pid());
            daemon_pids.push_back(paced.daemon_pid());
            auto daemon_cpu = [&] {
                double total = 0;
                for (pid_t p : daemon_pids) total += cpu_s(p);
                return total;
            };
            const double cpu0 = daemon_cpu();
            const latency l = round_trips(paced, s.paced_round_trips);
            const double cpu_ms = 1000.0 * (daemon_cpu() - cpu0) / (s.paced_round_trips + 10);
            // Over a pty only the simulator's bytes are paced (its ACK and
            // reply frame); a real line also carries the command and our ACK.
            const double byte_ms = 1000.0 * BITS_PER_BYTE / PACED_BAUD;
            const double paced_ms = (1 + REPLY_FRAME) * byte_ms;
            const double full_ms = (COMMAND_FRAME + 1 + REPLY_FRAME + 1) * byte_ms;
            std::printf("paced printer at %d baud: %d round trips, p50 %.3f ms, p99 %.3f ms; wire time of the paced "
                        "bytes %.3f ms, ratio %.3f (of the whole exchange on a real line: %.3f ms); daemon CPU per "
                        "exchange %.3f ms\n",
                        PACED_BAUD, s.paced_round_trips, l.p50_ms, l.p99_ms, paced_ms, l.p50_ms / paced_ms, full_ms,
                        cpu_ms);
        }
        if (!s.busy_only && test_support::ser2net_available()) {
            // The same paced printer on its pty, and through ser2net in
            // RFC 2217 mode on loopback, measured one after the other.
            const std::vector<std::string> pace = {"--pace", std::to_string(PACED_BAUD)};
            latency on_pty{};
            {
                setup paced(s, 1, pace);
                on_pty = round_trips(paced, s.paced_round_trips);
            }
            for (setup::server via : {setup::server::ser2net, setup::server::ser2net_no_chardelay}) {
                setup served(s, 1, pace, false, via);
                const latency l = round_trips(served, s.paced_round_trips);
                std::printf("paced printer at %d baud through ser2net (rfc2217, loopback, chardelay %s) against its "
                            "pty: %d round trips, p50 %.3f ms against %.3f ms, ratio %.3f; p99 %.3f ms against "
                            "%.3f ms\n",
                            PACED_BAUD, via == setup::server::ser2net ? "on, its default" : "off",
                            s.paced_round_trips, l.p50_ms, on_pty.p50_ms, l.p50_ms / on_pty.p50_ms, l.p99_ms,
                            on_pty.p99_ms);
            }
        } else if (s.device_server_only) {
            std::printf("through ser2net: not measured (no /usr/sbin/ser2net)\n");
        }
        if (s.device_server_only) return 0;
        if (!s.busy_only && !s.device_server_only) {
            setup many(s, s.workers, {});
            std::vector<int> queues;
            for (std::size_t i = 0; i < many.size(); ++i) queues.push_back(many.queue(i));
            post_to_all_and_take_replies(many, queues);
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

            // Stop with every printer idle: SIGTERM to the supervisor's end.
            const auto t0 = clock_type::now();
            kill(many.daemon_pid(), SIGTERM);
            const auto status = many.daemon().wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(GIVE_UP));
            const double stop_ms = ms(clock_type::now() - t0);
            std::printf("stop with %d idle printers: supervisor ended %.1f ms after SIGTERM (status %d)\n",
                        s.workers, stop_ms, status.value_or(-1));
        }
        if (!s.busy_only && !s.device_server_only) {
            // Every entry names one device: each worker's first turn on the
            // line must not wait for the others'.
            setup shared(s, s.workers, {}, true);
            std::vector<int> queues;
            for (std::size_t i = 0; i < shared.size(); ++i) queues.push_back(shared.queue(i));
            post_to_all_and_take_replies(shared, queues);
            std::printf("%d entries on one device: all answered one request %.1f ms after the daemon started\n",
                        s.workers, ms(clock_type::now() - shared.started()));
        }
        // Every printer paced at 9600 baud and busy at once: the simulator
        // hands each byte over as it arrives, then as a receiver with a
        // 16-byte FIFO would (a frame's bytes together once its last has
        // arrived). The wire time is the same for both.
        for (const std::size_t fifo : s.busy_fifos) {
            std::vector<std::string> sim_args = {"--pace", std::to_string(PACED_BAUD)};
            if (fifo != 0) sim_args.insert(sim_args.end(), {"--fifo", std::to_string(fifo)});
            setup busy(s, s.busy_printers, sim_args);
            std::vector<int> queues;
            for (std::size_t i = 0; i < busy.size(); ++i) queues.push_back(busy.queue(i));
            all_busy(busy, queues, 2);  // warm-up
            std::vector<pid_t> daemon_pids = children_of(busy.daemon_pid());
            daemon_pids.push_back(busy.daemon_pid());
            auto cpu_of = [](const std::vector<pid_t>& pids) {
                double total = 0;
                for (pid_t p : pids) total += cpu_s(p);
                return total;
            };
            std::vector<pid_t> sim_pids;
            for (const auto& sim : busy.sims()) sim_pids.push_back(sim->pid());
            const double daemon_cpu0 = cpu_of(daemon_pids), sim_cpu0 = cpu_of(sim_pids);
            const auto t0 = clock_type::now();
            const auto times = all_busy(busy, queues, s.busy_round_trips);
            const double wall = std::chrono::duration<double>(clock_type::now() - t0).count();
            const double daemon_cpu = cpu_of(daemon_pids) - daemon_cpu0, sim_cpu = cpu_of(sim_pids) - sim_cpu0;
            std::vector<double> all;
            for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
            const double wire_ms = (1 + REPLY_FRAME) * 1000.0 * BITS_PER_BYTE / PACED_BAUD;
            const std::string how = fifo == 0 ? "bytes one by one" : "through a " + std::to_string(fifo) + "-byte FIFO";
            std::printf("%d printers paced at %d baud, all busy, %s: %zu round trips, exchange / wire time p50 %.3f, "
                        "p99 %.3f (wire %.3f ms); daemon CPU per exchange %.3f ms; CPU over %.1f s: daemon %.2f s, "
                        "simulator (one process) %.2f s\n",
                        s.busy_printers, PACED_BAUD, how.c_str(), all.size(), percentile(all, 0.50) / wire_ms,
                        percentile(all, 0.99) / wire_ms, wire_ms, 1000.0 * daemon_cpu / static_cast<double>(all.size()),
                        wall, daemon_cpu, sim_cpu);
        }
        if (!s.busy_only && !s.device_server_only) {
            // A reload that changes one entry: the others' round trips in a
            // window before it and in one right after it.
            setup reload(s, s.workers, {});
            std::vector<int> queues;
            for (std::size_t i = 1; i < reload.size(); ++i) queues.push_back(reload.queue(i));
            all_busy(reload, queues, 2);  // warm-up
            std::atomic<bool> done{false};
            auto window = [&](bool with_reload) {
                done = false;
                std::thread timer([&] {
                    if (with_reload) {
                        reload.write_conf(0);
                        kill(reload.daemon_pid(), SIGHUP);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(s.reload_window_ms));
                    done = true;
                });
                auto times = all_busy(reload, queues, 0, &done);
                timer.join();
                std::vector<double> all;
                for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
                return all;
            };
            const auto before = window(false);
            const auto after = window(true);
            const double max_before = percentile(before, 1.0), max_after = percentile(after, 1.0);
            std::printf("reload changing 1 entry of %d: the other %zu printers' round trips, max %.3f ms without "
                        "the reload, %.3f ms from it on (%+.3f ms); p99 %.3f / %.3f ms\n",
                        s.workers, queues.size(), max_before, max_after, max_after - max_before,
                        percentile(before, 0.99), percentile(after, 0.99));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dralixd-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
