// Readiness, status and liveness for systemd, from the supervisor alone
// (the unit's NotifyAccess=main).
#include "notify.h"

#include "worker_state.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// How often the workers' phases are looked at for READY=1 and STATUS=:
// often while the workers start, so that readiness is told soon; then
// seldom, since STATUS= is for people.
constexpr long long STARTING_LOOK_NS = 100'000'000LL;
constexpr long long SERVING_LOOK_NS = 1'000'000'000LL;

bool active = false;
bool ready = false;
bool reloading = false;
long long watchdog_ns = 0;  // between two pings; 0: no watchdog
long long next_ping = 0;
long long next_look = 0;
std::string last_status;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

std::string status_of(int total, const workers_seen& seen) {
    std::string s = std::to_string(total) + (total == 1 ? " printer: " : " printers: ") +
                    std::to_string(seen.serving) + " serving, " + std::to_string(seen.failing) + " failing";
    const int starting = total - seen.serving - seen.failing;
    if (starting > 0) s += ", " + std::to_string(starting) + " starting";
    return s;
}

}  // namespace

void notify_begin() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    active = socket != nullptr && *socket != '\0';
    if (!active) return;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog_ns = static_cast<long long>(usec) * 1000LL / 2;
        if (watchdog_ns <= 0) watchdog_ns = 1;
    }
    next_ping = now_ns();
    next_look = next_ping;
}

void notify_tick(const conf_table& conf) {
    if (!active) return;
    const long long now = now_ns();
    if (watchdog_ns > 0 && now >= next_ping) {
        (void)sd_notify(0, "WATCHDOG=1");
        next_ping = now + watchdog_ns;
    }
    if (now < next_look) return;
    const workers_seen seen = look_at_workers(conf);
    const bool all_settled = seen.settled >= conf.num_printers;
    next_look = now + (all_settled ? SERVING_LOOK_NS : STARTING_LOOK_NS);
    const std::string status = status_of(conf.num_printers, seen);
    const bool tell_ready = (!ready || reloading) && all_settled;
    if (status == last_status && !tell_ready) return;
    last_status = status;
    const std::string message = (tell_ready ? "READY=1\n" : "") + ("STATUS=" + status);
    (void)sd_notify(0, message.c_str());
    if (tell_ready) {
        ready = true;
        reloading = false;
    }
}

long long notify_wait(long long wait_ns) {
    if (!active) return wait_ns;
    const long long now = now_ns();
    long long until = next_look - now;
    if (watchdog_ns > 0 && next_ping - now < until) until = next_ping - now;
    if (until < 0) until = 0;
    return wait_ns < 0 || until < wait_ns ? until : wait_ns;
}

void notify_reloading() {
    if (!active) return;
    const std::string message =
        "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now_ns() / 1000LL);
    (void)sd_notify(0, message.c_str());
    reloading = true;
}

void notify_reloaded() {
    if (!active) return;
    // READY=1 at the next look, with the count of the entries as they now
    // stand.
    next_look = now_ns();
}

void notify_stopping() {
    if (!active) return;
    (void)sd_notify(0, "STOPPING=1");
}
