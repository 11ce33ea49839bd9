// The worker's published state: one state file per printer, replaced whole
// on every change, and a copy in memory shared by the supervisor with its
// workers.
#include "worker_state.h"

#include "log.h"
#include "mono_clock.h"
#include "quiet_log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct bound_state {
    bool bound = false;
    bool publishing = false;        // the runtime folder is the daemon's own
    long long write_failed_at = 0;  // monotonic ms of the last "write failed" line (0: never)
    std::string path;
    std::string name;
    int queue_key = 0;
    bool begun = false;  // the first publish, of what was taken over, is done
    printer_state st;
};
bound_state self;

// A served request is published at most this often.
constexpr long long SERVED_GAP_MS = 250;

long long published_at = 0;  // monotonic ms of the last publish (0: never)
bool served_held = false;    // a served request not yet published

// The members of printer_state kept in shared memory as they are: the one
// list the slot, to_shared and from_shared are built from. The last error
// (a string there, bytes here) and the time of the last "write failed" line
// (the binding's, not the state's) are copied by hand.
#define SHARED_STATE_FIELDS(X) \
    X(pid)                     \
    X(phase)                   \
    X(failing_since)           \
    X(failures)                \
    X(unreported)              \
    X(printed_at)              \
    X(served_at)               \
    X(served_letter)           \
    X(served_result)           \
    X(served_count)            \
    X(client_gone_at)          \
    X(reply_dropped_at)        \
    X(disabled_since)          \
    X(counters)

// The workers' states in memory the supervisor shares with every worker it
// starts, by printer name: a worker's successor takes up the counts from
// there, so that the once-an-interval rules hold whatever the disk does (a
// full or refused runtime folder). The state file is read only when memory
// holds nothing for the name (the first worker of a daemon). One worker of
// a name runs at a time (a changed entry's new worker starts once the old
// one has ended), so a slot has one writer.
struct shared_state {
    int used;  // 0 free, 1 being claimed, 2 named
    char name[32];
#define SHARED_STATE_MEMBER(member) decltype(printer_state::member) member;
    SHARED_STATE_FIELDS(SHARED_STATE_MEMBER)
#undef SHARED_STATE_MEMBER
    long long write_failed_at;
    printer_conf counted_entry;  // the entry the counters are of
    char last_error[1024];
    char disabled_reason[DISABLED_REASON_MAX + 1];
    int settled;  // 1 once a worker of the name has opened its port or failed
};  // pid -1: the slot keeps nothing yet
constexpr int SHARED_STATES = 2 * CONF_MAX_PRINTERS;  // room for reloads that rename
shared_state* shared = nullptr;
shared_state* mine = nullptr;

shared_state* find_shared(const char* name) {
    if (shared == nullptr) return nullptr;
    for (int i = 0; i < SHARED_STATES; ++i) {
        shared_state& s = shared[i];
        if (__atomic_load_n(&s.used, __ATOMIC_ACQUIRE) == 2 && std::strcmp(s.name, name) == 0) return &s;
    }
    for (int i = 0; i < SHARED_STATES; ++i) {
        shared_state& s = shared[i];
        int free_mark = 0;
        if (__atomic_compare_exchange_n(&s.used, &free_mark, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            std::snprintf(s.name, sizeof s.name, "%s", name);
            s.pid = -1;
            __atomic_store_n(&s.used, 2, __ATOMIC_RELEASE);
            return &s;
        }
    }
    return nullptr;
}

void to_shared() {
    if (mine == nullptr) return;
    const printer_state& st = self.st;
#define TO_SHARED(member) mine->member = st.member;
    SHARED_STATE_FIELDS(TO_SHARED)
#undef TO_SHARED
    mine->write_failed_at = self.write_failed_at;
    std::snprintf(mine->last_error, sizeof mine->last_error, "%s", st.last_error.c_str());
    std::snprintf(mine->disabled_reason, sizeof mine->disabled_reason, "%s", st.disabled_reason.c_str());
    if (self.begun && st.phase != printer_phase::starting) __atomic_store_n(&mine->settled, 1, __ATOMIC_RELEASE);
}

// Whether this worker took over from an earlier one of the same entry.
bool successor = false;

bool from_shared() {
    if (mine == nullptr || mine->pid == -1) return false;
    printer_state& st = self.st;
#define FROM_SHARED(member) st.member = mine->member;
    SHARED_STATE_FIELDS(FROM_SHARED)
#undef FROM_SHARED
    self.write_failed_at = mine->write_failed_at;
    st.last_error = mine->last_error;
    st.disabled_reason = mine->disabled_reason;
    return true;
}

#undef SHARED_STATE_FIELDS

}  // namespace

