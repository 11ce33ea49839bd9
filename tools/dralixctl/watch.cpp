// dralixctl watch: the runtime folder followed with inotify, events as
// JSON lines, and the operator's command run for each.
#include "watch.h"

#include "dralix.h"
#include "paths.h"
#include "shown_text.h"
#include "status.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <sstream>

namespace {

// Larger than any state file the daemon writes; a bigger one is not its.
constexpr off_t FIELD_FILE_MAX = 16 * 1024;
// Events waiting while a command runs; beyond, the oldest is dropped.
constexpr std::size_t QUEUE_MAX = 64;
// The supervisor's process is looked at this often when nothing else
// wakes watch (a supervisor killed outright leaves its files as they were).
constexpr int LIVENESS_MS = 5000;

long long to_ll(const std::string& v) { return std::strtoll(v.c_str(), nullptr, 10); }

long long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A plain file of at most FIELD_FILE_MAX bytes, never through a link.
bool read_small(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= FIELD_FILE_MAX;
    if (ok) {
        char buf[FIELD_FILE_MAX + 1];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = read(fd, buf + got, sizeof buf - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got == sizeof buf) {
                ok = false;
                break;
            }
        }
        text.assign(buf, got);
    }
    close(fd);
    return ok;
}

bool load_printer(const std::string& path, watched_printer& p) {
    std::string text;
    if (!read_small(path, text)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = line.substr(0, eq);
        const std::string v = line.substr(eq + 1);
        if (k == "phase") p.phase = v;
        else if (k == "last_error") p.last_error = v;
        else if (k == "failing_since") p.failing_since = to_ll(v);
        else if (k == "served_at") p.served_at = to_ll(v);
        else if (k == "served_count") p.served_count = to_ll(v);
        else if (k == "served_result") p.served_result = static_cast<int>(to_ll(v));
        else if (k == "served_letter") p.served_letter = static_cast<int>(to_ll(v));
        else if (k == "disabled_since") p.disabled_since = to_ll(v);
        else if (k == "disabled_reason") p.disabled_reason = v;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The printer's name from its state file's name (escaped_file_name undone);
// empty when it is not one.
std::string unescaped_name(const std::string& file) {
    std::string name;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '%') {
            name += file[i];
            continue;
        }
        if (i + 2 >= file.size() || hex_value(file[i + 1]) < 0 || hex_value(file[i + 2]) < 0) return "";
        const char c = static_cast<char>(hex_value(file[i + 1]) * 16 + hex_value(file[i + 2]));
        if (c == '\0') return "";
        name += c;
        i += 2;
    }
    return name;
}

long read_pid_file(const std::string& path) {
    std::string text;
    if (!read_small(path, text)) return 0;
    return std::strtol(text.c_str(), nullptr, 10);
}

std::string result_text(int result) {
    switch (result) {
    case DRALIX_NO_REPLY: return "1000: no valid reply from the printer";
    case DRALIX_NOT_DELIVERED: return "1001: the printer did not take the command";
    default: return std::to_string(result);
    }
}

bool known_phase(const std::string& phase) {
    return phase == "starting" || phase == "serving" || phase == "failing" || phase == "disabled";
}

watch_event make_event(const char* kind, const std::string& printer, std::string reason, long long now) {
    watch_event ev;
    ev.kind = kind;
    ev.printer = printer;
    ev.reason = std::move(reason);
    ev.time = now;
    return ev;
}

void add_number(watch_event& ev, const char* json, const char* env, long long value) {
    ev.json_fields.emplace_back(json, std::to_string(value));
    ev.env_fields.emplace_back(env, std::to_string(value));
}

void add_time(watch_event& ev, const char* json, const char* env, long long value) {
    if (value <= 0) return;
    ev.json_fields.emplace_back(json, json_text(iso_time(value)));
    ev.env_fields.emplace_back(env, iso_time(value));
}

}  // namespace

