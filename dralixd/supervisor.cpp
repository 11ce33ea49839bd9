// The dralixd supervisor: reads arq_conf.dat, starts one worker per printer,
// starts a worker again whenever it ends, stops its workers on SIGTERM or
// SIGINT and re-reads the file on SIGHUP.
#include "conf.h"
#include "ipc.h"
#include "log.h"
#include "notify.h"
#include "paths.h"
#include "proctitle.h"
#include "worker_state.h"
#include "endpoint.h"
#include "line_mark.h"
#include "state.h"
#include "worker.h"
#include "worker_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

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

// Workers of entries that a reload removed or changed, until they end.
struct retiring_worker {
    pid_t pid = -1;
    printer_conf entry{};
};
std::array<retiring_worker, CONF_MAX_PRINTERS> retiring;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// The signals the supervisor takes with sigtimedwait; blocked for good.
sigset_t supervisor_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR2}) sigaddset(&set, sig);
    return set;
}

void on_sigchld(int) {}

// One dralixd per configuration: the lock on the working folder is held by
// the supervisor and every worker (they share its descriptor), so it is
// free only once the last of them has ended.
bool lock_configuration() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int err = errno;
    char cwd[4096] = ".";
    if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, ".");
    log_printf("ERRO: dralixd ja em execucao com esta configuracao [%s/%s: %s]", cwd, CONF_FILE_NAME,
                 err == EWOULDBLOCK ? "arquivo em uso" : std::strerror(err));
    return false;
}

void start_worker(int index) {
    worker_slot& slot = slots[static_cast<std::size_t>(index)];
    std::fflush(nullptr);
    slot.started_ns = now_ns();
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A worker never outlives its supervisor: the system asks it to
        // stop when the supervisor ends, also when it was killed.
        (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) raise(SIGTERM);  // ended before the line above; stays pending
        std::signal(SIGCHLD, SIG_DFL);
        std::signal(SIGHUP, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigaddset(&set, SIGHUP);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        talk_to_dralix(conf.printers[index]);  // unblocks SIGTERM and SIGINT itself
    }
    slot.pid = pid;  // -1 when the process could not be created
    if (pid < 0) slot.due_ns = slot.started_ns + MIN_RUN_NS;
}

bool any_worker_left() {
    for (const worker_slot& s : slots) {
        if (s.pid > 0) return true;
    }
    for (const retiring_worker& r : retiring) {
        if (r.pid > 0) return true;
    }
    return false;
}

bool key_in_table(const conf_table& table, int key) {
    for (int i = 0; i < table.num_printers; ++i) {
        if (table.printers[i].queue_key == key) return true;
    }
    return false;
}

bool key_in_conf(int key) { return key_in_table(conf, key); }

// Whether a worker of a removed or changed entry still serves the key's
// queue: the queue is kept.
bool key_of_retiring(int key) {
    for (const retiring_worker& r : retiring) {
        if (r.pid > 0 && r.entry.queue_key == key) return true;
    }
    return false;
}

// Whether a worker of a removed or changed entry still runs for the
// entry's queue or under its printer's name: the entry's new worker waits
// for it to end. Two workers of one name would both write the printer's
// state (its file and its slot in the shared memory), one over the other.
// A port is no reason to wait: exchanges take turns on it.
bool retiring_in_the_way(const printer_conf& entry) {
    for (const retiring_worker& r : retiring) {
        if (r.pid > 0 && (r.entry.queue_key == entry.queue_key ||
                          std::strcmp(r.entry.printer_name, entry.printer_name) == 0)) {
            return true;
        }
    }
    return false;
}

// A queue no worker will serve any more: closed to clients, what waits in
// it answered with 1008 (it never reached the printer) and removed, so that
// clients are told at once that no daemon serves the key.
void retire_queue(int key) {
    if (close_queue(key) == 0) return;  // none, or not ours
    answer_waiting_requests(key);
    (void)remove_closed_queue(key);
}

// A queue of a daemon that stops: closed to clients and what waits in it
// answered with 1008, but kept, so that its key stays the service's until
// the next start opens it again (nobody can take the key meanwhile).
void close_held_queue(int key) {
    if (close_queue(key) == 0) return;  // none, or not ours
    answer_waiting_requests(key);
}

