// Fixtures of the dralixd tests (see support.h).
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

// Each fixture here owns a kernel or file system resource from construction to destruction: a
// folder, a process group, a pty or a message queue. A printer_rig joins them: it starts the
// simulated printer, writes a configuration that names its link, spawns the daemon and waits for
// the request queue. Requests then go through exchange, which lends each one a private reply
// queue. Waiting is mostly done by polling with eventually, and a failed set-up throws.
extern char** environ;

namespace dtest {

namespace {

// Reads errno, so it must be called before another library call can change it.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// A file that is missing or can't be opened reads as an empty string, so pollers may call this
// before the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

temp_dir::temp_dir() {
    // Device paths in arq_conf.dat hold at most 32 characters, so the
    // folder name stays short.
    fs::path base = fs::temp_directory_path();
    // A 16-character base gives a 27-character folder, and "/dev0" then brings a device path to
    // exactly 32.
    if (base.string().size() > 16) base = "/tmp";
    std::string tmpl = (base / "drx-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    path_ = tmpl;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

child_process::child_process(const spawn_options& opts) {
    int pipe_fds[2] = {-1, -1};
    if (opts.stdout_pipe && pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");

    // Everything the child needs is prepared before fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    for (const std::string& add : opts.env) {
        // The name keeps its '=', so adding "A=1" replaces "A=0" but leaves "AB=0" alone. Entries
        // must contain '='; without one the name is empty and matches every string.
        const std::string name = add.substr(0, add.find('=') + 1);
        std::erase_if(env_strings, [&](const std::string& s) { return s.starts_with(name); });
        env_strings.push_back(add);
    }
    std::vector<char*> envp;
    // These pointers refer into env_strings, which must not change from here until execve.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = opts.argv;
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string cwd = opts.cwd.string();
    const std::string err = opts.stderr_file.string();

    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
        // Parent and child both call setpgid, so the group exists whichever runs first and a later
        // kill(-pid_) finds it.
        setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (!err.empty()) {
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(126);
            close(fd);
        }
        // The copy made by dup2 loses close-on-exec, so stdout survives execve while both original
        // pipe ends close.
        if (pipe_fds[1] >= 0) dup2(pipe_fds[1], STDOUT_FILENO);
        // The test's own signal set-up must not leak into the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // There is no PATH search: argv[0] must be a usable path, relative to cwd if not absolute.
        // Exit status 127 means execve failed, 126 that the folder or stderr set-up did.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    setpgid(pid_, pid_);
    // With the parent's write end closed, a reader sees end of file once the child side has closed
    // its own.
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
}

// The status is handed out once: after a successful wait, further calls return nothing at once,
// because the child is already reaped.
std::optional<int> child_process::wait_exit(std::chrono::milliseconds limit) {
    if (reaped_) return std::nullopt;
    int status = 0;
    const bool done = eventually(
        [&] {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            return r == pid_;
        },
        limit);
    if (!done) return std::nullopt;
    reaped_ = true;
    return status;
}

void child_process::stop() {
    if (reaped_) return;
    // SIGTERM goes to the leader alone; the rest of the group gets SIGKILL after the leader has
    // ended or five seconds have passed.
    kill(pid_, SIGTERM);
    if (wait_exit(5s)) {
        kill(-pid_, SIGKILL);  // whatever the leader left behind
        return;
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

child_process::~child_process() {
    if (!reaped_) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    } else {
        kill(-pid_, SIGKILL);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

pty_pair::pty_pair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The slave can't be opened until grantpt and unlockpt have succeeded.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) fail("posix_openpt");
    slave_ = ptsname(master_);
    // Tests poll the master side.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

pty_pair::~pty_pair() { close_master(); }

// Resetting master_ to -1 makes a second call, including the destructor's, harmless to a
// descriptor number reused since.
void pty_pair::close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
}

sim_printer::sim_printer(const fs::path& link, std::vector<std::string> extra_args)
    : link_(link), record_(link.string() + ".rec") {
    spawn_options o;
    o.argv = {PRINTER_SIM_BIN, "--link", link.string(), "--mode", "check", "--record", record_.string()};
    o.argv.insert(o.argv.end(), extra_args.begin(), extra_args.end());
    o.stdout_pipe = true;
    proc_ = std::make_unique<child_process>(o);
    // The simulator says "ready" once the link exists.
    std::string seen;
    const bool ready = eventually([&] {
        pollfd p{proc_->stdout_fd(), POLLIN, 0};
        char buf[64];
        // Drains what is there without blocking. The text gathers in seen across polls, since
        // "ready\n" may arrive split over several reads.
        while (poll(&p, 1, 0) > 0) {
            const ssize_t n = read(proc_->stdout_fd(), buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return seen.find("ready\n") != std::string::npos;
    });
    if (!ready) throw std::runtime_error("printer-sim did not get ready: " + seen);
}

std::vector<std::string> sim_printer::commands() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(record_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int unique_key() {
    static std::atomic<int> counter{0};
    // A key range of this suite, then the process and a counter, so that
    // tests running side by side never share a queue.
    constexpr int KEY_BASE = 0x5D000000;
    // Process id 0x1234 with counter 2 gives 0x5D123402. The counter part repeats after 256 keys
    // in one process.
    return KEY_BASE | ((getpid() & 0xFFFF) << 8) | (counter++ & 0xFF);
}

void remove_queue_of(int key) {
    // Without IPC_CREAT a non-zero key is only looked up, so a queue that is already gone is not
    // created anew.
    const int id = msgget(key, 0);
    if (id != -1) msgctl(id, IPC_RMID, nullptr);
}

queue_keys::~queue_keys() {
    for (int k : keys) remove_queue_of(k);
}

int queue_keys::add() {
    keys.push_back(unique_key());
    return keys.back();
}

// System V queues outlive their process, so the destructor has to remove this one explicitly.
reply_queue::reply_queue() {
    id_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id_ < 0) fail("msgget");
}

reply_queue::~reply_queue() { msgctl(id_, IPC_RMID, nullptr); }

std::optional<printer_msg> reply_queue::wait(std::chrono::milliseconds limit) const {
    printer_msg reply{};
    // Type 0 takes the first message of any type, and MSG_NOERROR cuts an overlong one instead of
    // failing. After a shorter message the rest of reply stays zero.
    const bool got = eventually(
        [&] { return msgrcv(id_, &reply, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT | MSG_NOERROR) >= 0; }, limit);
    if (!got) return std::nullopt;
    return reply;
}

std::optional<printer_msg> exchange(int key, printer_msg request, std::chrono::milliseconds limit,
                                    std::size_t text_len) {
    int id = -1;
    // This wait has the default bound of its own; limit covers only the wait for the reply.
    if (!eventually([&] { return (id = msgget(key, 0)) != -1; })) return std::nullopt;
    reply_queue replies;
    // Overwrites any reply queue set by the caller, but only in this by-value copy. The queue is
    // removed on return, so a reply after the limit is lost.
    request.reply_queue = replies.id();
    if (msgsnd(id, &request, text_len, 0) != 0) return std::nullopt;
    return replies.wait(limit);
}

// The bytes must fit into payload, as their length isn't checked here. mtype is 1 because msgsnd
// rejects types below 1.
printer_msg make_request(std::string_view bytes, int payload_len) {
    printer_msg m{};
    m.mtype = 1;
    std::memcpy(m.payload, bytes.data(), bytes.size());
    m.payload_len = payload_len;
    return m;
}

printer_msg patterned(unsigned char letter, int payload_len) {
    printer_msg m{};
    m.mtype = 1;
    m.payload[0] = letter;
    // Runs 'b' at index 1 to 'z' at 25, then 'a' at 26, so a shifted or cut payload shows.
    for (std::size_t i = 1; i < sizeof m.payload; ++i) m.payload[i] = static_cast<unsigned char>('a' + i % 26);
    m.payload_len = payload_len;
    // A preset value lets a test tell an untouched result from a written one: letter 'A' is
    // expected to come back with -5.
    m.result_code = -5;
    return m;
}

std::string to_hex(const unsigned char* data, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// For example {"caixa7", 5, "/tmp/p0"} becomes "caixa7 5 /tmp/p0 DLX 9600" and a newline.
std::string conf_text_of(const std::vector<conf_line>& lines) {
    std::string text;
    for (const conf_line& l : lines) {
        text += l.name + " " + std::to_string(l.key) + " " + l.device + " DLX " + l.speed;
        if (!l.option.empty()) text += " " + l.option;
        text += "\n";
    }
    return text;
}

daemon_run::daemon_run(const std::vector<conf_line>& lines, std::vector<std::string> env) {
    const std::string text = conf_text_of(lines);
    start(&text, std::move(env));
}

daemon_run::daemon_run(const std::string& conf_text, std::vector<std::string> env) {
    start(&conf_text, std::move(env));
}

daemon_run::daemon_run(no_conf) { start(nullptr, {}); }

void daemon_run::start(const std::string* conf_text, std::vector<std::string> env) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts. A null pointer writes no file, whereas an empty string writes an empty one.
    if (conf_text != nullptr) std::ofstream(dir_.path() / "arq_conf.dat", std::ios::binary) << *conf_text;
    spawn_options o;
    o.argv = {DRALIXD_BIN};
    o.cwd = dir_.path();
    o.env = std::move(env);
    o.stderr_file = dir_.path() / "stderr.txt";
    proc_ = std::make_unique<child_process>(o);
}

std::string daemon_run::err_text() const { return read_file(dir_.path() / "stderr.txt"); }

std::vector<pid_t> daemon_run::workers() const {
    // Linux lists the child ids of one thread here, separated by spaces; for the main thread, the
    // task id equals the process id. Once the process is gone the list is empty.
    const std::string p = "/proc/" + std::to_string(pid()) + "/task/" + std::to_string(pid()) + "/children";
    std::istringstream in(read_file(p));
    std::vector<pid_t> out;
    for (pid_t child; in >> child;) out.push_back(child);
    return out;
}

std::vector<pid_t> daemon_run::wait_workers(std::size_t n, std::chrono::milliseconds limit) const {
    std::vector<pid_t> w;
    // The count must match exactly; more workers than n also keep it waiting.
    if (!eventually([&] { return (w = workers()).size() == n; }, limit)) return {};
    return w;
}

printer_rig::printer_rig(std::vector<std::string> sim_args, std::string option, std::vector<std::string> env) {
    key = keys.add();
    // The simulator comes first so that the link exists when the daemon opens it. Members are
    // destroyed in reverse, so the daemon is killed before its queue and the link folder are
    // removed.
    sim = std::make_unique<sim_printer>(links.path() / "p0", std::move(sim_args));
    daemon = std::make_unique<daemon_run>(
        std::vector<conf_line>{{"caixa1", key, sim->link().string(), "9600", std::move(option)}}, std::move(env));
    // Ready once the worker has created its request queue.
    if (!eventually([&] { return msgget(key, 0) != -1; })) {
        throw std::runtime_error("dralixd never created its queue: " + daemon->err_text());
    }
}

printer_msg printer_rig::ask(const printer_msg& request, std::size_t text_len) {
    auto reply = exchange(key, request, SOON, text_len);
    EXPECT_TRUE(reply.has_value()) << "no reply; daemon said: " << daemon->err_text();
    // The expectation above doesn't stop the test, so a zeroed record is returned, whose
    // result_code of 0 can look like success.
    return reply.value_or(printer_msg{});
}

std::vector<std::string> open_files(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        const fs::path target = fs::read_symlink(e.path(), ec2);
        // A descriptor closed between the listing and this read is skipped.
        if (!ec2) out.push_back(target.string());
    }
    return out;
}

std::vector<std::string> modemshim_env(const fs::path& log) {
    std::string asan = "verify_asan_link_order=0";
    // spawn_options entries replace inherited ones, so existing options are carried over: "a=1"
    // becomes "a=1:verify_asan_link_order=0". The check is turned off because a preloaded library
    // comes ahead of the ASan runtime, which would otherwise refuse to start.
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    return {std::string("LD_PRELOAD=") + MODEMSHIM_LIB, "MODEMSHIM_LOG=" + log.string(), "ASAN_OPTIONS=" + asan};
}

}  // namespace dtest
