// Repeated failure lines counted in the printer's state file.
#include "quiet_log.h"

#include "state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr long DEFAULT_INTERVAL_S = 60;

struct worker_log {
    bool bound = false;       // a worker's log: repeats are counted (in memory)
    bool publishing = false;  // its state goes to the runtime folder
    long long write_failed_at = 0;  // monotonic ms of the last "write failed" line (0: never)
    std::string path;
    std::string name;
    printer_state st;
    std::string detail;  // the port's own line, held for the next failure
};
worker_log self;

// The workers' logs in memory shared by the supervisor with every worker
// it starts, by printer name: a worker's successor takes up the counts
// from there, so that the once-an-interval rule holds whatever the disk
// does (a full or refused runtime folder). The state file is only read
// when memory holds nothing for the name (the first worker of a daemon).
struct shared_log {
    int used;  // claimed atomically by the first worker of the name
    char name[32];
    long pid;
    int phase;
    long long failing_since, failures, unreported, printed_at, served_at;
    int served_letter, served_result;
    long long served_count, client_gone_at, reply_dropped_at, write_failed_at;
    char last_error[1024];
};
constexpr int SHARED_LOGS = 2 * CONF_MAX_PRINTERS;  // room for reloads that rename
shared_log* shared = nullptr;
shared_log* mine = nullptr;

shared_log* find_shared(const char* name) {
    if (shared == nullptr) return nullptr;
    for (int i = 0; i < SHARED_LOGS; ++i) {
        shared_log& s = shared[i];
        if (__atomic_load_n(&s.used, __ATOMIC_ACQUIRE) == 2 && std::strcmp(s.name, name) == 0) return &s;
    }
    for (int i = 0; i < SHARED_LOGS; ++i) {
        shared_log& s = shared[i];
        int free_mark = 0;
        if (__atomic_compare_exchange_n(&s.used, &free_mark, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            std::snprintf(s.name, sizeof s.name, "%s", name);
            s.pid = -1;  // nothing kept yet
            __atomic_store_n(&s.used, 2, __ATOMIC_RELEASE);
            return &s;
        }
    }
    return nullptr;
}

void to_shared(const printer_state& st, long long write_failed_at) {
    if (mine == nullptr) return;
    mine->pid = st.pid;
    mine->phase = static_cast<int>(st.phase);
    mine->failing_since = st.failing_since;
    mine->failures = st.failures;
    mine->unreported = st.unreported;
    mine->printed_at = st.printed_at;
    mine->served_at = st.served_at;
    mine->served_letter = st.served_letter;
    mine->served_result = st.served_result;
    mine->served_count = st.served_count;
    mine->client_gone_at = st.client_gone_at;
    mine->reply_dropped_at = st.reply_dropped_at;
    mine->write_failed_at = write_failed_at;
    std::snprintf(mine->last_error, sizeof mine->last_error, "%s", st.last_error.c_str());
}

bool from_shared(printer_state& st, long long& write_failed_at) {
    if (mine == nullptr || mine->pid == -1) return false;
    st.pid = mine->pid;
    st.phase = static_cast<printer_phase>(mine->phase);
    st.failing_since = mine->failing_since;
    st.failures = mine->failures;
    st.unreported = mine->unreported;
    st.printed_at = mine->printed_at;
    st.served_at = mine->served_at;
    st.served_letter = mine->served_letter;
    st.served_result = mine->served_result;
    st.served_count = mine->served_count;
    st.client_gone_at = mine->client_gone_at;
    st.reply_dropped_at = mine->reply_dropped_at;
    write_failed_at = mine->write_failed_at;
    st.last_error = mine->last_error;
    return true;
}

long long wall_now() { return static_cast<long long>(std::time(nullptr)); }

// Milliseconds on a clock shared by all processes and never set back.
long long mono_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Writes the state file; a write that fails prints one line at most once
// an interval. The counts stay in memory whatever the disk does.
void publish() {
    to_shared(self.st, self.write_failed_at);
    if (!self.publishing || save_state(self.path, self.st)) return;
    const int err = errno;
    const long long now = mono_now_ms();
    if (self.write_failed_at != 0 && now - self.write_failed_at < quiet_interval() * 1000LL) return;
    self.write_failed_at = now != 0 ? now : 1;
    to_shared(self.st, self.write_failed_at);
    std::fprintf(stderr, "ERRO: Falha gravacao arquivo de estado [%s: %s]\n", self.path.c_str(), std::strerror(err));
}

}  // namespace

