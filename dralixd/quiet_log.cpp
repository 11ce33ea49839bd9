// Repeated failure lines counted in the printer's state file.
#include "quiet_log.h"

#include "dralix_msg.h"
#include "log.h"
#include "mono_clock.h"
#include "worker_state.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr long DEFAULT_INTERVAL_S = 60;

// The port's own line, held for the next failure.
std::string held_detail;

long long wall_now() { return static_cast<long long>(std::time(nullptr)); }

// Exchanges that ran out of time, not yet in a line, and when the last
// line was printed (monotonic ms; 0: never).
long long timeouts_unreported = 0;
long long timeout_line_at = 0;

}  // namespace

// Read once per process: the worker asks for it on every wait for a request.
long quiet_interval() {
    static const long interval = [] {
        const char* env = std::getenv("DRALIXD_QUIET_INTERVAL");
        if (env == nullptr || *env == '\0') return DEFAULT_INTERVAL_S;
        const long v = std::strtol(env, nullptr, 10);
        return v >= 1 ? v : DEFAULT_INTERVAL_S;
    }();
    return interval;
}

void hold_failure_detail(const char* line) {
    if (!worker_state_bound()) {
        log_line(line);
        return;
    }
    if (!held_detail.empty()) log_line(held_detail.c_str(), worker_log_fields(log_kind::port_detail));
    held_detail = line;
}

void report_failure(const char* line, log_kind kind) {
    printer_state& st = worker_state();
    const long long now = monotonic_ms();
    if (!worker_state_bound()) {
        log_line(line);
        return;
    }
    // The failure as a whole: the port's line (if any) and the worker's.
    const std::string detail = std::move(held_detail);
    held_detail.clear();
    const std::string what = detail.empty() ? std::string(line) : detail + " / " + line;
    if (st.phase != printer_phase::failing) {
        st.phase = printer_phase::failing;
        st.failing_since = wall_now();
        st.failures = 0;
        st.last_error.clear();
    }
    ++st.failures;
    if (st.last_error != what) {
        if (!detail.empty()) log_line(detail.c_str(), worker_log_fields(log_kind::port_detail));
        log_line(line, worker_log_fields(kind));
        st.last_error = what;
        st.unreported = 0;
        st.printed_at = now;
    } else {
        ++st.unreported;
        if (now - st.printed_at >= quiet_interval() * 1000LL) {
            // The line names its cause: the port's line that explains it,
            // when there is one (the worker's own line says only where).
            if (detail.empty()) {
                log_printf(worker_log_fields(kind), "%s [repetido %lld vezes]", line, st.unreported);
            } else {
                const char* cause = detail.c_str();
                if (detail.rfind("ERRO: ", 0) == 0) cause += 6;
                log_printf(worker_log_fields(kind), "%s [repetido %lld vezes] [causa: %s]", line, st.unreported, cause);
            }
            st.unreported = 0;
            st.printed_at = now;
        }
    }
    publish_worker_state();
}

namespace {

// When a refusal of each kind was last printed (monotonic ms; 0: never),
// found by its kind.
struct refusal_time {
    notice_kind kind;
    long long at;
};
std::array<refusal_time, 8> refused_at{};
std::size_t refusal_kinds = 0;

long long& refusal_time_of(notice_kind kind) {
    for (std::size_t i = 0; i < refusal_kinds; ++i) {
        if (refused_at[i].kind == kind) return refused_at[i].at;
    }
    if (refusal_kinds == refused_at.size()) return refused_at.back().at;  // never: fewer kinds than slots
    refused_at[refusal_kinds] = refusal_time{kind, 0};
    return refused_at[refusal_kinds++].at;
}

}  // namespace

bool notice_due(notice_kind kind) {
    constexpr long long NOTICE_INTERVAL_MS = 60'000;
    // Refusals of hostile records happen only in memory: a flood of them
    // costs no disk writes.
    const bool kept_in_state = kind == notice_kind::client_gone || kind == notice_kind::reply_dropped;
    long long& last = kind == notice_kind::client_gone     ? worker_state().client_gone_at
                      : kind == notice_kind::reply_dropped ? worker_state().reply_dropped_at
                                                           : refusal_time_of(kind);
    const long long interval = kept_in_state ? NOTICE_INTERVAL_MS : quiet_interval() * 1000LL;
    const long long now = monotonic_ms();
    if (last != 0 && now - last < interval) return false;
    last = now != 0 ? now : 1;  // 0 marks "never"
    if (kept_in_state) publish_worker_state();
    return true;
}

void report_serving() {
    printer_state& st = worker_state();
    if (st.phase == printer_phase::failing) {
        log_printf(worker_log_fields(log_kind::restored), "AVISO: comunicacoes restabelecidas [%s: %lld %s]",
                   worker_printer_name(), st.failures,
                   st.failures == 1 ? "falha" : "falhas");
    }
    st.phase = printer_phase::serving;
    st.failures = 0;
    st.unreported = 0;
    st.failing_since = 0;
    publish_worker_state();
}

void note_timeout(const char* printer, int result, long long exchange_ms) {
    constexpr long long MIN_TIMEOUT_MS = 1000;
    if ((result != DRALIX_NO_REPLY && result != DRALIX_NOT_DELIVERED) || exchange_ms < MIN_TIMEOUT_MS) return;
    ++timeouts_unreported;
    const long long now = monotonic_ms();
    if (timeout_line_at != 0 && now - timeout_line_at < quiet_interval() * 1000LL) return;
    log_printf("ERRO: Tempo esgotado na troca com a impressora [%s: %lld vezes]", printer, timeouts_unreported);
    timeouts_unreported = 0;
    timeout_line_at = now;
}
