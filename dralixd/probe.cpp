// The printer's health probe while idle (probe.h).
#include "probe.h"

#include "dralix_msg.h"
#include "line_mark.h"
#include "mono_clock.h"
#include "quiet_log.h"
#include "stxetx.h"
#include "worker.h"
#include "worker_line.h"
#include "worker_wakeups.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The status request B with payload[1] 0 (five bytes, the reply only a
// status, within a second): a read of the printer's status that changes
// nothing at the printer.
constexpr std::array<unsigned char, 5> PROBE_REQUEST{'B', '0', '0', '0', '0'};

// DRALIXD_PROBE_INTERVAL: the probe interval in seconds of the entries
// whose line names none (1 to 65535; anything else: off).
long default_probe_s() {
    const char* env = std::getenv("DRALIXD_PROBE_INTERVAL");
    if (env == nullptr || *env < '0' || *env > '9') return 0;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    return *end == '\0' && v >= 1 && v <= CONF_PROBE_MAX_S ? v : 0;
}

}  // namespace

long long probe_interval_ms(const printer_conf& entry) {
    const long own = conf_probe_s(entry);
    return (own >= 0 ? own : default_probe_s()) * 1000LL;
}

bool probe_allowed(const worker_run& run) { return !run.disabled; }

bool probe_due(const worker_run& run, long long now) {
    if (run.probe_ms > 0 && probe_allowed(run)) {
        if (now - run.last_exchange_ms >= run.probe_ms) return true;
        set_probe_due(run.last_exchange_ms + run.probe_ms);
    } else {
        set_probe_due(0);
    }
    return false;
}

void probe_note_answer(worker_run& run, int result) {
    if (run.probe_trouble && result == 0) {
        run.probe_trouble = false;
        report_serving();
    }
}

bool run_probe(worker_run& run) {
    const bool port_open = take_line(run);
    if (port_open) {
        printer_msg probe{};
        std::memcpy(probe.payload, PROBE_REQUEST.data(), PROBE_REQUEST.size());
        probe.payload_len = static_cast<int>(PROBE_REQUEST.size());
        settle_line();
        line_mark_busy();
        serve_request(&probe);
        line_mark_settled();
        give_up_line(run);
        const int result = probe.result_code;
        if (result == 0) {
            probe_note_answer(run, result);
        } else {
            char line[80];
            const bool silent = result == DRALIX_NO_REPLY || result == DRALIX_NOT_DELIVERED;
            std::snprintf(line, sizeof line, silent ? "ERRO: Impressora nao responde [%s: %d]"
                                                    : "ERRO: Impressora em falha [%s: %d]",
                          run.entry.printer_name, result);
            run.probe_trouble = true;
            report_failure(line);
        }
    }
    run.last_exchange_ms = monotonic_ms();
    return port_open && !stxetx_port_lost();
}