// Requests that waited while no daemon ran (one that was killed outright)
// are answered with 1008 before the workers start: nothing sent while the
// daemon was down is carried out later.
void answer_stale_requests() {
    for (int i = 0; i < conf.num_printers; ++i) answer_waiting_requests(conf.printers[i].queue_key);
}

void tidy_runtime_folder();

// Takes note of every worker that has ended and schedules its restart.
void reap_workers() {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) return;
        for (retiring_worker& r : retiring) {
            if (r.pid != pid) continue;
            const int key = r.entry.queue_key;
            r = retiring_worker{};
            // An entry that a reload removed: its queue goes with it.
            if (!key_in_conf(key) && !key_of_retiring(key)) retire_queue(key);
            tidy_runtime_folder();  // its device's mark and lock, unless in use
        }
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
// (negative when none is waiting for a time).
long long start_due_workers() {
    long long next = -1;
    for (int i = 0; i < conf.num_printers; ++i) {
        worker_slot& slot = slots[static_cast<std::size_t>(i)];
        if (slot.pid != -1 || retiring_in_the_way(conf.printers[i])) continue;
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

// Reads arq_conf.dat into `table`; a rejected file prints the reader's line
// (if any) and "ERRO: arquivo de configuracao.", the first of them into
// `why` (without "ERRO: ") when given.
bool read_conf(conf_table* table, std::string* why = nullptr) {
    conf_fault fault;
    if (inic_conf(table, CONF_FILE_NAME, &fault)) return true;
    const std::string first = fault.problem != conf_problem::none ? conf_fault_line(fault) : "ERRO: arquivo de configuracao.";
    if (fault.problem != conf_problem::none) log_line(first.c_str(), log_fields(log_kind::conf_rejected));
    log_line("ERRO: arquivo de configuracao.");
    if (why != nullptr) *why = first.rfind("ERRO: ", 0) == 0 ? first.substr(6) : first;
    return false;
}

// The outcome of each reading of the file in the runtime folder, for
// dralixctl watch: generation 1 at start, one more for each reload.
void publish_config(bool accepted, const std::string& reason) {
    static long long generation = 0;
    const std::string dir = runtime_dir();
    const config_result r{static_cast<long>(getpid()), ++generation, accepted, static_cast<long long>(std::time(nullptr)),
                          reason};
    if (check_runtime_dir(dir).empty()) (void)save_config_result(dir, r);
}

// One notice for each way an account other than root, the service's and
// this one may change what the daemon serves (the file, or its folder).
void warn_conf_writers() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    const std::string file = std::string(cwd) + "/" + CONF_FILE_NAME;
    for (const conf_writer& w : conf_writers(file.c_str(), geteuid())) {
        std::string who;
        if (w.by == conf_writer::way::owner) {
            const passwd* pw = getpwuid(w.id);
            who = "dono uid " + std::to_string(w.id) + (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : "");
        } else if (w.by == conf_writer::way::group) {
            const group* gr = getgrgid(w.id);
            who = "grupo " + (gr != nullptr ? std::string(gr->gr_name) : std::to_string(w.id));
        } else {
            who = "todos";
        }
        log_printf("AVISO: Configuracao gravavel por outros usuarios [%s: %s, modo %04o]", w.path.c_str(),
                   who.c_str(), w.mode);
    }
}

// Stops the worker of an entry a reload removed or changed. One whose key
// the new file still uses hands what waits in its queue over to the key's
// next worker (SIGUSR1) instead of answering it 1008.
void retire(const worker_slot& slot, const printer_conf& entry, bool key_stays) {
    if (slot.pid <= 0) return;
    (void)kill(slot.pid, key_stays ? SIGUSR1 : SIGTERM);
    for (retiring_worker& r : retiring) {
        if (r.pid <= 0) {
            r = retiring_worker{slot.pid, entry};
            return;
        }
    }
    // No room left to remember it (reloads faster than workers finish): it
    // still stops, and its entry's new worker may have to try again.
}

// The daemon's state folder ("" when refused): where dralixctl leaves the
// disabled printers and the restarts asked for.
std::string control_dir;

// Why a control channel of files and a signal, not a socket: the kernel
// checks both ends with the permissions the service already has. Only root
// and the daemon's account may write the state folder (mode 0700) or
// signal the supervisor, so an account that may merely print (the
// daemon's group) can neither disable a printer nor make the daemon look;
// no listening socket, address family or peer check is added to a daemon
// confined to none, and a disable outlives the daemon by being a file.
void find_control_dir() {
    const std::string dir = state_dir();
    const std::string why = check_state_dir(dir);
    if (!why.empty()) {
        log_printf("ERRO: Pasta de estado recusada [%s: %s]", dir.c_str(), why.c_str());
        return;
    }
    char path[4096];
    if (dir[0] != '/' && getcwd(path, sizeof path) != nullptr) {
        control_dir = std::string(path) + "/" + dir;
    } else {
        control_dir = dir;
    }
    set_control_folder(control_dir);
}

// Whether `file` in the state folder is NAME.disabled or NAME.restart of
// an entry of the table.
bool control_file_of_entry(const std::string& file) {
    for (int i = 0; i < conf.num_printers; ++i) {
        const std::string name = escaped_file_name(conf.printers[i].printer_name);
        if (file == name + ".disabled" || file == name + ".restart") return true;
    }
    return false;
}

// A printer removed from the file is no longer disabled: its files go.
// At the start (`starting`), every restart asked for goes too: the
// daemon's workers are all fresh.
void forget_removed_printers(bool starting) {
    if (control_dir.empty()) return;
    DIR* d = opendir(control_dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
        const std::string file = e->d_name;
        const bool control = (file.size() > 9 && file.compare(file.size() - 9, 9, ".disabled") == 0) ||
                             (file.size() > 8 && file.compare(file.size() - 8, 8, ".restart") == 0);
        const bool restart = file.size() > 8 && file.compare(file.size() - 8, 8, ".restart") == 0;
        if (control && (!control_file_of_entry(file) || (starting && restart))) {
            (void)unlinkat(dirfd(d), e->d_name, 0);
        }
    }
    closedir(d);
}

// SIGUSR2: restarts asked for are carried out (the worker stops as on
// SIGTERM and is started anew), and every worker looks whether it is
// disabled now.
void take_control() {
    if (control_dir.empty()) return;
    for (int i = 0; i < conf.num_printers; ++i) {
        const std::string path = restart_path(control_dir, conf.printers[i].printer_name);
        if (unlink(path.c_str()) != 0) continue;
        const pid_t pid = slots[static_cast<std::size_t>(i)].pid;
        if (pid > 0) (void)kill(pid, SIGTERM);
        log_printf("AVISO: impressora reiniciada [%s]", conf.printers[i].printer_name);
    }
    for (const worker_slot& s : slots) {
        if (s.pid > 0) (void)kill(s.pid, SIGUSR2);
    }
}

// The entries the supervisor serves, for dralixctl status.
void publish_served() {
    const std::string dir = runtime_dir();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    if (check_runtime_dir(dir).empty()) (void)save_served(dir, conf, cwd);
}

// Removes the device marks and endpoint locks of the runtime folder that no
// entry served now (nor a worker still stopping) uses, at the start and
// after each reload, so that they do not pile up as devices come and go. A
// device that cannot be found now leaves every mark in place: its mark
// cannot be told from the others.
void tidy_runtime_folder() {
    const std::string dir = runtime_dir();
    if (!check_runtime_dir(dir).empty()) return;
    std::set<std::string> used;
    const auto use = [&used](const printer_conf& e) {
        if (endpoint_kind_of(e.tty_path) != endpoint_kind::device) {
            used.insert(std::string(LINK_LOCK_PREFIX) + escaped_file_name(e.tty_path) + LINK_LOCK_SUFFIX);
        }
        const std::string mark = line_mark_file(e.tty_path);
        used.insert(mark);
        return !mark.empty();
    };
    bool every_mark_known = true;
    for (int i = 0; i < conf.num_printers; ++i) every_mark_known = use(conf.printers[i]) && every_mark_known;
    for (const retiring_worker& r : retiring) {
        if (r.pid > 0) every_mark_known = use(r.entry) && every_mark_known;
    }
    DIR* folder = opendir(dir.c_str());
    if (folder == nullptr) return;
    const auto named = [](const std::string& n, const char* prefix, const char* suffix) {
        const std::string p(prefix), s(suffix);
        return n.size() > p.size() + s.size() && n.compare(0, p.size(), p) == 0 &&
               n.compare(n.size() - s.size(), s.size(), s) == 0;
    };
    while (const dirent* e = readdir(folder)) {
        const std::string name = e->d_name;
        const bool mark = named(name, LINE_MARK_PREFIX, LINE_MARK_SUFFIX);
        const bool lock = named(name, LINK_LOCK_PREFIX, LINK_LOCK_SUFFIX);
        if ((mark && every_mark_known) || lock) {
            if (used.count(name) == 0) (void)unlinkat(dirfd(folder), name.c_str(), 0);
        }
    }
    closedir(folder);
}

// Re-reads the file: entries that stayed the same (wherever their line now
// stands) keep their workers; the others are stopped and started anew. A
// rejected file changes nothing.
void reload() {
    static conf_table fresh;
    std::string why;
    if (!read_conf(&fresh, &why)) {
        log_printf("ERRO: Configuracao nao recarregada, impressoras em uso mantidas [%s]", CONF_FILE_NAME);
        publish_config(false, why);
        return;
    }
    if (fresh.num_printers == 0) {
        log_printf("ERRO: Nenhuma impressora configurada [%s]", CONF_FILE_NAME);
        log_printf("ERRO: Configuracao nao recarregada, impressoras em uso mantidas [%s]", CONF_FILE_NAME);
        publish_config(false, std::string("Nenhuma impressora configurada [") + CONF_FILE_NAME + "]");
        return;
    }
    warn_conf_writers();
    mark_shared_endpoints(&fresh);
    std::array<worker_slot, CONF_MAX_PRINTERS> fresh_slots{};
    std::array<bool, CONF_MAX_PRINTERS> kept{};
    for (int j = 0; j < fresh.num_printers; ++j) {
        for (int i = 0; i < conf.num_printers; ++i) {
            if (kept[static_cast<std::size_t>(i)] || !same_entry(conf.printers[i], fresh.printers[j])) continue;
            fresh_slots[static_cast<std::size_t>(j)] = slots[static_cast<std::size_t>(i)];
            kept[static_cast<std::size_t>(i)] = true;
            break;
        }
    }
    int ended = 0;
    for (int i = 0; i < conf.num_printers; ++i) {
        if (kept[static_cast<std::size_t>(i)]) continue;
        retire(slots[static_cast<std::size_t>(i)], conf.printers[i], key_in_table(fresh, conf.printers[i].queue_key));
        ++ended;
    }
    const int kept_count = conf.num_printers - ended;
    conf = fresh;
    slots = fresh_slots;
    forget_removed_printers(false);
    publish_served();
    tidy_runtime_folder();
    publish_config(true, "");
    // Last: whoever reads the line finds the reload carried out.
    log_printf("AVISO: Configuracao recarregada [%d mantidas, %d iniciadas, %d encerradas]", kept_count,
               conf.num_printers - kept_count, ended);
}

[[noreturn]] void supervise() {
    // The signals stay blocked and are taken with sigtimedwait, so that the
    // supervisor sleeps until a worker ends, a delayed start is due or it
    // is told to stop or reload. SIGCHLD needs a handler to be kept pending.
    std::signal(SIGCHLD, on_sigchld);
    const sigset_t set = supervisor_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);

    for (int i = 0; i < conf.num_printers; ++i) start_worker(i);

    bool stopping = false;
    for (;;) {
        reap_workers();
        if (stopping && !any_worker_left()) {
            for (int i = 0; i < conf.num_printers; ++i) close_held_queue(conf.printers[i].queue_key);
            log_line("AVISO: dralixd encerrado");
            std::exit(0);
        }
        const long long due = stopping ? -1 : start_due_workers();
        notify_tick(conf);
        const long long next = notify_wait(due);
        int sig = 0;
        if (next < 0) {
            sig = sigwaitinfo(&set, nullptr);
        } else {
            const timespec ts{static_cast<time_t>(next / 1'000'000'000LL), static_cast<long>(next % 1'000'000'000LL)};
            sig = sigtimedwait(&set, nullptr, &ts);
        }
        if ((sig == SIGTERM || sig == SIGINT) && !stopping) {
            // No client may put a request on a queue from now on; each
            // worker finishes its exchange, answers what still waits in its
            // queue with 1008 and ends; the queues stay, closed.
            stopping = true;
            notify_stopping();
            for (int i = 0; i < conf.num_printers; ++i) (void)close_queue(conf.printers[i].queue_key);
            for (const worker_slot& s : slots) {
                if (s.pid > 0) (void)kill(s.pid, SIGTERM);
            }
        } else if (sig == SIGHUP && !stopping) {
            notify_reloading();
            reload();
            notify_reloaded();
        } else if (sig == SIGUSR2 && !stopping) {
            take_control();
        }
    }
}

