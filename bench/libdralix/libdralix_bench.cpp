// libdralix-bench: round trips per second through libdralix and through raw
// msgsnd/msgrcv against the same instantly answering simulated printer, in
// alternating rounds of one run, and the processor time of a client waiting
// out a time-out.
#include "child_process.h"
#include "dralix.h"
#include "scratch_dir.h"

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::child_process;
using test_support::scratch_dir;

// Reads errno while building the message, so call it straight after the failing call, before
// anything else can change errno.
[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Bounds the set-up: the limit given to the simulator and the longest wait for the daemon's
// request queue to appear.
constexpr auto GIVE_UP = 30s;
constexpr int TIMEOUT_MS = 30'000;

struct settings {
    std::string daemon = DRALIXD_BUILD_BIN;
    std::string sim = test_support::printer_sim_path().string();
    int rounds = 10;
    int per_round = 300;
    int wait_ms = 3000;
};

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The same request both ways: '!' and six digits, answered " 000".
constexpr char REQUEST[] = "!123456";

// Built as raw_client{queue}: only the first member is given, and the initialiser of reply_queue
// then creates a private queue. System V queues outlive their process, hence the removal in the
// destructor. A copy would remove the same queue too, so pass it by reference.
struct raw_client {
    int printer_queue;
    int reply_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ~raw_client() { msgctl(reply_queue, IPC_RMID, nullptr); }
    void round_trip() const {
        printer_msg m{};
        // msgsnd accepts only message types above zero, so the zeroed record needs this one set.
        m.mtype = 1;
        m.reply_queue = reply_queue;
        std::memcpy(m.payload, REQUEST, 7);
        if (msgsnd(printer_queue, &m, PRINTER_MSG_TEXT_SIZE, 0) != 0) die("msgsnd");
        // Type 0 takes the oldest message whatever its type. With one request outstanding at a
        // time on a private queue, that is the answer, and it overwrites the request in m. The
        // call blocks without a time limit, unlike the library's.
        if (msgrcv(reply_queue, &m, PRINTER_MSG_TEXT_SIZE, 0, 0) < 0) die("msgrcv");
        if (m.result_code != 0) throw std::runtime_error("result_code " + std::to_string(m.result_code));
    }
};

// Takes over the handle from dralix_open and closes it on destruction.
struct lib_client {
    dralix_client* c;
    ~lib_client() { dralix_close(c); }
    void round_trip() const {
        printer_msg reply;
        const int outcome = dralix_request(c, REQUEST, 7, 0, TIMEOUT_MS, &reply);
        // Two levels of result: the outcome says whether a reply came at all, and only then does
        // result_code in the reply mean anything.
        if (outcome != DRALIX_REPLIED) throw std::runtime_error(dralix_strerror(outcome));
        if (reply.result_code != 0) throw std::runtime_error("result_code " + std::to_string(reply.result_code));
    }
};

struct figures {
    std::vector<double> each_ms;
    double total_s = 0;
    // Divides by the time of whole rounds, not by the sum of each_ms, so the loop's own clock
    // reads and vector growth count too, equally for both clients.
    double per_second() const { return static_cast<double>(each_ms.size()) / total_s; }
    // Sorts in place, so the order of measurement is lost. Takes p from 0 to 1 and needs at least
    // one sample, since size() - 1 would wrap on none. The index is rounded down: with 3000
    // samples, p = 0.99 gives 0.99 * 2999 = 2969.01, element 2969.
    double pct(double p) {
        std::sort(each_ms.begin(), each_ms.end());
        return each_ms[static_cast<std::size_t>(p * static_cast<double>(each_ms.size() - 1))];
    }
};

template <class Client>
void run_round(const Client& c, int n, figures& f) {
    const auto start = clock_type::now();
    for (int i = 0; i < n; ++i) {
        const auto t0 = clock_type::now();
        c.round_trip();
        f.each_ms.push_back(ms(clock_type::now() - t0));
    }
    // Added to, not set, because one figures object collects all the rounds of its client.
    f.total_s += std::chrono::duration<double>(clock_type::now() - start).count();
}

// User plus system time of this process and its threads. RUSAGE_SELF leaves out children, so the
// daemon and the simulator do not count. For example, 1 s and 250000 us give 1250 ms.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void usage() {
    std::fputs("usage: libdralix-bench [--daemon PATH] [--sim PATH] [--quick]\n"
               "  --daemon PATH  dralixd to measure with (default: the build tree's)\n"
               "  --sim PATH     printer-sim (default: the build tree's)\n"
               "  --quick        few round trips: a smoke run\n",
               stderr);
}

}  // namespace

