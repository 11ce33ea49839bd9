// dralixctl disable, enable and restart.
#include "control.h"

#include "conf.h"
#include "paths.h"
#include "shown_text.h"
#include "state.h"
#include "status.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

// Carries out one request to the running daemon and waits for the printer's state file to confirm
// it. run_control first refuses what cannot work: the wrong account, no daemon, a printer not
// served, an unfit state folder. Then it notes the current worker, writes or removes the request
// file, and only after that signals the supervisor, so that the file is in place when the signal
// arrives. From there shown_done is polled until the change shows or the time runs out. The names
// below are indexed by control_action and must keep its order.
constexpr const char* ACTION_NAMES[] = {"disable", "enable", "restart"};

// The state folder the running daemon names in its runtime folder; "" when
// it names none (it refused its folder).
std::string named_state_dir(const std::string& rundir) {
    // Only the first line counts, and it must be an absolute path: a relative one would be
    // resolved against the caller's folder, not the daemon's. A missing or empty note gives ""
    // too, which run_control reports as no state folder.
    std::ifstream in(rundir + "/" + STATE_DIR_NOTE_NAME);
    std::string line;
    if (!in || !std::getline(in, line) || line.empty() || line[0] != '/') return "";
    return line;
}

// Why `dir` is not a folder the daemon keeps for itself ("" when it is):
// a state folder anyone else may write could hold anything.
std::string state_dir_refusal(const std::string& dir, uid_t service_uid) {
    struct stat st {};
    // lstat, not stat, so a symbolic link in the folder's place is judged as the link itself and
    // fails the S_ISDIR test below.
    if (lstat(dir.c_str(), &st) != 0) return terminal_text(dir) + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return terminal_text(dir) + ": not a folder";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return terminal_text(dir) + ": writable by others";
    if (st.st_uid != 0 && st.st_uid != service_uid && st.st_uid != geteuid()) {
        return terminal_text(dir) + ": owned by uid " + std::to_string(st.st_uid) + ", not by the daemon";
    }
    return "";
}

// Looks the service up as an account name first, then reads it as a decimal user id. With no
// account of that name, "497" gives 497, while "49x" stops at the x and gives -1, as does an empty
// text.
uid_t service_uid(const std::string& service) {
    if (const passwd* pw = getpwnam(service.c_str())) return pw->pw_uid;
    char* end = nullptr;
    const unsigned long id = std::strtoul(service.c_str(), &end, 10);
    return !service.empty() && end != nullptr && *end == '\0' ? static_cast<uid_t>(id) : static_cast<uid_t>(-1);
}

std::string account_name(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return "uid " + std::to_string(uid) + (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string());
}

// Whether the printer's state file shows the action done; `old_pid` is
// the worker before a restart.
bool shown_done(control_action action, const std::string& rundir, const char* name, long old_pid,
                printer_state& st) {
    if (!load_state(state_path(rundir, name), st)) return false;
    switch (action) {
    case control_action::disable: return st.phase == printer_phase::disabled;
    // Signal 0 sends nothing and only tests that the process exists, so a phase left behind by a
    // worker that has ended is not enough.
    case control_action::enable: return st.phase != printer_phase::disabled && kill(static_cast<pid_t>(st.pid), 0) == 0;
    case control_action::restart:
        // The old worker's state may still be in the file, so a different pid is required, and the
        // new worker must be past starting. If the pid was 4100, a file that still says 4100 means
        // waiting on; 4177 in a later phase means done, provided that process exists.
        return st.pid != old_pid && st.pid > 0 && st.phase != printer_phase::starting &&
               kill(static_cast<pid_t>(st.pid), 0) == 0;
    }
    return false;
}

}  // namespace

bool may_control(unsigned euid, const std::string& service) {
    return euid == 0 || static_cast<uid_t>(euid) == service_uid(service);
}

