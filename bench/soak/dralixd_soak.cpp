// dralixd-soak: runs dralixd for a set time against simulated check printers
// with mixed faults, several clients each, workers killed at random and
// the configuration reloaded now and then (its lines reordered, so that no
// worker may be touched), some requests sent by clients that have already
// left; prints what was sent, answered, matched and lost, what reached the
// printers (none of it answered 1008 or sent by a departed client), and the
// daemon's zombies, descriptors and memory at start and end, stops it with
// SIGTERM and judges it all.
#include "child_process.h"
#include "conf.h"
#include "dralix.h"
#include "dralix_msg.h"
#include "scratch_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A request without a reply after this long is lost: far beyond a worker's
// throttled restart, a vanished printer's absence and the queue ahead.
constexpr auto REPLY_WAIT = 30s;
// A reload of the same entries in another order, this often.
constexpr auto RELOAD_EVERY = 3s;
// Anything that should be ready by then (a simulator, 60 workers) is hung.
constexpr auto GIVE_UP = 60s;
// Key range of the soak's request queues (the benchmark uses 0x5E...).
constexpr int KEY_BASE = 0x5F000000;
// Bytes sent for a tagged `g` request: letter, four id digits, the time-out
// digits "000" (1 second), seventeen more id digits.
constexpr int TAG_LEN = 25;
constexpr std::string_view ECHO_STATUS = " 000";
// Growth allowed between the start and the end sample before the run
// fails: generous, since only a leak that grows with the work matters.
constexpr long SUPERVISOR_FD_SLACK = 2;
constexpr long SUPERVISOR_RSS_SLACK_KIB = 1024;
constexpr double WORKERS_PSS_FACTOR = 1.25;
// Beyond that, each worker may come to hold a copy of the configuration
// table of its own: a reload rewrites the supervisor's, so workers of
// different generations no longer share one (copy on write). Not a leak.
constexpr long WORKERS_PSS_SLACK_KIB = 4096;
constexpr long TABLE_COPY_KIB = static_cast<long>(sizeof(conf_table) / 1024) + 1;
// A zombie that lasts this many samples, 100 ms apart, is not being reaped.
constexpr int ZOMBIE_SAMPLES = 10;

std::atomic<bool> interrupted{false};
void on_interrupt(int) { interrupted = true; }

// Client threads cannot throw past their own function: a failure there ends
// the run at once.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dralixd-soak: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// One kind of simulated printer: its faults and what a request gets back.
struct printer_kind {
    const char* name;
    std::vector<std::string> sim_args;
    int code;                // result code of every request
    int alt_code = -1;       // also acceptable (the request the printer vanished in)
    bool may_refuse = false; // 1008 acceptable: sent while the printer was away
};

// The mix, printer i being kind i % size. All printers echo the command,
// so a successful reply carries its own request's id.
const std::vector<printer_kind>& kinds() {
    static const std::vector<printer_kind> k = {
        {"clean", {}, 0},
        {"noise", {"--noise"}, 0},
        {"one-bad-bcc", {"--bad-bcc", "1"}, 0},
        {"slow", {"--delay", "300"}, 0},
        {"vanishing", {"--vanish-every", "20", "--vanish-for", "1000"}, 0, DRALIX_NOT_DELIVERED, true},
        {"naks-only", {"--ack-byte", "15"}, DRALIX_NOT_DELIVERED},
        {"bad-bcc", {"--bad-bcc", "3"}, DRALIX_NO_REPLY},
        {"half-frames", {"--half-frame"}, DRALIX_NO_REPLY},
    };
    return k;
}

struct options {
    int seconds = 60;
    int printers = 60;
    int clients = 3;           // per printer
    int kill_every_ms = 2000;  // 0: no kills
    int think_min_ms = 100;    // a client's pause between requests
    int think_max_ms = 400;
    int hostile_every_ms = 10;  // a hostile record this often (0: none)
    std::string daemon = DRALIXD_BUILD_BIN;
    std::string sim = test_support::printer_sim_path().string();
};

void usage() {
    std::puts(
        "usage: dralixd-soak [--seconds N] [--printers N] [--clients N] [--kill-every MS]\n"
        "                    [--think MIN_MS MAX_MS] [--hostile-every MS] [--daemon PATH] [--sim PATH]\n"
        "Runs dralixd against N simulated check printers with mixed faults, several\n"
        "clients each, killing a random worker every MS ms (0: never), for N seconds.\n"
        "Prints the figures; exits 1 when a reply did not match its request, a\n"
        "request was lost without a kill of its worker, zombies stayed, or the\n"
        "daemon's descriptors or memory grew beyond a generous bound.");
}

