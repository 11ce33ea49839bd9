// dralixctl status: the runtime folder's state files, checked against the
// living processes, and the queues' own figures.
#include "status.h"

#include "shown_text.h"
#include "state.h"

#include <signal.h>
#include <unistd.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace {

// Whether `pid` is a living dralixd process (not another program that got
// the number since): its short name begins with "dralixd".
bool dralixd_alive(long pid) {
    if (pid <= 0) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // An ended process not yet reaped by its parent is no longer alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("dralixd", 0) == 0;
}

long read_pid(const std::string& path) {
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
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

std::string local_time(long long t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string iso_time(long long t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string letter_text(int letter) {
    if (letter > ' ' && letter < 127) return std::string(1, static_cast<char>(letter));
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", letter & 0xFF);
    return buf;
}

long living_supervisor(const std::string& rundir) {
    const long pid = read_pid(rundir + "/dralixd.pid");
    return dralixd_alive(pid) ? pid : 0;
}

}  // namespace

bool daemon_running(const std::string& rundir) { return living_supervisor(rundir) != 0; }

daemon_view view_daemon(const std::string& rundir) {
    static conf_table served;  // too large for the stack
    daemon_view v;
    v.supervisor = living_supervisor(rundir);
    if (v.supervisor != 0 && load_served(rundir, served, v.workdir)) v.served = &served;
    return v;
}

namespace {

bool same_entry(const printer_conf& a, const printer_conf& b) {
    return std::strcmp(a.printer_name, b.printer_name) == 0 && a.queue_key == b.queue_key &&
           std::strcmp(a.tty_path, b.tty_path) == 0 && a.speed == b.speed && a.options == b.options;
}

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
    const bool known = load_state(state_path(rundir, e.printer_name), st);
    // A worker that outlived its supervisor still serves its queue.
    const bool alive = known && dralixd_alive(st.pid);
    ps.worker = alive ? st.pid : 0;
    if (known && st.phase == printer_phase::failing && (alive || running)) {
        ps.state = "failing";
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
    }
    // A device that went away (an unplugged adapter) fails the printer's
    // next request: say so now rather than when a till finds out.
    if (running && ps.state == "serving" && access(e.tty_path, F_OK) != 0) {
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

int status_exit_code(const daemon_status& st) {
    if (st.supervisor == 0) return 3;
    for (const printer_status& p : st.printers) {
        if (p.served && (p.state == "failing" || p.state == "restarting")) return 1;
    }
    return 0;
}

void print_status_table(std::FILE* out, const daemon_status& ds) {
    if (ds.supervisor != 0) {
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
        } else if (!p.served) {
            r.cells[6] += ": in the file, not what the daemon runs (systemctl reload dralixd)";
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

void print_status_json(std::FILE* out, const daemon_status& ds) {
    std::fprintf(out, "{\"running\":%s,\"supervisor\":", ds.supervisor != 0 ? "true" : "false");
    if (ds.supervisor != 0) {
        std::fprintf(out, "%ld", ds.supervisor);
    } else {
        std::fputs("null", out);
    }
    std::fputs(",\"printers\":[", out);
    bool first = true;
    for (const printer_status& p : ds.printers) {
        std::fprintf(out, "%s{\"name\":%s,\"key\":%d,\"device\":%s,\"worker\":", first ? "" : ",",
                     json_text(p.name).c_str(), p.key, json_text(p.device).c_str());
        first = false;
        if (p.worker != 0) {
            std::fprintf(out, "%ld", p.worker);
        } else {
            std::fputs("null", out);
        }
        std::fprintf(out, ",\"state\":%s,\"served\":%s", json_text(p.state).c_str(), p.served ? "true" : "false");
        if (p.state == "failing") {
            std::fprintf(out, ",\"failing_since\":%s,\"failures\":%lld,\"last_error\":%s",
                         json_text(iso_time(p.failing_since)).c_str(), p.failures,
                         json_text(p.last_error).c_str());
        }
        std::fputs(",\"in_exchange_since\":", out);
        if (p.exchange_since != 0) {
            std::fputs(json_text(iso_time(p.exchange_since)).c_str(), out);
        } else {
            std::fputs("null", out);
        }
        std::fputs(",\"waiting\":", out);
        if (p.waiting >= 0) {
            std::fprintf(out, "%ld", p.waiting);
        } else {
            std::fputs("null", out);
        }
        std::fputs(",\"last_served\":", out);
        if (p.served_at != 0) {
            std::fprintf(out, "{\"at\":%s,\"command\":%s,\"result\":%d}", json_text(iso_time(p.served_at)).c_str(),
                         json_text(letter_text(p.served_letter)).c_str(), p.served_result);
        } else {
            std::fputs("null", out);
        }
        std::fputs("}", out);
    }
    std::fputs("]}\n", out);
}