namespace {

long living_supervisor(const std::string& rundir) {
    const long pid = read_pid_file(rundir + "/" + SUPERVISOR_PID_NAME);
    return pid > 0 && daemon_running(rundir) ? pid : 0;
}

// Takes the file `file` of the folder into `f` as it now is (a state file,
// or the configuration outcome; others are not looked at).
void refresh_file(watched_folder& f, const std::string& rundir, const std::string& file) {
    if (file == CONFIG_RESULT_NAME) {
        f.has_config = load_config_result(rundir, f.config);
        return;
    }
    const std::string_view SUFFIX = STATE_FILE_SUFFIX;
    if (file.size() <= SUFFIX.size() || file[0] == '.' ||
        file.compare(file.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0) {
        return;
    }
    const std::string name = unescaped_name(file.substr(0, file.size() - SUFFIX.size()));
    if (name.empty()) return;
    watched_printer p;
    if (load_printer(rundir + "/" + file, p)) {
        f.printers[name] = p;
    } else {
        f.printers.erase(name);
    }
}

}  // namespace

watched_folder read_watched_folder(const std::string& rundir) {
    watched_folder f;
    f.supervisor = living_supervisor(rundir);
    f.has_config = load_config_result(rundir, f.config);
    DIR* d = opendir(rundir.c_str());
    if (d == nullptr) return f;
    while (const dirent* e = readdir(d)) {
        const std::string file = e->d_name;
        if (file != CONFIG_RESULT_NAME) refresh_file(f, rundir, file);
    }
    closedir(d);
    return f;
}

void remember(watch_memory& memory, const watched_folder& now) {
    memory = watch_memory{};
    for (const auto& [name, p] : now.printers) {
        if (p.phase == "failing") memory.alarmed.insert(name);
        if (p.phase == "disabled") memory.disabled.insert(name);
    }
    memory.last = now;
}

std::vector<watch_event> changes(watch_memory& memory, const watched_folder& now, long long wall_seconds) {
    std::vector<watch_event> out;
    const watched_folder& before = memory.last;
    if (before.supervisor != now.supervisor) {
        if (before.supervisor != 0) {
            out.push_back(make_event("stopped", "", "", wall_seconds));
            add_number(out.back(), "pid", "DRALIX_PID", before.supervisor);
        }
        if (now.supervisor != 0) {
            out.push_back(make_event("started", "", "", wall_seconds));
            add_number(out.back(), "pid", "DRALIX_PID", now.supervisor);
        }
    }
    // A reload's outcome, written by the supervisor that runs (generation 1
    // is its start, told by "started").
    const config_result& c = now.config;
    if (now.has_config && now.supervisor != 0 && c.pid == now.supervisor && c.generation > 1 &&
        (!before.has_config || before.config.pid != c.pid || before.config.generation != c.generation)) {
        out.push_back(make_event(c.accepted ? "reloaded" : "refused", "", c.accepted ? "" : c.reason, wall_seconds));
        add_number(out.back(), "generation", "DRALIX_GENERATION", c.generation);
    }
    for (const auto& [name, p] : now.printers) {
        const auto was = before.printers.find(name);
        const watched_printer old = was != before.printers.end() ? was->second : watched_printer{};
        if (p.phase == "failing" && memory.alarmed.insert(name).second) {
            out.push_back(make_event("failing", name, p.last_error, wall_seconds));
            add_time(out.back(), "since", "DRALIX_SINCE", p.failing_since);
        } else if (p.phase == "serving" && memory.alarmed.erase(name) != 0) {
            out.push_back(make_event("restored", name, "", wall_seconds));
        }
        if (p.phase == "disabled" && memory.disabled.insert(name).second) {
            out.push_back(make_event("disabled", name, p.disabled_reason, wall_seconds));
            add_time(out.back(), "since", "DRALIX_SINCE", p.disabled_since);
        } else if (p.phase != "disabled" && known_phase(p.phase) && memory.disabled.erase(name) != 0) {
            out.push_back(make_event("enabled", name, "", wall_seconds));
        }
        // A reply since the last look (the daemon may write a burst of
        // replies at once: the last one counts).
        const bool replied = p.served_count != old.served_count || p.served_at != old.served_at;
        if (replied && p.served_at != 0 &&
            (p.served_result == DRALIX_NO_REPLY || p.served_result == DRALIX_NOT_DELIVERED)) {
            out.push_back(make_event("in_doubt", name, result_text(p.served_result), wall_seconds));
            add_number(out.back(), "result", "DRALIX_RESULT", p.served_result);
            out.back().json_fields.emplace_back("command", json_text(letter_text(p.served_letter)));
            out.back().env_fields.emplace_back("DRALIX_COMMAND", letter_text(p.served_letter));
            add_time(out.back(), "at", "DRALIX_AT", p.served_at);
        }
    }
    // A printer whose file went (removed by a reload) is forgotten.
    for (auto it = memory.alarmed.begin(); it != memory.alarmed.end();) {
        it = now.printers.count(*it) != 0 ? std::next(it) : memory.alarmed.erase(it);
    }
    for (auto it = memory.disabled.begin(); it != memory.disabled.end();) {
        it = now.printers.count(*it) != 0 ? std::next(it) : memory.disabled.erase(it);
    }
    memory.last = now;
    return out;
}

std::string event_json(const watch_event& ev) {
    std::string line = "{\"event\":" + json_text(ev.kind) +
                       ",\"printer\":" + (ev.printer.empty() ? std::string("null") : json_text(ev.printer)) +
                       ",\"time\":" + json_text(iso_time(ev.time)) + ",\"reason\":" + json_text(ev.reason);
    for (const auto& [k, v] : ev.json_fields) line += ",\"" + k + "\":" + v;
    return line + "}";
}

namespace {

// The operator's command, one event at a time.
class command_runner {
public:
    explicit command_runner(const watch_options& o) : o_(o) {}

