// The runtime folder's state files: plain "field=value" lines.
#include "state.h"

#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

long long to_ll(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

}  // namespace

std::string runtime_dir(const std::string& workdir) {
    const char* env = std::getenv("RUNTIME_DIRECTORY");
    if (env != nullptr && *env != '\0') {
        // systemd may list several folders separated by ':'; the first is ours.
        std::string dir(env);
        const auto colon = dir.find(':');
        return colon == std::string::npos ? dir : dir.substr(0, colon);
    }
    return workdir.empty() ? std::string(LOCAL_RUNTIME_NAME) : workdir + "/" + LOCAL_RUNTIME_NAME;
}

bool ensure_runtime_dir(const std::string& dir) {
    // Readable by all: dralixctl status runs under any account.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string state_path(const std::string& dir, const char* name) {
    std::string file(name);
    for (char& c : file) {
        if (c == '/') c = '_';
    }
    return dir + "/" + file + ".state";
}

const char* phase_name(printer_phase phase) {
    switch (phase) {
    case printer_phase::starting: return "starting";
    case printer_phase::serving: return "serving";
    case printer_phase::failing: return "failing";
    }
    return "starting";
}

bool load_state(const std::string& path, printer_state& st) {
    std::ifstream in(path);
    if (!in) return false;
    printer_state s;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq);
        const std::string v = line.substr(eq + 1);
        if (k == "pid") s.pid = static_cast<long>(to_ll(v));
        else if (k == "phase") s.phase = v == "serving" ? printer_phase::serving
                                         : v == "failing" ? printer_phase::failing
                                                          : printer_phase::starting;
        else if (k == "failing_since") s.failing_since = to_ll(v);
        else if (k == "last_error") s.last_error = v;
        else if (k == "failures") s.failures = to_ll(v);
        else if (k == "unreported") s.unreported = to_ll(v);
        else if (k == "printed_at") s.printed_at = to_ll(v);
        else if (k == "served_at") s.served_at = to_ll(v);
        else if (k == "served_letter") s.served_letter = static_cast<int>(to_ll(v));
        else if (k == "served_result") s.served_result = static_cast<int>(to_ll(v));
        else if (k == "served_count") s.served_count = to_ll(v);
        else if (k == "client_gone_at") s.client_gone_at = to_ll(v);
        else if (k == "reply_dropped_at") s.reply_dropped_at = to_ll(v);
    }
    st = s;
    return true;
}

bool save_state(const std::string& path, const printer_state& st) {
    const std::string tmp = path + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f,
                 "pid=%ld\nphase=%s\nfailing_since=%lld\nlast_error=%s\nfailures=%lld\nunreported=%lld\n"
                 "printed_at=%lld\nserved_at=%lld\nserved_letter=%d\nserved_result=%d\nserved_count=%lld\n"
                 "client_gone_at=%lld\nreply_dropped_at=%lld\n",
                 st.pid, phase_name(st.phase), st.failing_since, st.last_error.c_str(), st.failures, st.unreported,
                 st.printed_at, st.served_at, st.served_letter, st.served_result, st.served_count,
                 st.client_gone_at, st.reply_dropped_at);
    const bool ok = std::fclose(f) == 0;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}