// The supervisor's process id in the runtime folder, for dralixctl. A
// folder that is not the daemon's own is refused with one line; the
// daemon then serves on without state files.
void publish_supervisor() {
    const std::string dir = runtime_dir();
    const std::string why = check_runtime_dir(dir);
    if (!why.empty()) {
        log_printf("ERRO: Pasta de execucao recusada [%s: %s]", dir.c_str(), why.c_str());
        return;
    }
    const std::string path = dir + "/" + SUPERVISOR_PID_NAME;
    if (!replace_file(path, std::to_string(static_cast<long>(getpid())) + "\n")) {
        log_printf("ERRO: Falha gravacao arquivo de estado [%s: %s]", path.c_str(), std::strerror(errno));
        return;  // one line for the folder: the next file would fail alike
    }
    // Where dralixctl leaves its requests.
    const std::string note = dir + "/" + STATE_DIR_NOTE_NAME;
    if (!control_dir.empty() && !replace_file(note, control_dir + "\n")) {
        log_printf("ERRO: Falha gravacao arquivo de estado [%s: %s]", note.c_str(), std::strerror(errno));
    }
}


constexpr const char* USAGE =
    "uso: dralixd [--help | --version]\n"
    "Serve as impressoras de cheque de arq_conf.dat, lido da pasta de trabalho;\n"
    "roda em primeiro plano. SIGTERM ou SIGINT para, SIGHUP rele o arquivo,\n"
    "SIGUSR2 le os pedidos de dralixctl disable, enable e restart.\n"
    "Como servico: systemctl start dralixd (usuario dralixd, pasta /etc/dralixd).\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("dralixd " DRALIXD_VERSION "\n", stdout);
        return 0;
    }
    if (argc > 1) {
        log_printf("ERRO: argumento desconhecido [%s]", argv[1]);
        std::fputs(USAGE, stderr);
        return 2;
    }
    if (geteuid() == 0) {
        // Queues and state files made as root are refused by the service
        // later, and a root daemon may open any device.
        log_printf("AVISO: dralixd executado como root; o servico roda como o usuario dralixd "
                   "(sudo -u dralixd dralixd, ou systemctl start dralixd)");
    }
    init_proc_title(argc, argv);
    if (!lock_configuration()) return 1;
    if (!read_conf(&conf)) return 1;
    if (conf.num_printers == 0) {
        log_printf("ERRO: Nenhuma impressora configurada [%s]", CONF_FILE_NAME);
        return 1;
    }
    warn_conf_writers();
    publish_served();
    mark_shared_endpoints(&conf);
    find_control_dir();
    forget_removed_printers(true);
    publish_supervisor();
    tidy_runtime_folder();
    publish_config(true, "");
    share_worker_states();
    answer_stale_requests();
    log_printf("AVISO: dralixd iniciado [%d impressoras]", conf.num_printers);
    notify_begin();
    supervise();
}