    // Queues the event's command unless the same printer's same kind ran
    // within the quiet interval.
    void offer(const watch_event& ev, const std::string& json) {
        const std::string key = ev.kind + '\0' + ev.printer;
        const long long now = monotonic_ms();
        const auto last = last_.find(key);
        if (last != last_.end() && now - last->second < o_.quiet_seconds * 1000) {
            note(ev, "not run: within the quiet interval");
            return;
        }
        last_[key] = now;
        if (queue_.size() >= QUEUE_MAX) {
            note(queue_.front().first, "not run: too many events waiting, the oldest dropped");
            queue_.pop_front();
        }
        queue_.emplace_back(ev, json);
    }

    // Starts the next command when none runs.
    void start_next(const sigset_t& blocked) {
        while (pid_ <= 0 && !queue_.empty()) {
            current_ = queue_.front().first;
            const std::string json = queue_.front().second;
            queue_.pop_front();
            const pid_t pid = fork();
            if (pid < 0) {
                note(current_, std::string("not run: ") + std::strerror(errno));
                continue;
            }
            if (pid == 0) child(json, blocked);
            (void)setpgid(pid, pid);  // as the child does: whichever comes first
            pid_ = pid;
            timed_out_ = false;
            deadline_ = monotonic_ms() + o_.timeout_seconds * 1000;
        }
    }

    // Milliseconds until the running command's time-out; -1 when none runs.
    long long due_ms() const {
        if (pid_ <= 0 || timed_out_) return -1;
        const long long left = deadline_ - monotonic_ms();
        return left > 0 ? left : 0;
    }

    // Kills the running command's process group at its time-out.
    void enforce_timeout() {
        if (pid_ <= 0 || timed_out_ || monotonic_ms() < deadline_) return;
        timed_out_ = true;
        (void)kill(-pid_, SIGKILL);
        (void)kill(pid_, SIGKILL);
    }

    // Reaps the command when it ended, with one line on how.
    void reap() {
        if (pid_ <= 0) return;
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got != pid_) return;
        pid_ = -1;
        if (timed_out_) {
            note(current_, "command killed at its time-out of " + std::to_string(o_.timeout_seconds) + " s");
        } else if (WIFEXITED(status)) {
            note(current_, "command exited with status " + std::to_string(WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status)) {
            note(current_, "command killed by signal " + std::to_string(WTERMSIG(status)));
        }
    }