void share_worker_logs() {
    void* p = mmap(nullptr, sizeof(shared_log) * SHARED_LOGS, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    shared = p == MAP_FAILED ? nullptr : static_cast<shared_log*>(p);  // zero-filled: every slot free
}

long quiet_interval() {
    const char* env = std::getenv("DRALIXD_QUIET_INTERVAL");
    if (env == nullptr || *env == '\0') return DEFAULT_INTERVAL_S;
    const long v = std::strtol(env, nullptr, 10);
    return v >= 1 ? v : DEFAULT_INTERVAL_S;
}

void begin_worker_state(const printer_conf& entry) {
    const std::string dir = runtime_dir();
    self.bound = true;
    // A runtime folder that is not the daemon's own (the supervisor said
    // so) gets no state files: nothing is read from or written into it.
    self.publishing = check_runtime_dir(dir).empty();
    self.path = state_path(dir, entry.printer_name);
    self.name = entry.printer_name;
    self.st = printer_state{};
    mine = find_shared(entry.printer_name);
    if (!from_shared(self.st, self.write_failed_at) && self.publishing) (void)load_state(self.path, self.st);
    self.st.pid = static_cast<long>(getpid());
    if (self.st.phase == printer_phase::serving) self.st.phase = printer_phase::starting;
    publish();
}

void hold_failure_detail(const char* line) {
    if (!self.bound) {
        std::fprintf(stderr, "%s\n", line);
        return;
    }
    if (!self.detail.empty()) std::fprintf(stderr, "%s\n", self.detail.c_str());
    self.detail = line;
}

void report_failure(const char* line) {
    printer_state& st = self.st;
    const long long now = mono_now_ms();
    if (!self.bound) {
        std::fprintf(stderr, "%s\n", line);
        return;
    }
    // The failure as a whole: the port's line (if any) and the worker's.
    const std::string detail = std::move(self.detail);
    self.detail.clear();
    const std::string what = detail.empty() ? std::string(line) : detail + " / " + line;
    if (st.phase != printer_phase::failing) {
        st.phase = printer_phase::failing;
        st.failing_since = wall_now();
        st.failures = 0;
        st.last_error.clear();
    }
    ++st.failures;
    if (st.last_error != what) {
        if (!detail.empty()) std::fprintf(stderr, "%s\n", detail.c_str());
        std::fprintf(stderr, "%s\n", line);
        st.last_error = what;
        st.unreported = 0;
        st.printed_at = now;
    } else {
        ++st.unreported;
        if (now - st.printed_at >= quiet_interval() * 1000LL) {
            std::fprintf(stderr, "%s [repetido %lld vezes]\n", line, st.unreported);
            st.unreported = 0;
            st.printed_at = now;
        }
    }
    publish();
}

bool notice_due(notice_kind kind) {
    constexpr long long NOTICE_INTERVAL_MS = 60'000;
    // Refusals of hostile records happen only in memory: a flood of them
    // costs no disk writes.
    static long long refused_at[4] = {};
    const bool kept_on_disk = kind == notice_kind::client_gone || kind == notice_kind::reply_dropped;
    long long& last = kind == notice_kind::client_gone     ? self.st.client_gone_at
                      : kind == notice_kind::reply_dropped ? self.st.reply_dropped_at
                                                           : refused_at[static_cast<int>(kind) - 2];
    const long long interval = kept_on_disk ? NOTICE_INTERVAL_MS : quiet_interval() * 1000LL;
    const long long now = mono_now_ms();
    if (last != 0 && now - last < interval) return false;
    last = now != 0 ? now : 1;  // 0 marks "never"
    if (kept_on_disk) publish();
    return true;
}

void report_serving() {
    printer_state& st = self.st;
    if (st.phase == printer_phase::failing) {
        std::fprintf(stderr, "AVISO: comunicacoes restabelecidas [%s: %lld falhas]\n", self.name.c_str(),
                     st.failures);
    }
    st.phase = printer_phase::serving;
    st.failures = 0;
    st.unreported = 0;
    st.failing_since = 0;
    publish();
}

void report_served(int letter, int result) {
    printer_state& st = self.st;
    st.served_at = wall_now();
    st.served_letter = letter;
    st.served_result = result;
    ++st.served_count;
    publish();
}
