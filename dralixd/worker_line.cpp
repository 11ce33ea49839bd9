// A worker's hold on its printer's line (worker_line.h).
#include "worker_line.h"

#include "endpoint.h"
#include "ipc.h"
#include "line_mark.h"
#include "quiet_log.h"
#include "stxetx.h"
#include "worker_state.h"

#include <cstdio>

namespace {

// A line whose last exchange never ended (its worker was killed) is let
// fall quiet before the next exchange on it, discarding what comes: the
// printer's late answer to that exchange is on the way, and the next
// exchange would take its ACK and reply frame for its own. Most commands
// are answered within a second; a babbling line is given up on after the
// limit.
constexpr int START_QUIET_MS = 1000;
constexpr int START_QUIET_LIMIT_MS = 5000;

int dtroff_of(const printer_conf& entry) { return static_cast<int>(entry.options & CONF_OPT_DTROFF); }

// The worker's line of a port that failed; none when a stop cut the wait
// for the line.
bool port_failed(const worker_run& run, int where) {
    if (run.stop != 0) return false;
    count_port_failure();
    char line[64];
    std::snprintf(line, sizeof line, "ERRO: comunicacoes [%d:%s]", where, run.entry.printer_name);
    report_failure(line);
    return false;
}

}  // namespace

bool port_per_request(const printer_conf& entry) {
    return (entry.options & (CONF_OPT_DTROFF | CONF_OPT_SHARED_ENDPOINT)) != 0;
}

bool open_port(const worker_run& run, int where) {
    if (inic_stxetx(run.entry.tty_path, run.entry.speed, dtroff_of(run.entry))) return true;
    return port_failed(run, where);
}

bool take_line(const worker_run& run) {
    if (port_per_request(run.entry) || stxetx_port_dead() != 0) return open_port(run, 2);
    if (stxetx_take(run.entry.speed, dtroff_of(run.entry))) return true;
    return port_failed(run, 2);
}

void give_up_line(const worker_run& run) {
    if (port_per_request(run.entry)) {
        stop_stxetx();
    } else {
        stxetx_release();
    }
}

void settle_line() {
    if (!line_unsettled()) return;
    stxetx_drain(START_QUIET_MS, START_QUIET_LIMIT_MS);
    line_mark_settled();
}

bool start_port(const worker_run& run, bool after_others) {
    if (!open_port(run, 1)) {
        // A port that opens gets its queue from the wait for requests.
        if (run.stop == 0) make_queue(run.entry.queue_key);
        return false;
    }
    count_port_opened(endpoint_kind_of(run.entry.tty_path) != endpoint_kind::device);
    report_serving();
    // Under the port's lock, which inic_stxetx took: other entries naming
    // the same device take their turns between this worker's exchanges.
    // No mark in a runtime folder that is not the daemon's own: the line
    // then counts as unsettled until this worker has settled it.
    if (!run.rundir.empty()) line_mark_open(run.entry.tty_path, run.rundir.c_str());
    if (after_others) {
        stxetx_drain(START_QUIET_MS, START_QUIET_LIMIT_MS);
        line_mark_settled();
    } else {
        settle_line();
    }
    give_up_line(run);
    return true;
}