options parse(int argc, char** argv) {
    options o;
    auto number = [&](int& i) {
        if (i + 1 >= argc) {
            usage();
            std::exit(2);
        }
        return std::atoi(argv[++i]);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--seconds") {
            o.seconds = number(i);
        } else if (a == "--printers") {
            o.printers = std::clamp(number(i), 1, 60);
        } else if (a == "--clients") {
            o.clients = std::max(1, number(i));
        } else if (a == "--kill-every") {
            o.kill_every_ms = std::max(0, number(i));
        } else if (a == "--think") {
            o.think_min_ms = std::max(0, number(i));
            o.think_max_ms = std::max(o.think_min_ms, number(i));
        } else if (a == "--hostile-every") {
            o.hostile_every_ms = std::max(0, number(i));
        } else if (a == "--daemon" && i + 1 < argc) {
            o.daemon = argv[++i];
        } else if (a == "--sim" && i + 1 < argc) {
            o.sim = argv[++i];
        } else {
            usage();
            std::exit(a == "--help" ? 0 : 2);
        }
    }
    return o;
}

using test_support::child_process;
using test_support::scratch_dir;
using test_support::read_file;

// A /proc file of a process that may end while it is read (the soak kills
// workers): a read the kernel ends with ESRCH makes libstdc++ throw, and a
// process that has ended has nothing more to say.
std::string proc_text(const std::string& path) {
    try {
        return read_file(path);
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

std::vector<pid_t> children_of(pid_t pid) {
    std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

long status_kib(pid_t pid, std::string_view field) {
    std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
    }
    return 0;
}

long pss_kib(pid_t pid) {
    std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
    }
    return 0;
}

long fd_count(pid_t pid) {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
        ++n;
    }
    return n;
}

// The daemon's footprint at one moment.
struct footprint {
    long workers = 0;
    long zombies = 0;
    long supervisor_fds = 0;
    long supervisor_rss_kib = 0;
    long worker_fds = 0;
    long workers_rss_kib = 0;
    long workers_pss_kib = 0;
};

footprint measure(pid_t supervisor) {
    footprint f;
    f.supervisor_fds = fd_count(supervisor);
    f.supervisor_rss_kib = status_kib(supervisor, "VmRSS:");
    for (pid_t w : children_of(supervisor)) {
        if (test_support::process_state(w) == 'Z') {
            ++f.zombies;
            continue;
        }
        ++f.workers;
        f.worker_fds += fd_count(w);
        f.workers_rss_kib += status_kib(w, "VmRSS:");
        f.workers_pss_kib += pss_kib(w);
    }
    return f;
}

// Zombies that stay over a second of samples (a worker that has just ended
// is a zombie until the supervisor reaps it).
long lasting_zombies(pid_t supervisor) {
    long least = -1;
    for (int i = 0; i < ZOMBIE_SAMPLES; ++i) {
        const long z = measure(supervisor).zombies;
        least = least < 0 ? z : std::min(least, z);
        std::this_thread::sleep_for(100ms);
    }
    return least;
}

// The worker that holds `device` (a pty's path) open, if any.
std::optional<pid_t> worker_holding(pid_t supervisor, const std::string& device) {
    if (device.empty()) return std::nullopt;  // a vanished printer
    for (pid_t w : children_of(supervisor)) {
        std::error_code ec;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(w) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code ec2;
            if (fs::read_symlink(it->path(), ec2).string() == device) return w;
        }
    }
    return std::nullopt;
}

printer_msg tagged(unsigned who, unsigned long seq) {
    printer_msg m{};
    m.mtype = 1;
    for (std::size_t i = 0; i < sizeof m.payload; ++i) m.payload[i] = static_cast<unsigned char>('a' + i % 26);
    char text[TAG_LEN + 1];
    std::snprintf(text, sizeof text, "g%04u000%017lu", who % 10000, seq);
    std::memcpy(m.payload, text, TAG_LEN);
    m.payload_len = TAG_LEN;
    m.result_code = -5;
    return m;
}

// Whether `reply` is `request` answered with `code`: the echo after the
// status for 0, else the request as it was.
bool matches(const printer_msg& request, const printer_msg& reply, int code) {
    if (reply.mtype != 1 || reply.reply_queue != request.reply_queue || reply.result_code != code) return false;
    printer_msg expected = request;
    if (code == 0) {
        std::memcpy(expected.payload, ECHO_STATUS.data(), ECHO_STATUS.size());
        std::memcpy(expected.payload + ECHO_STATUS.size(), request.payload, TAG_LEN);
        expected.payload_len = static_cast<int>(ECHO_STATUS.size()) + TAG_LEN;
    }
    return reply.payload_len == expected.payload_len &&
           std::memcmp(reply.payload, expected.payload, sizeof reply.payload) == 0;
}