int main(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that lacks its value fails this test and ends in the usage text with status 2.
        if (a == "--daemon" && i + 1 < argc) {
            s.daemon = argv[++i];
        } else if (a == "--sim" && i + 1 < argc) {
            s.sim = argv[++i];
        } else if (a == "--quick") {
            s.rounds = 2;
            s.per_round = 20;
            s.wait_ms = 500;
        } else {
            usage();
            return 2;
        }
    }
    // The low 16 bits of the pid fill bits 8 to 23, which keeps concurrent runs apart, and the low
    // byte stays free for a second key. Pid 0x1234 gives 0x5F123400, and 0x5F123401 for the
    // unserved queue.
    const int key = 0x5F000000 | ((getpid() & 0xFFFF) << 8);
    // The daemon's request queue outlives it: removed once it has ended.
    struct queue_remover {
        int key;
        // Declared outside the try block, so it runs after the daemon object inside that block is
        // destroyed, also when an exception ended it. msgget without IPC_CREAT only looks the
        // queue up, so nothing is created if the daemon never made one.
        ~queue_remover() {
            const int id = msgget(key, 0);
            if (id >= 0) msgctl(id, IPC_RMID, nullptr);
        }
    } remover{key};
    try {
        // Declared first in the block and so destroyed last, after the simulator and the daemon
        // that work in it.
        scratch_dir dir{"drxl"};
        const int unserved_key = key + 1;
        const fs::path link = dir / "p0";
        test_support::printer_sim_options sim_opts;
        sim_opts.program = s.sim;
        sim_opts.limit = GIVE_UP;
        const auto sim = test_support::start_printer_sim({"--link", link.string(), "--mode", "check"}, sim_opts);
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete on disk before the daemon starts.
        std::ofstream(dir / "arq_conf.dat") << "bench0 " << key << " " << link.string() << " DLX 9600\n";
        test_support::spawn_options daemon_opts;
        daemon_opts.argv = {s.daemon};
        // No argument names the configuration; the daemon gets only this working folder.
        daemon_opts.cwd = dir.path();
        child_process daemon(daemon_opts);
        int queue = -1;
        // The queue's existence is the sign that the daemon is ready. The assignment sits in the
        // condition, so the loop leaves the id in queue.
        for (const auto end = clock_type::now() + GIVE_UP; (queue = msgget(key, 0)) < 0;) {
            if (clock_type::now() > end) throw std::runtime_error("no request queue");
            std::this_thread::sleep_for(1ms);
        }

        raw_client raw{queue};
        lib_client lib{dralix_open(key)};
        if (lib.c == nullptr) die("dralix_open");
        for (int i = 0; i < 20; ++i) {  // warm-up of both paths
            raw.round_trip();
            lib.round_trip();
        }
        // Alternating rounds, so that both meet the same machine load.
        figures raw_f;
        figures lib_f;
        for (int r = 0; r < s.rounds; ++r) {
            run_round(raw, s.per_round, raw_f);
            run_round(lib, s.per_round, lib_f);
        }
        std::printf("round trips of '!' against an instant printer (%d x %d each, alternating)\n", s.rounds,
                    s.per_round);
        std::printf("  %-22s %10s %10s %10s\n", "", "per s", "p50 ms", "p99 ms");
        // Argument evaluation order is unspecified, but harmless here: pct only reorders the
        // samples, and per_second uses just their number.
        std::printf("  %-22s %10.0f %10.3f %10.3f\n", "raw msgsnd/msgrcv", raw_f.per_second(), raw_f.pct(0.5),
                    raw_f.pct(0.99));
        std::printf("  %-22s %10.0f %10.3f %10.3f\n", "libdralix", lib_f.per_second(), lib_f.pct(0.5),
                    lib_f.pct(0.99));
        // 9000 per second against 10000 raw prints 90.0 %.
        std::printf("  libdralix / raw: %.1f %% of the round trips per second\n",
                    100.0 * lib_f.per_second() / raw_f.per_second());

        // A request nobody takes: the client waits out its time-out.
        const int unserved = msgget(unserved_key, IPC_CREAT | 0666);
        if (unserved < 0) die("msgget");
        // The configuration names only key, so the daemon has no entry for this queue and the
        // request stays on it.
        dralix_client* waiting = dralix_open(unserved_key);
        if (waiting == nullptr) die("dralix_open");
        printer_msg reply;
        // Processor time is read outside the two wall clock reads, so its span covers the whole
        // wait.
        const double cpu0 = cpu_ms();
        const auto t0 = clock_type::now();
        const int outcome = dralix_request(waiting, "!", 1, 0, s.wait_ms, &reply);
        const double wall = ms(clock_type::now() - t0);
        const double cpu = cpu_ms() - cpu0;
        dralix_close(waiting);
        msgctl(unserved, IPC_RMID, nullptr);
        // The outcome is printed, not judged: anything but a withdrawal shows up as its error
        // text. 3 ms of processor time over 3000 ms of wall time reads 0.100 %.
        std::printf("waiting out a %d ms time-out: %s after %.1f ms wall, %.2f ms processor (%.3f %% of a core)\n",
                    s.wait_ms, outcome == DRALIX_WITHDRAWN ? "withdrawn" : dralix_strerror(outcome), wall, cpu,
                    100.0 * cpu / wall);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "libdralix-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
