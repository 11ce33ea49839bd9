// Repeated failure lines counted in the printer's state file.
#include "quiet_log.h"

#include "state.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr long DEFAULT_INTERVAL_S = 60;

struct worker_log {
    bool bound = false;
    std::string path;
    std::string name;
    printer_state st;
    std::string detail;  // the port's own line, held for the next failure
};
worker_log self;

long long wall_now() { return static_cast<long long>(std::time(nullptr)); }

// Milliseconds on a clock shared by all processes and never set back.
long long mono_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void publish() {
    if (self.bound) (void)save_state(self.path, self.st);
}

}  // namespace

long quiet_interval() {
    const char* env = std::getenv("DRALIXD_QUIET_INTERVAL");
    if (env == nullptr || *env == '\0') return DEFAULT_INTERVAL_S;
    const long v = std::strtol(env, nullptr, 10);
    return v >= 1 ? v : DEFAULT_INTERVAL_S;
}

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
    long long& last = kind == notice_kind::client_gone ? self.st.client_gone_at : self.st.reply_dropped_at;
    const long long now = mono_now_ms();
    if (last != 0 && now - last < NOTICE_INTERVAL_MS) return false;
    last = now != 0 ? now : 1;  // 0 marks "never"
    publish();
    return true;
}

void report_serving() {
    printer_state& st = self.st;
    if (st.phase == printer_phase::failing) {
        std::fprintf(stderr, "AVISO: comunicacoes restabelecidas [%s: %lld %s]\n", self.name.c_str(),
                     st.failures, st.failures == 1 ? "falha" : "falhas");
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