struct kill_note {
    int printer;
    steady::time_point at;
};

struct lost_note {
    int printer;
    steady::time_point sent;
    steady::time_point gave_up;
};

// What one client saw.
struct tally {
    unsigned long sent = 0;
    unsigned long replies = 0;
    unsigned long matched = 0;
    unsigned long strays = 0;  // replies beyond one per request
    unsigned long refused = 0; // answered 1008: never reached the printer
    // Failure codes on the request's own record, to be excused by a kill
    // of the printer's worker (its stale answer still on the line).
    std::vector<lost_note> failed;
    std::vector<lost_note> lost;
    std::string first_mismatch;
    // Tags of requests answered 1008, and of requests whose client was
    // gone before it sent them: none may ever reach a printer.
    std::vector<std::string> refused_tags;
    std::vector<std::string> departed_tags;
};

// Every this many requests a client also sends one as a client that has
// already left: its reply queue removed before the request is sent.
constexpr unsigned long DEPART_EVERY = 7;

std::string tag_of(const printer_msg& m) { return std::string(reinterpret_cast<const char*>(m.payload), TAG_LEN); }

std::optional<printer_msg> wait_reply(int queue, steady::time_point deadline) {
    printer_msg reply{};
    auto nap = 1ms;
    for (;;) {
        if (msgrcv(queue, &reply, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) return reply;
        if (steady::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(nap);
        nap = std::min<std::chrono::milliseconds>(nap * 2, 50ms);  // idle clients cost little
    }
}

void run_client(const options& o, int request_queue, int printer, unsigned who, const std::atomic<bool>& stop,
                tally& t) {
    const int replies = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (replies < 0) die("msgget");
    const printer_kind& kind = kinds()[static_cast<std::size_t>(printer) % kinds().size()];
    std::mt19937 random(who);
    for (unsigned long seq = 1; !stop && !interrupted; ++seq) {
        printer_msg request = tagged(who, seq);
        request.reply_queue = replies;
        const auto sent = steady::now();
        if (msgsnd(request_queue, &request, PRINTER_MSG_TEXT_SIZE, 0) != 0) break;
        ++t.sent;
        const auto reply = wait_reply(replies, sent + REPLY_WAIT);
        if (!reply) {
            t.lost.push_back({printer, sent, steady::now()});
        } else {
            ++t.replies;
            if (matches(request, *reply, kind.code) || (kind.alt_code >= 0 && matches(request, *reply, kind.alt_code))) {
                ++t.matched;
            } else if (kind.may_refuse && matches(request, *reply, DRALIX_PORT_FAILED)) {
                ++t.matched;
                ++t.refused;
                t.refused_tags.push_back(tag_of(request));
            } else if (reply->result_code >= DRALIX_NO_REPLY && reply->result_code <= DRALIX_BAD_STATUS &&
                       matches(request, *reply, reply->result_code)) {
                t.failed.push_back({printer, sent, steady::now()});
            } else if (t.first_mismatch.empty()) {
                t.first_mismatch = std::string(kind.name) + " printer " + std::to_string(printer) + ", client " +
                                   std::to_string(who) + " request " + std::to_string(seq) + ": code " +
                                   std::to_string(reply->result_code) + ", payload " +
                                   std::string(reinterpret_cast<const char*>(reply->payload), TAG_LEN + 4);
            }
        }
        if (seq % DEPART_EVERY == 0) {
            // The request of a client that has gone: its reply queue is
            // removed first, so whichever worker takes it finds it gone.
            ++seq;
            printer_msg departed = tagged(who, seq);
            departed.reply_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            if (departed.reply_queue >= 0 && msgctl(departed.reply_queue, IPC_RMID, nullptr) == 0 &&
                msgsnd(request_queue, &departed, PRINTER_MSG_TEXT_SIZE, 0) == 0) {
                t.departed_tags.push_back(tag_of(departed));
            }
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(o.think_min_ms, o.think_max_ms)(random)));
    }
    // Anything still on the queue answered a request twice or too late.
    printer_msg extra{};
    std::this_thread::sleep_for(1s);
    while (msgrcv(replies, &extra, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) ++t.strays;
    msgctl(replies, IPC_RMID, nullptr);
}

// The hostile client's id in its records' tags.
constexpr unsigned HOSTILE = 8888;

// What the hostile client sent, by kind, and what its moves did.
struct hostile_tally {
    std::map<std::string, unsigned long> sent;
    std::vector<std::string> tags;
    // Library requests it took off one printer's queue and put on another's.
    std::mutex lock;
    std::set<std::string> moved;
};

// The library clients' id base in their records' tags.
constexpr unsigned LIBRARY = 7000;
// Library clients, one each on the first printers (one of every kind).
constexpr int LIBRARY_CLIENTS = 16;

// What one library client saw: each request's tag and whether the client
// was told it was served (a reply whose code says the printer answered).
struct library_tally {
    unsigned long sent = 0, served = 0, withdrawn = 0, in_doubt = 0, other = 0;
    std::vector<std::string> served_tags;
};

// A client of the library on printer `printer`'s key: `g` requests as the
// raw clients send them, with the library's tag and pledge.
void run_library_client(const options& o, int key, unsigned who, const std::atomic<bool>& stop, library_tally& t) {
    dralix_client* c = dralix_open(key);
    if (c == nullptr) die("dralix_open");
    std::mt19937 random(who);
    for (unsigned long seq = 1; !stop && !interrupted; ++seq) {
        const printer_msg request = tagged(who, seq);
        printer_msg reply{};
        ++t.sent;
        const int outcome = dralix_request_msg(c, &request, static_cast<int>(REPLY_WAIT / 1ms), &reply);
        if (outcome == DRALIX_REPLIED && dralix_result_fate(&reply) == DRALIX_FATE_DONE) {
            ++t.served;
            t.served_tags.push_back(tag_of(request));
        } else if (outcome == DRALIX_WITHDRAWN) {
            ++t.withdrawn;
        } else if (outcome == DRALIX_IN_DOUBT) {
            ++t.in_doubt;
        } else {
            ++t.other;
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(o.think_min_ms, o.think_max_ms)(random)));
    }
    dralix_close(c);
}

// The squatter: another account (when the soak runs as root) that tries
// now and then to make a queue on a printer's key and, where it gets one,
// answers every request there with "served" for a while. A daemon holds
// its keys for as long as it runs, so every attempt must fail; a library
// client must never take such an answer (the check on served requests
// below). Returns the squatter's pid; its exit status is how many keys it
// took (at most 100).
pid_t start_squatter(const std::vector<int>& keys) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    if (geteuid() == 0) {
        const gid_t gid = 64301;
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(64301) != 0) _exit(101);
    }
    std::mt19937 random(static_cast<unsigned>(getpid()));
    int taken = 0;
    for (;;) {  // ended by SIGTERM
        const int key = keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(random)];
        const int id = msgget(key, IPC_CREAT | IPC_EXCL | 0666);
        if (id >= 0) {
            taken = std::min(taken + 1, 100);
            const auto until = steady::now() + 500ms;
            printer_msg m{};
            while (steady::now() < until) {
                if (msgrcv(id, &m, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) < 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                m.mtype = dralix_reply_mtype(&m);
                m.result_code = 0;
                (void)msgsnd(m.reply_queue, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT);
            }
            msgctl(id, IPC_RMID, nullptr);
        }
        std::this_thread::sleep_for(20ms);
        if (interrupted) _exit(taken);
    }
}