    void stop() {
        if (pid_ > 0) {
            (void)kill(-pid_, SIGKILL);
            (void)kill(pid_, SIGKILL);
            (void)waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    static void note(const watch_event& ev, const std::string& what) {
        const std::string who = ev.printer.empty() ? ev.kind : ev.kind + " " + terminal_text(ev.printer);
        std::fprintf(stderr, "dralixctl watch: %s: %s\n", who.c_str(), what.c_str());
    }

    [[noreturn]] void child(const std::string& json, const sigset_t& blocked) const {
        (void)setpgid(0, 0);
        (void)sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
        // The command's output goes with watch's own messages: standard
        // output holds the JSON lines alone.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) (void)dup2(null, STDIN_FILENO);
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
        const watch_event& ev = current_;
        (void)setenv("DRALIX_EVENT", ev.kind.c_str(), 1);
        (void)setenv("DRALIX_PRINTER", ev.printer.c_str(), 1);
        (void)setenv("DRALIX_REASON", ev.reason.c_str(), 1);
        (void)setenv("DRALIX_TIME", iso_time(ev.time).c_str(), 1);
        (void)setenv("DRALIX_JSON", json.c_str(), 1);
        for (const auto& [k, v] : ev.env_fields) (void)setenv(k.c_str(), v.c_str(), 1);
        execl("/bin/sh", "sh", "-c", o_.command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    const watch_options& o_;
    std::deque<std::pair<watch_event, std::string>> queue_;
    std::map<std::string, long long> last_;  // kind and printer: when its command was last queued
    watch_event current_;
    pid_t pid_ = -1;
    bool timed_out_ = false;
    long long deadline_ = 0;
};

// The inotify watches: on the runtime folder, or on its parent until the
// folder is made again (systemd removes it when the service stops).
class folder_watch {
public:
    explicit folder_watch(const std::string& rundir) : dir_(rundir) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const auto slash = rundir.find_last_of('/');
        parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : rundir.substr(0, slash);
    }
    ~folder_watch() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }
    bool armed() const { return dir_wd_ >= 0; }

    // Watches the folder, else its parent; false when neither can be.
    bool arm() {
        if (dir_wd_ >= 0) return true;
        dir_wd_ = inotify_add_watch(fd_, dir_.c_str(),
                                    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (dir_wd_ >= 0) return true;
        if (parent_wd_ < 0) parent_wd_ = inotify_add_watch(fd_, parent_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        return parent_wd_ >= 0;
    }

    // Takes what inotify has to say: the names of the folder's files that
    // changed; true when the whole folder must be read again (the folder
    // came or went, or inotify lost events).
    bool drain(std::set<std::string>& changed) {
        bool whole = false;
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return whole;
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if ((e->mask & IN_Q_OVERFLOW) != 0 || e->wd == parent_wd_) whole = true;
                if (e->wd == dir_wd_ && (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                    if ((e->mask & IN_IGNORED) == 0) (void)inotify_rm_watch(fd_, dir_wd_);
                    dir_wd_ = -1;
                    whole = true;
                } else if (e->wd == dir_wd_ && e->len > 0) {
                    const std::string name(e->name);  // NUL-padded by the kernel
                    // A file being written under its temporary name is
                    // taken when it is renamed.
                    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".new") != 0) changed.insert(name);
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    std::string dir_;
    std::string parent_;
    int fd_ = -1;
    int dir_wd_ = -1;
    int parent_wd_ = -1;
};

int open_pidfd(long pid) {
#ifdef SYS_pidfd_open
    if (pid > 0) return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#endif
    (void)pid;
    return -1;
}

}  // namespace

int run_watch(const watch_options& o) {
    const std::string refusal = runtime_folder_refusal(o.rundir);
    if (!refusal.empty()) {
        std::fprintf(stderr, "dralixctl watch: %s\n", refusal.c_str());
        return 1;
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const int sigfd = signalfd(-1, &blocked, SFD_NONBLOCK | SFD_CLOEXEC);
    folder_watch fw(o.rundir);
    if (sigfd < 0 || fw.fd() < 0 || !fw.arm()) {
        std::fprintf(stderr, "dralixctl watch: %s: %s\n", terminal_text(o.rundir).c_str(), std::strerror(errno));
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    command_runner runner(o);
    watch_memory memory;
    remember(memory, read_watched_folder(o.rundir));
    int pidfd = open_pidfd(memory.last.supervisor);
    std::fprintf(stderr, "dralixctl watch: following %s\n", terminal_text(o.rundir).c_str());
    long long next_look = monotonic_ms() + LIVENESS_MS;
    for (;;) {
        long long wait = next_look - monotonic_ms();
        const long long due = runner.due_ms();
        if (due >= 0 && due < wait) wait = due;
        pollfd fds[3] = {{fw.fd(), POLLIN, 0}, {sigfd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        (void)poll(fds, pidfd >= 0 ? 3 : 2, static_cast<int>(wait > 0 ? wait : 0));
        signalfd_siginfo si{};
        while (read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo == SIGTERM || si.ssi_signo == SIGINT) {
                runner.stop();
                return 0;
            }
        }
        std::set<std::string> changed;
        const bool whole = fw.drain(changed);
        const bool rearmed = !fw.armed();
        (void)fw.arm();
        runner.reap();
        runner.enforce_timeout();
        // The files that changed, and the supervisor's process each time.
        watched_folder now = memory.last;
        if (whole || rearmed) {
            now = read_watched_folder(o.rundir);
        } else {
            for (const std::string& file : changed) refresh_file(now, o.rundir, file);
            now.supervisor = living_supervisor(o.rundir);
        }
        if (now.supervisor != memory.last.supervisor || (pidfd >= 0 && (fds[2].revents & POLLIN) != 0)) {
            // A new supervisor, or the old one ended: an ended process
            // stays readable, and is looked at on the timer from now on.
            if (pidfd >= 0) close(pidfd);
            pidfd = now.supervisor != memory.last.supervisor ? open_pidfd(now.supervisor) : -1;
        }
        for (const watch_event& ev : changes(memory, now, static_cast<long long>(std::time(nullptr)))) {
            const std::string json = event_json(ev);
            if (std::fprintf(stdout, "%s\n", json.c_str()) < 0 && errno == EPIPE) {
                runner.stop();
                return 0;  // nobody reads the events any more
            }
            if (!o.command.empty()) runner.offer(ev, json);
        }
        runner.start_next(blocked);
        if (monotonic_ms() >= next_look) next_look = monotonic_ms() + LIVENESS_MS;
    }
}