void share_worker_states() {
    void* p = mmap(nullptr, sizeof(shared_state) * SHARED_STATES, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    shared = p == MAP_FAILED ? nullptr : static_cast<shared_state*>(p);  // zero-filled: every slot free
}

void begin_worker_state(const printer_conf& entry, const std::string& rundir) {
    self.bound = true;
    self.publishing = !rundir.empty();
    self.path = state_path(rundir, entry.printer_name);
    self.name = entry.printer_name;
    self.queue_key = entry.queue_key;
    self.begun = false;
    self.st = printer_state{};
    mine = find_shared(entry.printer_name);
    const bool taken_over = from_shared();
    if (!taken_over && self.publishing) (void)load_state(self.path, self.st);
    // The counters are the daemon's, of one entry: a new daemon, or a
    // changed entry under the same name, starts them afresh.
    successor = taken_over && same_entry(mine->counted_entry, entry);
    if (!successor) self.st.counters = printer_counters{};
    if (mine != nullptr) mine->counted_entry = entry;
    self.st.pid = static_cast<long>(getpid());
    self.st.exchange_since = 0;  // an exchange of a worker that was cut short is over
    // Serving and disabled are this worker's to find anew.
    if (self.st.phase == printer_phase::serving || self.st.phase == printer_phase::disabled) {
        self.st.phase = printer_phase::starting;
    }
    self.st.disabled_since = 0;
    self.st.disabled_reason.clear();
    publish_worker_state();
    self.begun = true;
}

bool worker_state_bound() { return self.bound; }

printer_state& worker_state() { return self.st; }

const char* worker_printer_name() { return self.name.c_str(); }

log_fields worker_log_fields(log_kind kind) {
    log_fields fields(kind);
    fields.printer = self.name.c_str();
    fields.queue_key = self.queue_key;
    return fields;
}

// Writes the state out; a write that fails prints one line at most once an
// interval. The state stays in memory whatever the disk does.
void publish_worker_state() {
    if (!self.bound) return;
    to_shared();
    published_at = monotonic_ms();
    served_held = false;
    if (!self.publishing || save_state(self.path, self.st)) return;
    const int err = errno;
    const long long now = published_at;
    if (self.write_failed_at != 0 && now - self.write_failed_at < quiet_interval() * 1000LL) return;
    self.write_failed_at = now != 0 ? now : 1;
    to_shared();
    log_printf(worker_log_fields(log_kind::state_write_failed), "ERRO: Falha gravacao arquivo de estado [%s: %s]",
               self.path.c_str(), std::strerror(err));
}

void report_exchange_start() {
    self.st.exchange_since = static_cast<long long>(std::time(nullptr));
    if (published_at != 0 && monotonic_ms() - published_at < SERVED_GAP_MS) {
        served_held = true;
    } else {
        publish_worker_state();
    }
}

namespace {

// Publishes now, or holds the report when the state was published less
// than SERVED_GAP_MS ago.
void publish_soon() {
    if (published_at != 0 && monotonic_ms() - published_at < SERVED_GAP_MS) {
        served_held = true;
    } else {
        publish_worker_state();
    }
}

}  // namespace

void count_exchange(long long us) {
    printer_counters& c = self.st.counters;
    int bucket = 0;
    while (bucket < EXCHANGE_BUCKETS && us > EXCHANGE_BUCKET_US[bucket]) ++bucket;
    ++c.exchange_buckets[bucket];
    c.exchange_us += us;
}

// A flood of hostile records writes no state file: the count goes out with
// the next publish, or by itself once the file has not been written for a
// quiet interval.
void count_refused() {
    ++self.st.counters.requests[static_cast<int>(request_outcome::refused)];
    if (published_at != 0 && monotonic_ms() - published_at < quiet_interval() * 1000LL) {
        to_shared();
    } else {
        publish_worker_state();
    }
}

void count_answered(int result) {
    ++self.st.counters.requests[static_cast<int>(outcome_of(result, false))];
}

// Published by the failure's own report, or by the ending worker.
void count_port_failure() {
    ++self.st.counters.port_failures;
    served_held = true;
}

void count_port_opened(bool device_server) {
    if (!successor) return;
    ++(device_server ? self.st.counters.reconnects : self.st.counters.port_reopens);
}

void report_served(int letter, int result, bool exchanged) {
    printer_state& st = self.st;
    st.exchange_since = 0;
    ++st.counters.requests[static_cast<int>(outcome_of(result, exchanged))];
    st.served_at = static_cast<long long>(std::time(nullptr));
    st.served_letter = letter;
    st.served_result = result;
    ++st.served_count;
    publish_soon();
}

long long held_report_due_ms() {
    if (!served_held) return -1;
    const long long left = published_at + SERVED_GAP_MS - monotonic_ms();
    return left > 0 ? left : 0;
}

void publish_held_report() {
    if (served_held) publish_worker_state();
}

workers_seen look_at_workers(const conf_table& conf) {
    workers_seen seen;
    if (shared == nullptr) return seen;
    for (int i = 0; i < conf.num_printers; ++i) {
        for (int j = 0; j < SHARED_STATES; ++j) {
            const shared_state& s = shared[j];
            if (__atomic_load_n(&s.used, __ATOMIC_ACQUIRE) != 2 ||
                std::strcmp(s.name, conf.printers[i].printer_name) != 0) {
                continue;
            }
            if (__atomic_load_n(&s.settled, __ATOMIC_ACQUIRE) == 1) {
                ++seen.settled;
                printer_phase phase{};
                __atomic_load(&s.phase, &phase, __ATOMIC_RELAXED);
                if (phase == printer_phase::serving) ++seen.serving;
                if (phase == printer_phase::failing) ++seen.failing;
            }
            break;
        }
    }
    return seen;
}
