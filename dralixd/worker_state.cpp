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
    X(reply_dropped_at)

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
    char last_error[1024];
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
}

bool from_shared() {
    if (mine == nullptr || mine->pid == -1) return false;
    printer_state& st = self.st;
#define FROM_SHARED(member) st.member = mine->member;
    SHARED_STATE_FIELDS(FROM_SHARED)
#undef FROM_SHARED
    self.write_failed_at = mine->write_failed_at;
    st.last_error = mine->last_error;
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
    self.st = printer_state{};
    mine = find_shared(entry.printer_name);
    if (!from_shared() && self.publishing) (void)load_state(self.path, self.st);
    self.st.pid = static_cast<long>(getpid());
    self.st.exchange_since = 0;  // an exchange of a worker that was cut short is over
    if (self.st.phase == printer_phase::serving) self.st.phase = printer_phase::starting;
    publish_worker_state();
}

bool worker_state_bound() { return self.bound; }

printer_state& worker_state() { return self.st; }

const char* worker_printer_name() { return self.name.c_str(); }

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
    log_printf("ERRO: Falha gravacao arquivo de estado [%s: %s]", self.path.c_str(), std::strerror(err));
}

void report_exchange_start() {
    self.st.exchange_since = static_cast<long long>(std::time(nullptr));
    if (published_at != 0 && monotonic_ms() - published_at < SERVED_GAP_MS) {
        served_held = true;
    } else {
        publish_worker_state();
    }
}

void report_served(int letter, int result) {
    printer_state& st = self.st;
    st.exchange_since = 0;
    st.served_at = static_cast<long long>(std::time(nullptr));
    st.served_letter = letter;
    st.served_result = result;
    ++st.served_count;
    if (published_at != 0 && monotonic_ms() - published_at < SERVED_GAP_MS) {
        served_held = true;
    } else {
        publish_worker_state();
    }
}

long long held_report_due_ms() {
    if (!served_held) return -1;
    const long long left = published_at + SERVED_GAP_MS - monotonic_ms();
    return left > 0 ? left : 0;
}

void publish_held_report() {
    if (served_held) publish_worker_state();
}
