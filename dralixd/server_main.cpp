// The dralixd supervisor: reads arq_conf.dat, starts one worker per printer
// and starts a worker again whenever it ends.
#include "conf.h"
#include "proctitle.h"
#include "server.h"
#include "state.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A worker that ends sooner than this after its start (a device that is
// missing, a port that cannot be set up) is started again only this long
// after its previous start, so that a lasting fault costs one start a
// second instead of a busy loop.
constexpr long MIN_RUN_NS = 1'000'000'000L;

conf_table conf;

struct worker_slot {
    pid_t pid = -1;            // running worker, or -1 when none
    long long started_ns = 0;  // monotonic time of the last start attempt
    long long due_ns = 0;      // when to start it, while pid is -1
};

std::array<worker_slot, CONF_MAX_PRINTERS> slots;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

sigset_t chld_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    return set;
}

void on_sigchld(int) {}

void start_worker(int index) {
    worker_slot& slot = slots[static_cast<std::size_t>(index)];
    std::fflush(nullptr);
    slot.started_ns = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        // The worker sees the signal set-up the daemon was started with.
        std::signal(SIGCHLD, SIG_DFL);
        const sigset_t set = chld_set();
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        talk_to_dralix(conf.printers[index]);
    }
    slot.pid = pid;  // -1 when the process could not be created
    if (pid < 0) slot.due_ns = slot.started_ns + MIN_RUN_NS;
}

// Takes note of every worker that has ended and schedules its restart.
void reap_workers() {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) return;
        for (int i = 0; i < conf.num_printers; ++i) {
            worker_slot& slot = slots[static_cast<std::size_t>(i)];
            if (slot.pid != pid) continue;
            slot.pid = -1;
            // At once after a proper run, else a second after the last start.
            slot.due_ns = slot.started_ns + MIN_RUN_NS;
            break;
        }
    }
}

// Starts the workers that are due; returns how long until the next one is
// (negative when none is waiting).
long long start_due_workers() {
    long long next = -1;
    for (int i = 0; i < conf.num_printers; ++i) {
        worker_slot& slot = slots[static_cast<std::size_t>(i)];
        if (slot.pid != -1) continue;
        const long long wait = slot.due_ns - now_ns();
        if (wait <= 0) {
            start_worker(i);
            if (slot.pid != -1) continue;
        }
        const long long left = slot.due_ns - now_ns();
        if (next < 0 || left < next) next = left > 0 ? left : 0;
    }
    return next;
}

[[noreturn]] void supervise() {
    // SIGCHLD stays blocked and is taken with sigtimedwait, so that the
    // supervisor sleeps until a worker ends or a delayed start is due.
    std::signal(SIGCHLD, on_sigchld);
    const sigset_t set = chld_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);

    for (int i = 0; i < conf.num_printers; ++i) start_worker(i);

    for (;;) {
        reap_workers();
        const long long next = start_due_workers();
        if (next < 0) {
            sigwaitinfo(&set, nullptr);
        } else {
            const timespec ts{static_cast<time_t>(next / 1'000'000'000LL), static_cast<long>(next % 1'000'000'000LL)};
            sigtimedwait(&set, nullptr, &ts);
        }
    }
}

// The supervisor's process id in the runtime folder, for dralixctl.
void publish_supervisor() {
    const std::string dir = runtime_dir();
    if (!ensure_runtime_dir(dir)) return;
    const std::string path = dir + "/dralixd.pid";
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    init_proc_title(argc, argv);
    if (!inic_conf(&conf, "arq_conf.dat")) {
        std::fputs("ERRO: arquivo de configuracao.\n", stderr);
        return 1;
    }
    if (conf.num_printers == 0) {
        std::fputs("ERRO: Nenhuma impressora configurada [arq_conf.dat]\n", stderr);
        return 1;
    }
    publish_supervisor();
    supervise();
}
