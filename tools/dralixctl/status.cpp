// dralixctl status: the runtime folder's state files, checked against the
// living processes, and the queues' own figures.
#include "status.h"

#include "endpoint.h"
#include "paths.h"
#include "shown_text.h"
#include "state.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

// Whether `pid` is a living dralixd process (not another program that got
// the number since): its short name begins with "dralixd".
bool dralixd_alive(long pid) {
    if (pid <= 0) return false;
    const bool others = kill(static_cast<pid_t>(pid), 0) != 0;  // EPERM: another account's
    if (others && errno != EPERM) return false;
    // An ended process not yet reaped by its parent is no longer alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // Another account's process that /proc hides from this one (hidepid):
    // it lives, and its name cannot be checked.
    if (!stat) return others;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("dralixd", 0) == 0;
}

// The number in a process id file; 0 when there is none (errno says why:
// EACCES when this account may not read it).
long read_pid(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    char buf[32] = {};
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        errno = n == 0 ? ENOENT : errno;
        return 0;
    }
    buf[n] = '\0';
    const long pid = std::strtol(buf, nullptr, 10);
    errno = ENOENT;  // a file without a number names no process
    return pid;
}

long queue_waiting(int key) {
    if (key == 0) return -1;
    const int id = msgget(static_cast<key_t>(key), 0);
    msqid_ds info{};
    if (id < 0 || msgctl(id, IPC_STAT, &info) != 0) return -1;
    // A stopped daemon's queue, kept closed (0400) to hold its key, takes
    // no requests: no queue to wait in.
    if ((info.msg_perm.mode & 0777) == 0400) return -1;
    return static_cast<long>(info.msg_qnum);
}

std::string pid_path(const std::string& rundir) { return rundir + "/" + SUPERVISOR_PID_NAME; }

long living_supervisor(const std::string& rundir) {
    const long pid = read_pid(pid_path(rundir));
    return dralixd_alive(pid) ? pid : 0;
}

// " since T: REASON" of a disabled printer, the reason as shown.
std::string disabled_text(const printer_status& p, const std::string& shown_reason) {
    return " since " + local_time(p.disabled_since) + (p.disabled_reason.empty() ? "" : ": " + shown_reason);
}

std::string denied(const std::string& path) { return terminal_text(path) + ": permission denied"; }

std::string account_text(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return "uid " + std::to_string(uid) + (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string());
}

}  // namespace

std::string seconds_text(long long us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", us / 1'000'000, us % 1'000'000);
    std::string text = buf;
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

std::string runtime_folder_refusal(const std::string& rundir) {
    struct stat st {};
    if (lstat(rundir.c_str(), &st) != 0) return "";  // none: no daemon publishes there
    const std::string shown = terminal_text(rundir);
    if (!S_ISDIR(st.st_mode)) return shown + ": not a folder (a daemon publishes only in a folder of its own)";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return shown + ": writable by others (mode " + mode + "), so any account may have written what it holds";
    }
    const passwd* service = getpwnam(service_account().c_str());
    if (st.st_uid == 0 || st.st_uid == geteuid() || (service != nullptr && st.st_uid == service->pw_uid)) return "";
    // A daemon started by hand publishes in a folder of its own account:
    // believed when the supervisor it names runs as the folder's owner.
    struct stat proc {};
    const long pid = read_pid(pid_path(rundir));
    if (pid > 0 && stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0 && proc.st_uid == st.st_uid) return "";
    return shown + ": owned by " + account_text(st.st_uid) + ", not by root, " + service_account() +
           ", this account or the supervisor it names: no daemon publishes there";
}

bool daemon_running(const std::string& rundir) { return living_supervisor(rundir) != 0; }

bool supervisor_hidden(const std::string& rundir) { return read_pid(pid_path(rundir)) == 0 && errno == EACCES; }