// A local account that mixes records no worker may carry out into the
// traffic: too short, too long, or naming as their reply queue a printer's
// request queue (its own or another's), -1 or a removed queue.
void run_hostile(const options& o, const std::vector<int>& queues, const std::atomic<bool>& stop, hostile_tally& t) {
    std::mt19937 random(HOSTILE);
    std::vector<unsigned char> big(sizeof(long) + 8192, 0x5A);
    for (unsigned long seq = 1; !stop && !interrupted; ++seq) {
        const std::size_t p = std::uniform_int_distribution<std::size_t>(0, queues.size() - 1)(random);
        printer_msg m = tagged(HOSTILE, seq);
        std::size_t size = PRINTER_MSG_TEXT_SIZE;
        const char* kind = "";
        switch (std::uniform_int_distribution<int>(0, 7)(random)) {
        case 0: kind = "0 bytes"; size = 0; m.reply_queue = -1; break;
        case 1: kind = "4 bytes"; size = 4; m.reply_queue = queues[p]; break;
        case 2: kind = "1211 bytes"; size = 1211; m.reply_queue = queues[p]; break;
        case 3: kind = "8192 bytes"; size = 8192; m.reply_queue = queues[p]; break;
        case 4: kind = "to its own queue"; m.reply_queue = queues[p]; break;
        case 5: kind = "to another printer's"; m.reply_queue = queues[(p + 1) % queues.size()]; break;
        case 6: kind = "to -1"; m.reply_queue = -1; break;
        default: {
            kind = "to a removed queue";
            m.reply_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            msgctl(m.reply_queue, IPC_RMID, nullptr);
        }
        }
        std::memcpy(big.data(), &m, sizeof m);
        if (msgsnd(queues[p], big.data(), size, IPC_NOWAIT) == 0) {
            ++t.sent[kind];
            t.tags.push_back(tag_of(m));
        }
        // Moves a library client's waiting request (any type but the raw
        // clients' 1) to the next printer's queue.
        printer_msg waiting{};
        const std::size_t to = (p + 1) % queues.size();
        if (queues.size() > 1 && msgrcv(queues[p], &waiting, PRINTER_MSG_TEXT_SIZE, 1, IPC_NOWAIT | MSG_EXCEPT) >= 0) {
            if (msgsnd(queues[to], &waiting, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0) {
                const std::lock_guard<std::mutex> hold(t.lock);
                t.moved.insert(tag_of(waiting));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(o.hostile_every_ms));
    }
}

void print_footprint(const char* when, const footprint& f) {
    std::printf("%-6s workers %3ld  zombies %ld  supervisor: fds %ld rss %ld KiB  workers: fds %ld rss %ld KiB pss %ld KiB\n",
                when, f.workers, f.zombies, f.supervisor_fds, f.supervisor_rss_kib, f.worker_fds, f.workers_rss_kib,
                f.workers_pss_kib);
}

int run(const options& o) {
    scratch_dir dir("drxs");
    std::vector<std::unique_ptr<child_process>> sims;
    std::vector<int> keys;
    std::vector<std::string> devices;
    std::vector<std::string> conf_lines;
    const int key_base = KEY_BASE | ((getpid() & 0xFFFF) << 8);
    for (int i = 0; i < o.printers; ++i) {
        const fs::path link = dir / ("p" + std::to_string(i));
        std::vector<std::string> args = {"--link", link.string(), "--mode", "check", "--echo", "--record",
                                         (dir / ("p" + std::to_string(i) + ".rec")).string()};
        const printer_kind& kind = kinds()[static_cast<std::size_t>(i) % kinds().size()];
        args.insert(args.end(), kind.sim_args.begin(), kind.sim_args.end());
        test_support::printer_sim_options sim;
        sim.program = o.sim;
        sim.stderr_file = dir / "sim-errors.txt";
        sim.limit = GIVE_UP;
        sims.push_back(test_support::start_printer_sim(args, sim));
        keys.push_back(key_base | i);
        conf_lines.push_back("imp" + std::to_string(i) + " " + std::to_string(keys.back()) + " " + link.string() +
                             " DLX 9600\n");
    }
    const auto write_conf = [&] {
        std::string conf;
        for (const std::string& line : conf_lines) conf += line;
        std::ofstream(dir / "arq_conf.tmp") << conf;
        fs::rename(dir / "arq_conf.tmp", dir / "arq_conf.dat");
    };
    write_conf();

    struct queue_cleanup {
        const std::vector<int>& keys;
        ~queue_cleanup() {
            for (int k : keys) {
                const int id = msgget(k, 0);
                if (id >= 0) msgctl(id, IPC_RMID, nullptr);
            }
        }
    } cleanup{keys};
    test_support::spawn_options daemon_options;
    daemon_options.argv = {o.daemon};
    daemon_options.cwd = dir.path();
    daemon_options.stderr_file = dir / "dralixd-errors.txt";
    auto daemon = std::make_unique<child_process>(daemon_options);

    std::vector<int> queues;
    const auto ready_by = steady::now() + GIVE_UP;
    for (int k : keys) {
        int id = -1;
        while ((id = msgget(k, 0)) < 0) {
            if (steady::now() > ready_by || !daemon->alive()) {
                std::fprintf(stderr, "dralixd-soak: the workers never got ready\n%s", read_file(dir / "dralixd-errors.txt").c_str());
                return 2;
            }
            std::this_thread::sleep_for(20ms);
        }
        queues.push_back(id);
    }
    // The start sample is taken once every worker has served a request, so
    // that memory first touched by an exchange counts as the start.
    {
        std::vector<std::thread> t;
        for (int i = 0; i < o.printers; ++i) {
            t.emplace_back([&, i] {
                const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
                printer_msg m = tagged(9999, static_cast<unsigned long>(i));
                m.reply_queue = q;
                msgsnd(queues[static_cast<std::size_t>(i)], &m, PRINTER_MSG_TEXT_SIZE, 0);
                wait_reply(q, steady::now() + REPLY_WAIT);
                msgctl(q, IPC_RMID, nullptr);
            });
        }
        for (std::thread& th : t) th.join();
    }
    const pid_t supervisor = daemon->pid();
    const footprint start = measure(supervisor);
    print_footprint("start", start);
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    const std::size_t nclients = static_cast<std::size_t>(o.printers * o.clients);
    std::vector<tally> tallies(nclients);
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < nclients; ++c) {
        const int p = static_cast<int>(c % static_cast<std::size_t>(o.printers));
        clients.emplace_back(run_client, std::cref(o), queues[static_cast<std::size_t>(p)], p,
                             static_cast<unsigned>(c), std::cref(stop), std::ref(tallies[c]));
    }

    // The squatter starts while this process has no other thread.
    const pid_t squatter = o.hostile_every_ms > 0 ? start_squatter(keys) : -1;
    const int nlibrary = std::min(LIBRARY_CLIENTS, o.printers);
    std::vector<library_tally> library(static_cast<std::size_t>(nlibrary));
    std::vector<std::thread> library_clients;
    for (int p = 0; p < nlibrary; ++p) {
        library_clients.emplace_back(run_library_client, std::cref(o), keys[static_cast<std::size_t>(p)],
                                     LIBRARY + static_cast<unsigned>(p), std::cref(stop),
                                     std::ref(library[static_cast<std::size_t>(p)]));
    }

    hostile_tally hostile;
    std::thread hostile_client;
    if (o.hostile_every_ms > 0) hostile_client = std::thread(run_hostile, std::cref(o), std::cref(queues), std::cref(stop), std::ref(hostile));
    // However the run below ends, the clients stop and are joined first: a
    // failure then reaches main's report instead of aborting the program
    // (a thread destroyed unjoined) without a word.
    const auto join_clients = [&] {
        stop = true;
        for (std::thread& t : clients) {
            if (t.joinable()) t.join();
        }
        if (hostile_client.joinable()) hostile_client.join();
        for (std::thread& t : library_clients) {
            if (t.joinable()) t.join();
        }
    };
    struct joined_at_exit {
        const decltype(join_clients)& join;
        ~joined_at_exit() { join(); }
    } joined{join_clients};

    // The killer: a random worker now and then, found by the device it holds.
    std::vector<kill_note> kills;
    long zombies_seen = 0;
    std::mt19937 random(static_cast<unsigned>(getpid()));
    const auto end = steady::now() + std::chrono::seconds(o.seconds);
    auto next_kill = steady::now() + std::chrono::milliseconds(o.kill_every_ms);
    auto next_report = steady::now() + 10s;
    auto next_reload = steady::now() + RELOAD_EVERY;
    int reloads = 0;
    while (steady::now() < end && !interrupted) {
        std::this_thread::sleep_for(100ms);
        zombies_seen = std::max(zombies_seen, measure(supervisor).zombies);
        if (steady::now() >= next_report) {
            unsigned long sent = 0, replies = 0;
            for (const tally& t : tallies) {
                sent += t.sent;
                replies += t.replies;
            }
            std::printf("  %3lds: sent %lu replies %lu kills %zu\n",
                        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                              next_report - (end - std::chrono::seconds(o.seconds))).count()),
                        sent, replies, kills.size());
            std::fflush(stdout);
            next_report += 10s;
        }
        if (steady::now() >= next_reload) {
            next_reload += RELOAD_EVERY;
            std::rotate(conf_lines.begin(), conf_lines.begin() + 1, conf_lines.end());
            write_conf();
            kill(supervisor, SIGHUP);
            ++reloads;
        }
        if (o.kill_every_ms == 0 || steady::now() < next_kill) continue;
        next_kill += std::chrono::milliseconds(o.kill_every_ms);
        const int p = std::uniform_int_distribution<int>(0, o.printers - 1)(random);
        std::error_code ec;
        const std::string device = fs::read_symlink(dir / ("p" + std::to_string(p)), ec).string();
        if (const auto w = worker_holding(supervisor, device)) {
            kills.push_back({p, steady::now()});
            kill(*w, SIGKILL);
        }
    }
    join_clients();
    int squats_taken = 0;
    if (squatter > 0) {
        kill(squatter, SIGTERM);
        int status = 0;
        waitpid(squatter, &status, 0);
        squats_taken = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Let the last replacements start before the end sample.
    const auto settle_by = steady::now() + GIVE_UP;
    while (measure(supervisor).workers < o.printers && steady::now() < settle_by) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(1s);
    const footprint finish = measure(supervisor);
    const long zombies_left = lasting_zombies(supervisor);
    const bool daemon_alive = daemon->alive();

    // A clean stop: the supervisor ends with status 0 after every worker.
    bool stopped_cleanly = false;
    bool processes_left = false;
    if (daemon_alive) {
        kill(supervisor, SIGTERM);
        int status = 0;
        const auto stop_by = steady::now() + GIVE_UP;
        pid_t r = 0;
        while ((r = waitpid(supervisor, &status, WNOHANG)) == 0 && steady::now() < stop_by) {
            std::this_thread::sleep_for(10ms);
        }
        stopped_cleanly = r == supervisor && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        processes_left = !(kill(-supervisor, 0) == -1 && errno == ESRCH);
    }

    unsigned long sent = 0, replies = 0, matched = 0, strays = 0, lost = 0, unexplained = 0, refused = 0;
    unsigned long failed = 0, failed_unexplained = 0;
    // A kill in the middle of an exchange leaves the printer's answer to the
    // killed request on the line; it may upset the next exchanges of that
    // printer (a refused frame, a reply with a bad block check) for a while.
    // A worker that is being killed may still take a request sent a moment
    // after the kill was noted.
    constexpr auto KILL_MARGIN = 200ms;
    auto killed_during = [&](int printer, steady::time_point from, steady::time_point to) {
        return std::any_of(kills.begin(), kills.end(), [&](const kill_note& k) {
            return k.printer == printer && k.at + KILL_MARGIN >= from && k.at <= to;
        });
    };
    std::string mismatch;
    for (const tally& t : tallies) {
        sent += t.sent;
        replies += t.replies;
        matched += t.matched;
        strays += t.strays;
        refused += t.refused;
        if (mismatch.empty()) mismatch = t.first_mismatch;
        for (const lost_note& l : t.lost) {
            ++lost;
            if (killed_during(l.printer, l.sent, l.gave_up)) continue;
            ++unexplained;
            double nearest = 1e9;  // seconds from the request to the closest kill of its printer
            for (const kill_note& k : kills) {
                if (k.printer == l.printer) {
                    const double d = std::chrono::duration<double>(k.at - l.sent).count();
                    if (std::abs(d) < std::abs(nearest)) nearest = d;
                }
            }
            std::printf("lost without a kill: printer %d (%s), closest kill of its worker %+.3f s from the request\n",
                        l.printer, kinds()[static_cast<std::size_t>(l.printer) % kinds().size()].name, nearest);
        }
        for (const lost_note& f : t.failed) {
            ++failed;
            if (!killed_during(f.printer, f.sent - REPLY_WAIT, f.gave_up)) ++failed_unexplained;
        }
    }
    // What reached the printers: each recorded command's tag.
    std::set<std::string> reached;
    std::vector<std::set<std::string>> reached_at(static_cast<std::size_t>(o.printers));
    for (int i = 0; i < o.printers; ++i) {
        std::istringstream in(read_file(dir / ("p" + std::to_string(i) + ".rec")));
        for (std::string hex; std::getline(in, hex);) {
            std::string bytes;
            for (std::size_t at = 0; at + 1 < hex.size() && bytes.size() < static_cast<std::size_t>(TAG_LEN); at += 2) {
                bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
            }
            reached.insert(bytes);
            reached_at[static_cast<std::size_t>(i)].insert(bytes);
        }
    }
    // A library client told "served" while its printer received nothing:
    // a forged answer, or its request carried out on another printer.
    unsigned long library_sent = 0, library_served = 0, library_withdrawn = 0, library_in_doubt = 0,
                  library_other = 0, served_elsewhere = 0, moved_served_elsewhere = 0;
    for (int p = 0; p < nlibrary; ++p) {
        const library_tally& t = library[static_cast<std::size_t>(p)];
        library_sent += t.sent;
        library_served += t.served;
        library_withdrawn += t.withdrawn;
        library_in_doubt += t.in_doubt;
        library_other += t.other;
        for (const std::string& tag : t.served_tags) {
            if (reached_at[static_cast<std::size_t>(p)].count(tag) != 0) continue;
            if (hostile.moved.count(tag) != 0) {
                ++moved_served_elsewhere;
            } else {
                ++served_elsewhere;
            }
        }
    }
    unsigned long refused_reached = 0, departed = 0, departed_reached = 0;
    for (const tally& t : tallies) {
        for (const std::string& tag : t.refused_tags) refused_reached += reached.count(tag);
        departed += t.departed_tags.size();
        for (const std::string& tag : t.departed_tags) departed_reached += reached.count(tag);
    }

    unsigned long hostile_sent = 0, hostile_reached = 0;
    for (const auto& [kind, n] : hostile.sent) hostile_sent += n;
    for (const std::string& tag : hostile.tags) hostile_reached += reached.count(tag);

    std::printf("printers %d (kinds:", o.printers);
    for (const printer_kind& k : kinds()) std::printf(" %s", k.name);
    std::printf("), clients %zu, %d s, kill every %d ms\n", nclients, o.seconds, o.kill_every_ms);
    std::printf("requests sent      %lu\n", sent);
    std::printf("replies received   %lu\n", replies);
    std::printf("replies matched    %lu\n", matched);
    std::printf("failed after kills %lu (own record, 1000-1002; %lu without a kill of their worker)\n", failed,
                failed_unexplained);
    std::printf("replies lost       %lu (to %zu kills; %lu without a kill of their worker)\n", lost, kills.size(),
                unexplained);
    std::printf("refused (1008)     %lu (sent while a printer was away; never reached it)\n", refused);
    std::printf("1008 yet carried out %lu\n", refused_reached);
    std::printf("departed clients   %lu requests, %lu reached a printer\n", departed, departed_reached);
    std::printf("stray replies      %lu\n", strays);
    std::printf("hostile records    %lu (", hostile_sent);
    for (const auto& [kind, n] : hostile.sent) std::printf(" %s: %lu", kind.c_str(), n);
    std::printf(" ), %lu reached a printer\n", hostile_reached);
    std::printf("library clients    %d: %lu requests, %lu served, %lu withdrawn, %lu in doubt, %lu otherwise (a code "
                "short of served, no daemon); %lu served "
                "while their printer received nothing\n",
                nlibrary, library_sent, library_served, library_withdrawn, library_in_doubt, library_other,
                served_elsewhere);
    std::printf("moved requests     %zu (a library client's waiting request put on another printer's queue), "
                "%lu reported served while their printer received nothing\n",
                hostile.moved.size(), moved_served_elsewhere);
    std::printf("squatted keys      %d taken while the daemon ran%s\n", squats_taken,
                squatter > 0 && geteuid() == 0 ? " (by another account)" : "");
    std::printf("reloads            %d\n", reloads);
    std::printf("stop               %s\n", stopped_cleanly ? "status 0, no process left" : "NOT CLEAN");
    std::printf("zombies            %ld at most in a sample, %ld lasting at the end\n", zombies_seen, zombies_left);
    print_footprint("start", start);
    print_footprint("end", finish);

    std::vector<std::string> failures;
    if (!daemon_alive) failures.push_back("the daemon ended");
    if (replies == 0) failures.push_back("no reply at all");
    if (matched + failed != replies) {
        failures.push_back("replies that do not match their request (first: " + mismatch + ")");
    }
    if (failed_unexplained != 0) failures.push_back("failure codes without a kill of their worker");
    if (unexplained != 0) failures.push_back("requests lost without a kill of their worker");
    if (lost > kills.size()) failures.push_back("more requests lost than workers killed");
    if (strays != 0) failures.push_back("replies beyond one per request");
    if (refused_reached != 0) failures.push_back("requests answered 1008 reached a printer");
    if (departed_reached != 0) failures.push_back("requests of departed clients reached a printer");
    if (hostile_reached != 0) failures.push_back("hostile records reached a printer");
    if (served_elsewhere != 0) failures.push_back("library requests reported served while their printer received nothing");
    // A worker accepts only a pledge made for its own printer's key.
    if (moved_served_elsewhere != 0) failures.push_back("moved requests reported served while their printer received nothing");
    if (squats_taken != 0) failures.push_back("a printer's key was free to take while the daemon ran");
    if (daemon_alive && !stopped_cleanly) failures.push_back("SIGTERM did not end the daemon with status 0");
    if (processes_left) failures.push_back("processes left after the stop");
    if (zombies_left != 0) failures.push_back("zombies not reaped");
    if (finish.supervisor_fds > start.supervisor_fds + SUPERVISOR_FD_SLACK) failures.push_back("supervisor descriptors grew");
    if (finish.worker_fds > start.worker_fds + o.printers) failures.push_back("worker descriptors grew");
    if (finish.supervisor_rss_kib > start.supervisor_rss_kib + SUPERVISOR_RSS_SLACK_KIB) {
        failures.push_back("supervisor memory grew");
    }
    if (static_cast<double>(finish.workers_pss_kib) >
        static_cast<double>(start.workers_pss_kib) * WORKERS_PSS_FACTOR + WORKERS_PSS_SLACK_KIB +
            static_cast<double>(o.printers) * TABLE_COPY_KIB) {
        failures.push_back("worker memory grew");
    }
    for (const std::string& f : failures) std::printf("FAIL: %s\n", f.c_str());
    if (failures.empty()) std::puts("soak passed");
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse(argc, argv);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dralixd-soak: %s\n", e.what());
        return 2;
    }
}
