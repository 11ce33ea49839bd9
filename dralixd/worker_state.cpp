// The worker's published state: one state file per printer, replaced whole
// on every change.
#include "worker_state.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace {

struct bound_state {
    bool bound = false;
    std::string path;
    std::string name;
    printer_state st;
};
bound_state self;

// A served request is published at most this often.
constexpr long long SERVED_GAP_MS = 250;

long long published_at = 0;  // monotonic ms of the last publish (0: never)
bool served_held = false;    // a served request not yet published

long long mono_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

void begin_worker_state(const printer_conf& entry) {
    const std::string dir = runtime_dir();
    (void)ensure_runtime_dir(dir);
    self.bound = true;
    self.path = state_path(dir, entry.printer_name);
    self.name = entry.printer_name;
    self.st = printer_state{};
    (void)load_state(self.path, self.st);
    self.st.pid = static_cast<long>(getpid());
    if (self.st.phase == printer_phase::serving) self.st.phase = printer_phase::starting;
    publish_worker_state();
}

bool worker_state_bound() { return self.bound; }

printer_state& worker_state() { return self.st; }

const char* worker_printer_name() { return self.name.c_str(); }

void publish_worker_state() {
    if (!self.bound) return;
    (void)save_state(self.path, self.st);
    published_at = mono_now_ms();
    served_held = false;
}

void report_served(int letter, int result) {
    printer_state& st = self.st;
    st.served_at = static_cast<long long>(std::time(nullptr));
    st.served_letter = letter;
    st.served_result = result;
    ++st.served_count;
    if (published_at != 0 && mono_now_ms() - published_at < SERVED_GAP_MS) {
        served_held = true;
    } else {
        publish_worker_state();
    }
}

long long held_report_due_ms() {
    if (!served_held) return -1;
    const long long left = published_at + SERVED_GAP_MS - mono_now_ms();
    return left > 0 ? left : 0;
}

void publish_held_report() {
    if (served_held) publish_worker_state();
}