daemon_view view_daemon(const std::string& rundir) {
    static conf_table served;  // too large for the stack
    daemon_view v;
    v.unknown = runtime_folder_refusal(rundir);
    if (!v.unknown.empty()) return v;
    const long pid = read_pid(pid_path(rundir));
    if (pid == 0 && errno == EACCES) {
        v.unknown = denied(pid_path(rundir));
        return v;
    }
    v.supervisor = dralixd_alive(pid) ? pid : 0;
    if (v.supervisor == 0) return v;
    if (load_served(rundir, served, v.workdir)) {
        v.served = &served;
    } else if (errno == EACCES) {
        v.unknown = denied(rundir + "/dralixd.served");
    }
    return v;
}

namespace {

bool has_entry(const conf_table& t, const printer_conf& e) {
    for (int i = 0; i < t.num_printers; ++i) {
        if (same_entry(t.printers[i], e)) return true;
    }
    return false;
}

printer_status served_printer(const printer_conf& e, const std::string& rundir, bool running) {
    printer_status ps;
    ps.name = e.printer_name;
    ps.key = e.queue_key;
    ps.device = e.tty_path;
    ps.waiting = queue_waiting(e.queue_key);
    printer_state st;
    const std::string path = state_path(rundir, e.printer_name);
    const bool known = load_state(path, st);
    if (!known && errno == EACCES) {
        // Whether it serves is not this account's to know.
        ps.state = "unknown";
        ps.unreadable = path;
        return ps;
    }
    // A worker that outlived its supervisor still serves its queue.
    const bool alive = known && dralixd_alive(st.pid);
    ps.worker = alive ? st.pid : 0;
    if (known && st.phase == printer_phase::failing && (alive || running)) {
        ps.state = "failing";
    } else if (known && st.phase == printer_phase::disabled && (alive || running)) {
        ps.state = "disabled";
        ps.disabled_since = st.disabled_since;
        ps.disabled_reason = st.disabled_reason;
    } else if (alive) {
        ps.state = phase_name(st.phase);
    } else if (!running) {
        ps.state = "stopped";
    } else {
        ps.state = "restarting";
    }
    if (known) {
        if (st.phase == printer_phase::failing) {
            ps.failing_since = st.failing_since;
            ps.failures = st.failures;
            ps.last_error = st.last_error;
        }
        ps.served_at = st.served_at;
        ps.served_letter = st.served_letter;
        ps.served_result = st.served_result;
        if (alive) ps.exchange_since = st.exchange_since;
        ps.counted = true;
        ps.counters = st.counters;
    }
    // A device that went away (an unplugged adapter) fails the printer's
    // next request: say so now rather than when a till finds out. Only a
    // device known gone: one in a folder closed to this account may well
    // be there. A device server's word is no file: its worker's state says
    // how it fares.
    if (running && ps.state == "serving" && endpoint_kind_of(e.tty_path) == endpoint_kind::device &&
        access(e.tty_path, F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        const int err = errno;
        ps.state = "failing";
        ps.failing_since = std::time(nullptr);
        ps.failures = 1;
        ps.last_error = std::string("device ") + e.tty_path + ": " + std::strerror(err);
    }
    return ps;
}

}  // namespace

daemon_status gather_status(const conf_table* file, const std::string& rundir, const daemon_view& daemon) {
    daemon_status ds;
    ds.supervisor = daemon.supervisor;
    ds.unknown = daemon.unknown;
    if (!ds.unknown.empty()) {
        // Nothing of the folder is believed: the file's entries, unknown.
        if (file != nullptr) {
            for (int i = 0; i < file->num_printers; ++i) {
                const printer_conf& e = file->printers[i];
                printer_status ps;
                ps.name = e.printer_name;
                ps.key = e.queue_key;
                ps.device = e.tty_path;
                ps.state = "unknown";
                ds.printers.push_back(ps);
            }
        }
        return ds;
    }
    if (daemon.served == nullptr) {
        // No running daemon (or one that does not say what it serves): the
        // file's entries, as stopped or by their state files.
        if (file != nullptr) {
            for (int i = 0; i < file->num_printers; ++i) {
                ds.printers.push_back(served_printer(file->printers[i], rundir, ds.supervisor != 0));
            }
        }
        return ds;
    }
    const conf_table& served = *daemon.served;
    for (int i = 0; i < served.num_printers; ++i) {
        ds.printers.push_back(served_printer(served.printers[i], rundir, true));
    }
    if (file != nullptr) {
        for (int i = 0; i < file->num_printers; ++i) {
            const printer_conf& e = file->printers[i];
            if (has_entry(served, e)) continue;
            printer_status ps;
            ps.name = e.printer_name;
            ps.key = e.queue_key;
            ps.device = e.tty_path;
            ps.waiting = -1;
            ps.state = "not served";
            ps.served = false;
            ds.printers.push_back(ps);
        }
    }
    return ds;
}

namespace {

struct tally {
    int serving = 0, failing = 0, restarting = 0, unknown = 0, served = 0, disabled = 0;
    long waiting = 0;
    bool waiting_known = true;  // every served queue's figure was read
};

tally count(const daemon_status& st) {
    tally t;
    for (const printer_status& p : st.printers) {
        if (!p.served) continue;
        ++t.served;
        if (p.state == "serving" || p.state == "starting") ++t.serving;
        if (p.state == "failing") ++t.failing;
        if (p.state == "restarting") ++t.restarting;
        if (p.state == "disabled") ++t.disabled;
        if (p.state == "unknown") ++t.unknown;
        if (p.waiting > 0) t.waiting += p.waiting;
        if (p.waiting < 0) t.waiting_known = false;
    }
    return t;
}

}  // namespace

int status_exit_code(const daemon_status& st) {
    if (!st.unknown.empty()) return 4;
    if (st.supervisor == 0) return 3;
    const tally t = count(st);
    if (t.failing + t.restarting > 0) return 1;
    return t.unknown > 0 ? 4 : 0;
}

int status_plugin_code(const daemon_status& st) {
    if (!st.unknown.empty()) return 3;
    if (st.supervisor == 0) return 2;
    const tally t = count(st);
    if (t.failing > 0) return 2;
    if (t.restarting + t.disabled > 0) return 1;
    return t.unknown > 0 ? 3 : 0;
}

void print_status_table(std::FILE* out, const daemon_status& ds) {
    if (!ds.unknown.empty()) {
        std::fprintf(out, "dralixd status unknown: %s\n\n", ds.unknown.c_str());
    } else if (ds.supervisor != 0) {
        std::fprintf(out, "dralixd running, supervisor %ld\n\n", ds.supervisor);
    } else {
        std::fprintf(out, "dralixd not running\n\n");
    }
    if (ds.printers.empty()) return;
    struct row {
        std::string cells[7];
    };
    std::vector<row> rows;
    rows.push_back({{"NAME", "KEY", "DEVICE", "WORKER", "WAITING", "LAST SERVED", "STATE"}});
    for (const printer_status& p : ds.printers) {
        row r;
        r.cells[0] = terminal_text(p.name);
        r.cells[1] = std::to_string(p.key);
        r.cells[2] = terminal_text(p.device);
        r.cells[3] = p.worker != 0 ? std::to_string(p.worker) : "-";
        r.cells[4] = p.waiting >= 0 ? std::to_string(p.waiting) : "-";
        r.cells[5] = p.served_at != 0 ? local_time(p.served_at) + " " + letter_text(p.served_letter) + " -> " +
                                            std::to_string(p.served_result)
                                      : "-";
        r.cells[6] = p.state;
        if (p.state == "failing") {
            r.cells[6] += " since " + local_time(p.failing_since) + " (" + std::to_string(p.failures) + "x): " +
                          terminal_text(p.last_error);
        } else if (p.state == "disabled") {
            r.cells[6] += disabled_text(p, terminal_text(p.disabled_reason));
        } else if (!p.served) {
            r.cells[6] += ": in the file, not what the daemon runs (systemctl reload dralixd)";
        } else if (!p.unreadable.empty()) {
            r.cells[6] += ": " + denied(p.unreadable);
        }
        // An exchange far longer than a frame's wire time (a hung device
        // server, a printer that never answers) is worth a look.
        constexpr long long LONG_EXCHANGE_S = 3;
        if (p.exchange_since != 0 && std::time(nullptr) - p.exchange_since >= LONG_EXCHANGE_S) {
            r.cells[6] += ", in exchange since " + local_time(p.exchange_since);
        }
        rows.push_back(r);
    }
    std::size_t width[6] = {};
    for (const row& r : rows) {
        for (int c = 0; c < 6; ++c) width[c] = std::max(width[c], r.cells[c].size());
    }
    for (const row& r : rows) {
        for (int c = 0; c < 6; ++c) std::fprintf(out, "%-*s  ", static_cast<int>(width[c]), r.cells[c].c_str());
        std::fprintf(out, "%s\n", r.cells[6].c_str());
    }
}

namespace {

void json_number_or_null(std::FILE* out, bool present, long long value) {
    if (present) {
        std::fprintf(out, "%lld", value);
    } else {
        std::fputs("null", out);
    }
}

void json_text_or_null(std::FILE* out, bool present, const std::string& text) {
    std::fputs(present ? json_text(text).c_str() : "null", out);
}

// The counters, every field present; null where no state file was read.
void json_counters(std::FILE* out, const printer_status& p) {
    const printer_counters& c = p.counters;
    std::fputs("{\"requests\":{", out);
    for (int i = 0; i < REQUEST_OUTCOMES; ++i) {
        std::fprintf(out, "%s\"%s\":", i == 0 ? "" : ",", outcome_name(static_cast<request_outcome>(i)));
        json_number_or_null(out, p.counted, c.requests[i]);
    }
    std::fputs("},\"port_failures\":", out);
    json_number_or_null(out, p.counted, c.port_failures);
    std::fputs(",\"port_reopens\":", out);
    json_number_or_null(out, p.counted, c.port_reopens);
    std::fputs(",\"reconnects\":", out);
    json_number_or_null(out, p.counted, c.reconnects);
    long long count = 0;
    for (long long n : c.exchange_buckets) count += n;
    std::fputs(",\"exchanges\":{\"count\":", out);
    json_number_or_null(out, p.counted, count);
    std::fputs(",\"seconds\":", out);
    if (p.counted) {
        std::fputs(seconds_text(c.exchange_us).c_str(), out);
    } else {
        std::fputs("null", out);
    }
    std::fputs(",\"buckets\":{", out);
    long long below = 0;  // cumulative, as the histogram's buckets
    for (int i = 0; i <= EXCHANGE_BUCKETS; ++i) {
        below += c.exchange_buckets[i];
        std::fprintf(out, "%s\"%s\":", i == 0 ? "" : ",",
                     i < EXCHANGE_BUCKETS ? seconds_text(EXCHANGE_BUCKET_US[i]).c_str() : "+Inf");
        json_number_or_null(out, p.counted, below);
    }
    std::fputs("}}}", out);
}

}  // namespace

void print_status_json(std::FILE* out, const daemon_status& ds) {
    // Whether the daemon runs is unknown to an account that cannot read its files.
    std::fputs("{\"running\":", out);
    std::fputs(!ds.unknown.empty() ? "null" : ds.supervisor != 0 ? "true" : "false", out);
    std::fputs(",\"supervisor\":", out);
    json_number_or_null(out, ds.supervisor != 0, ds.supervisor);
    std::fputs(",\"unknown\":", out);
    json_text_or_null(out, !ds.unknown.empty(), ds.unknown);
    std::fputs(",\"printers\":[", out);
    bool first = true;
    for (const printer_status& p : ds.printers) {
        std::fprintf(out, "%s{\"name\":%s,\"key\":%d,\"device\":%s,\"worker\":", first ? "" : ",",
                     json_text(p.name).c_str(), p.key, json_text(p.device).c_str());
        first = false;
        json_number_or_null(out, p.worker != 0, p.worker);
        std::fprintf(out, ",\"state\":%s,\"served\":%s", json_text(p.state).c_str(), p.served ? "true" : "false");
        const bool failing = p.state == "failing";
        std::fputs(",\"failing_since\":", out);
        json_text_or_null(out, failing, iso_time(p.failing_since));
        std::fputs(",\"failures\":", out);
        json_number_or_null(out, failing, p.failures);
        std::fputs(",\"last_error\":", out);
        json_text_or_null(out, failing, p.last_error);
        const bool disabled = p.state == "disabled";
        std::fputs(",\"disabled_since\":", out);
        json_text_or_null(out, disabled, iso_time(p.disabled_since));
        std::fputs(",\"disabled_reason\":", out);
        json_text_or_null(out, disabled && !p.disabled_reason.empty(), p.disabled_reason);
        std::fputs(",\"unreadable\":", out);
        json_text_or_null(out, !p.unreadable.empty(), p.unreadable);
        std::fputs(",\"in_exchange_since\":", out);
        json_text_or_null(out, p.exchange_since != 0, iso_time(p.exchange_since));
        std::fputs(",\"waiting\":", out);
        json_number_or_null(out, p.waiting >= 0, p.waiting);
        std::fputs(",\"last_served\":", out);
        if (p.served_at != 0) {
            std::fprintf(out, "{\"at\":%s,\"command\":%s,\"result\":%d}", json_text(iso_time(p.served_at)).c_str(),
                         json_text(letter_text(p.served_letter)).c_str(), p.served_result);
        } else {
            std::fputs("null", out);
        }
        std::fputs(",\"counters\":", out);
        json_counters(out, p);
        std::fputs("}", out);
    }
    std::fputs("]}\n", out);
}

namespace {

// A text for the plugin's line: escaped as on a terminal, and without the
// '|' that starts the performance data.
std::string plugin_text(const std::string& text) {
    std::string shown = terminal_text(text);
    for (std::size_t at = 0; (at = shown.find('|', at)) != std::string::npos; at += 4) shown.replace(at, 1, "\\x7c");
    return shown;
}

}  // namespace

void print_status_plugin(std::FILE* out, const daemon_status& ds) {
    static constexpr const char* LABELS[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    const int code = status_plugin_code(ds);
    std::string text;
    const tally t = count(ds);
    if (!ds.unknown.empty()) {
        text = plugin_text(ds.unknown);
    } else if (ds.supervisor == 0) {
        text = "dralixd not running";
    } else {
        // The printers that are not serving, by name and state; else the count.
        for (const printer_status& p : ds.printers) {
            if (!p.served || p.state == "serving" || p.state == "starting") continue;
            if (!text.empty()) text += ", ";
            text += plugin_text(p.name) + " " + p.state;
            if (p.state == "failing") text += " since " + local_time(p.failing_since) + ": " + plugin_text(p.last_error);
            if (p.state == "disabled") text += disabled_text(p, plugin_text(p.disabled_reason));
            if (!p.unreadable.empty()) text += ": " + plugin_text(denied(p.unreadable));
        }
        if (text.empty()) text = std::to_string(t.serving) + (t.serving == 1 ? " printer" : " printers") + " serving";
    }
    // "U": a queue's figure could not be read (no queue, or not this
    // account's to look at), so the sum would understate.
    const std::string waiting = t.waiting_known ? std::to_string(t.waiting) : "U";
    std::fprintf(out, "DRALIXD %s - %s | printers=%d;;;0 serving=%d;;;0 failing=%d;;;0 waiting=%s;;;0\n",
                 LABELS[code], text.c_str(), t.served, t.serving, t.failing, waiting.c_str());
}
