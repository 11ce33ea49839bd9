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
    if (self.bound) (void)save_state(self.path, self.st);
}

void report_served(int letter, int result) {
    printer_state& st = self.st;
    st.served_at = static_cast<long long>(std::time(nullptr));
    st.served_letter = letter;
    st.served_result = result;
    ++st.served_count;
    publish_worker_state();
}