int run_control(std::FILE* out, std::FILE* err, control_action action, const std::string& name,
                const std::string& reason, const std::string& rundir) {
    const char* verb = ACTION_NAMES[static_cast<int>(action)];
    const std::string service = service_account();
    if (!may_control(geteuid(), service)) {
        std::fprintf(err,
                     "dralixctl %s: refused: only root or the service's account (%s) may disable, enable or "
                     "restart a printer; this is %s\n",
                     verb, terminal_text(service).c_str(), account_name(geteuid()).c_str());
        return 4;
    }
    const daemon_view daemon = view_daemon(rundir);
    // Tested before supervisor, so that a daemon whose files cannot be read is not reported as one
    // that does not run.
    if (!daemon.unknown.empty()) {
        std::fprintf(err, "dralixctl %s: %s\n", verb, daemon.unknown.c_str());
        return 4;
    }
    if (daemon.supervisor == 0) {
        std::fprintf(err, "dralixctl %s: dralixd is not running (%s)\n", verb, terminal_text(rundir).c_str());
        return 3;
    }
    const printer_conf* entry = nullptr;
    for (int i = 0; daemon.served != nullptr && i < daemon.served->num_printers; ++i) {
        if (name == daemon.served->printers[i].printer_name) entry = &daemon.served->printers[i];
    }
    if (entry == nullptr) {
        std::fprintf(err, "dralixctl %s: no printer %s among those dralixd serves\n", verb,
                     terminal_text(name).c_str());
        return 2;
    }
    const std::string dir = named_state_dir(rundir);
    if (dir.empty()) {
        std::fprintf(err, "dralixctl %s: dralixd has no state folder (see its log: \"Pasta de estado recusada\")\n",
                     verb);
        return 1;
    }
    if (const std::string why = state_dir_refusal(dir, service_uid(service)); !why.empty()) {
        std::fprintf(err, "dralixctl %s: %s\n", verb, why.c_str());
        return 1;
    }
    printer_state before;
    // Taken before the request goes out: read later, it could already be the new worker's pid, and
    // the restart would not look done. It is 0 when no state can be loaded.
    const long old_pid = load_state(state_path(rundir, entry->printer_name), before) ? before.pid : 0;
    bool written = true;
    std::string path;
    switch (action) {
    case control_action::disable: {
        path = disabled_path(dir, entry->printer_name);
        long long since = 0;
        std::string kept;
        // Disabled already: the time stays, the reason is the new one.
        if (!load_disabled(path, since, kept)) since = static_cast<long long>(std::time(nullptr));
        written = save_disabled(path, since, reason);
        break;
    }
    case control_action::enable:
        path = disabled_path(dir, entry->printer_name);
        // No file to remove means the printer was not disabled, which is what was asked for, so
        // ENOENT is a success.
        written = unlink(path.c_str()) == 0 || errno == ENOENT;
        break;
    case control_action::restart:
        path = restart_path(dir, entry->printer_name);
        written = replace_file(path, "");
        break;
    }
    if (!written) {
        // Kept at once, since the calls that build and print the message may change errno, and the
        // exit status below needs it too.
        const int e = errno;
        std::fprintf(err, "dralixctl %s: %s: %s\n", verb, terminal_text(path).c_str(), std::strerror(e));
        return e == EACCES || e == EPERM ? 4 : 1;
    }
    // Sent again while the daemon has not shown it done: a signal that
    // came just before a worker began to wait is looked at only then.
    constexpr int STEP_MS = 100;
    // One signal per 5 steps of 100 ms, so two a second: the loop runs over steps 0 to 200 and
    // signals at 0, 5, 10 and so on. Step 0 signals before the first look at the state file.
    constexpr int RESEND_STEPS = 5;
    printer_state st;
    for (int step = 0; step <= CONTROL_WAIT_S * 1000 / STEP_MS; ++step) {
        if (step % RESEND_STEPS == 0 && kill(static_cast<pid_t>(daemon.supervisor), SIGUSR2) != 0) {
            const int e = errno;
            std::fprintf(err, "dralixctl %s: supervisor %ld: %s\n", verb, daemon.supervisor, std::strerror(e));
            return e == EPERM ? 4 : 1;
        }
        if (shown_done(action, rundir, entry->printer_name, old_pid, st)) {
            const std::string shown = terminal_text(name);
            switch (action) {
            case control_action::disable:
                std::fprintf(out, "%s disabled since %s%s%s\n", shown.c_str(), local_time(st.disabled_since).c_str(),
                             st.disabled_reason.empty() ? "" : ": ", terminal_text(st.disabled_reason).c_str());
                break;
            case control_action::enable: std::fprintf(out, "%s enabled, %s\n", shown.c_str(), phase_name(st.phase)); break;
            case control_action::restart:
                std::fprintf(out, "%s restarted: worker %ld (was %ld)\n", shown.c_str(), st.pid, old_pid);
                break;
            }
            return 0;
        }
        const timespec ts{0, STEP_MS * 1'000'000L};
        nanosleep(&ts, nullptr);
    }
    std::fprintf(err, "dralixctl %s: asked, but %s has not shown it done within %d s (an exchange in progress is "
                      "finished first); the request stands\n",
                 verb, terminal_text(name).c_str(), CONTROL_WAIT_S);
    return 1;
}
