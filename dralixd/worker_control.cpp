// A printer's control through the state folder (worker_control.h).
#include "worker_control.h"

#include "log.h"
#include "state.h"
#include "stxetx.h"
#include "worker_line.h"
#include "worker_state.h"

#include <csignal>

namespace {

// The daemon's state folder, "" when it has none of its own.
std::string control_folder;

// Set by SIGUSR2 from the supervisor: the state folder may say something
// new about this printer (disabled or enabled).
volatile std::sig_atomic_t control_due = 0;

// Whether the state folder says the printer is disabled, and since when
// and why.
bool disable_asked(const printer_conf& entry, long long& since, std::string& reason) {
    if (control_folder.empty()) return false;
    return load_disabled(disabled_path(control_folder, entry.printer_name), since, reason);
}

// Takes the printer out of service: the port closed, the state and the
// log told.
void disable(worker_run& run, long long since, const std::string& reason) {
    stop_stxetx();
    run.disabled = true;
    // The log line first: whoever sees the state has the line too.
    if (reason.empty()) {
        log_printf("AVISO: impressora desativada [%s]", run.entry.printer_name);
    } else {
        log_printf("AVISO: impressora desativada [%s: %s]", run.entry.printer_name, reason.c_str());
    }
    printer_state& st = worker_state();
    st.phase = printer_phase::disabled;
    st.disabled_since = since;
    st.disabled_reason = reason;
    st.failing_since = 0;
    st.failures = 0;
    st.unreported = 0;
    publish_worker_state();
}

}  // namespace

void set_control_folder(const std::string& dir) { control_folder = dir; }

void on_control(int) { control_due = 1; }

bool control_asked() {
    if (control_due == 0) return false;
    control_due = 0;
    return true;
}

control_change start_control(worker_run& run) {
    long long since = 0;
    std::string reason;
    if (disable_asked(run.entry, since, reason)) {
        disable(run, since, reason);
        return control_change::disabled;
    }
    return start_port(run, false) ? control_change::none : control_change::port_failed;
}

control_change apply_control(worker_run& run) {
    long long since = 0;
    std::string reason;
    const bool asked = disable_asked(run.entry, since, reason);
    if (asked && !run.disabled) {
        disable(run, since, reason);
        return control_change::disabled;
    }
    if (!asked && run.disabled) {
        run.disabled = false;
        printer_state& st = worker_state();
        st.disabled_since = 0;
        st.disabled_reason.clear();
        log_printf("AVISO: impressora reativada [%s]", run.entry.printer_name);
        if (!start_port(run, true)) return control_change::port_failed;
    }
    return control_change::none;
}
