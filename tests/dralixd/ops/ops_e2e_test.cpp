// The operators' side of the installed daemon, with simulated printers and
// real queues: dralixctl status through a worker's death and the daemon's
// end, quiet failure lines across worker restarts, and worker names in ps.
#include "support.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dtest {
namespace {

struct run_result {
    int status = -1;
    std::string out;
};

run_result dralixctl(const std::vector<std::string>& args) {
    std::string cmd = "'" DRALIXCTL_BIN "'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " 2>&1";
    run_result r;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The JSON object of one printer in `dralixctl status --json`.
std::string printer_json(const std::string& json, const std::string& name) {
    const std::string start = "{\"name\":\"" + name + "\"";
    const auto at = json.find(start);
    if (at == std::string::npos) return {};
    const auto next = json.find("{\"name\":", at + 1);
    return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

std::string status_of(const daemon_run& d, const std::string& name) {
    return printer_json(dralixctl({"-C", d.dir().string(), "status", "--json"}).out, name);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

long number_after(const std::string& text, const std::string& field) {
    const auto at = text.find("\"" + field + "\":");
    if (at == std::string::npos) return -1;
    return std::strtol(text.c_str() + at + field.size() + 3, nullptr, 10);
}

std::string proc_text(pid_t pid, const char* what) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/" + what);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.pop_back();
    return s;
}

// A serving printer, a failing one (its device is missing), and their view
// after a worker is killed and after the daemon has ended.
TEST(Status, ServingFailingRestartedAndStopped) {
    scratch_dir links;
    queue_keys keys;
    const int serving_key = keys.add();
    const int failing_key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    const std::string missing = (links.path() / "gone").string();
    daemon_run d(std::vector<conf_line>{{"caixa1", serving_key, sim.link().string()},
                                        {"caixa2", failing_key, missing}});
    ASSERT_TRUE(eventually([&] { return msgget(serving_key, 0) != -1; })) << d.err_text();

    // The failing printer's queue exists all the same: a client is
    // answered 1008 rather than told that no daemon runs.
    ASSERT_TRUE(eventually([&] { return msgget(failing_key, 0) != -1; })) << d.err_text();

    const printer_msg answer = exchange(serving_key, make_request("s"), SOON).value_or(printer_msg{});
    ASSERT_EQ(answer.result_code, 0) << d.err_text();

    std::string serving, failing;
    ASSERT_TRUE(eventually([&] {
        serving = status_of(d, "caixa1");
        failing = status_of(d, "caixa2");
        return has(serving, "\"state\":\"serving\"") && has(serving, "\"last_served\":{") &&
               has(failing, "\"state\":\"failing\"");
    })) << serving << "\n" << failing;
    const long worker = number_after(serving, "worker");
    const std::vector<pid_t> workers = d.workers();
    EXPECT_NE(std::find(workers.begin(), workers.end(), static_cast<pid_t>(worker)), workers.end()) << serving;
    EXPECT_TRUE(has(serving, "\"key\":" + std::to_string(serving_key)));
    EXPECT_TRUE(has(serving, "\"device\":\"" + sim.link().string() + "\""));
    EXPECT_TRUE(has(serving, "\"command\":\"s\",\"result\":0}")) << serving;
    EXPECT_TRUE(has(serving, "\"waiting\":0"));
    EXPECT_TRUE(has(failing, "\"worker\":null")) << failing;
    EXPECT_TRUE(has(failing, "\"waiting\":0")) << failing;
    EXPECT_TRUE(has(failing, "\"last_error\":\"ERRO: Falha abertura porta serial. [" + missing +
                                 ": No such file or directory] / ERRO: comunicacoes [1:caixa2]\""))
        << failing;
    EXPECT_TRUE(std::regex_search(failing, std::regex("\"failing_since\":\"\\d{4}-\\d\\d-\\d\\dT"))) << failing;

    // The table names every printer and its state.
    const run_result table = dralixctl({"-C", d.dir().string(), "status"});
    EXPECT_EQ(table.status, 1) << "a printer is failing";
    EXPECT_TRUE(has(table.out, "dralixd running, supervisor " + std::to_string(d.pid()))) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 +" + std::to_string(serving_key) + " .* serving\n")))
        << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa2 .* failing since "))) << table.out;

    // A worker killed outright: the status never shows the dead process as
    // serving; its successor takes over.
    ASSERT_EQ(kill(static_cast<pid_t>(worker), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] {
        serving = status_of(d, "caixa1");
        const long now = number_after(serving, "worker");
        return now > 0 && now != worker && has(serving, "\"state\":\"serving\"");
    })) << serving;
    EXPECT_TRUE(has(serving, "\"command\":\"s\",\"result\":0}")) << "the last answer outlives the worker";

    // The daemon ended: every printer stopped, its queues removed.
    d.process().stop();  // a clean stop
    const run_result stopped = dralixctl({"-C", d.dir().string(), "status", "--json"});
    EXPECT_EQ(stopped.status, 3) << "no daemon running";
    const std::string& json = stopped.out;
    EXPECT_TRUE(has(json, "{\"running\":false,\"supervisor\":null,")) << json;
    EXPECT_TRUE(has(printer_json(json, "caixa1"), "\"state\":\"stopped\"")) << json;
    EXPECT_TRUE(has(printer_json(json, "caixa1"), "\"worker\":null")) << json;
    EXPECT_TRUE(has(printer_json(json, "caixa2"), "\"waiting\":null")) << json;
}

struct file_edit_case {
    const char* name;
    // The file after the edit, from the served printer's line.
    std::string (*edit)(const std::string& line, const std::string& other_device);
    const char* table_part;  // what the table shows besides caixa1 serving ("" for nothing)
    const char* json_part;   // what the JSON shows ("" for nothing)
};

// The status describes the running daemon, never the file: whatever the
// edit, caixa1 shows as served with the entry the daemon read, and the
// exit status stays 0 while every served printer serves.
TEST(Status, DescribesTheRunningDaemonNotTheFile) {
    const file_edit_case cases[] = {
        {"a speed the daemon would refuse",
         [](const std::string& line, const std::string&) {
             return line.substr(0, line.rfind(' ')) + " 19200\n";
         },
         "not as the daemon would read it now", ""},
        {"a printer added, not reloaded",
         [](const std::string& line, const std::string& other) {
             return line + "\ncaixa2 77 " + other + " DLX 9600\n";
         },
         "caixa2", "{\"name\":\"caixa2\",\"key\":77,"},
        {"the key edited",
         [](const std::string& line, const std::string&) {
             return "caixa1 78" + line.substr(line.find(' ', 7)) + "\n";
         },
         "78", "\"key\":78,"},
    };
    for (const file_edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        sim_printer sim(links.path() / "p0", {});
        sim_printer other(links.path() / "p1", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
        std::string st;
        ASSERT_TRUE(eventually([&] { return has(st = status_of(d, "caixa1"), "\"state\":\"serving\""); })) << st;

        std::string line = conf_text_of({{"caixa1", key, sim.link().string()}});
        line.pop_back();
        std::ofstream(d.dir() / "arq_conf.dat", std::ios::trunc) << c.edit(line, other.link().string());

        const run_result table = dralixctl({"-C", d.dir().string(), "status"});
        EXPECT_EQ(table.status, 0) << table.out;
        EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 +" + std::to_string(key) + " .* serving\n")))
            << table.out;
        EXPECT_TRUE(has(table.out, c.table_part)) << table.out;
        const run_result json = dralixctl({"-C", d.dir().string(), "status", "--json"});
        EXPECT_EQ(json.status, 0);
        EXPECT_TRUE(has(printer_json(json.out, "caixa1"), "\"key\":" + std::to_string(key) + ",")) << json.out;
        EXPECT_TRUE(has(json.out, c.json_part)) << json.out;
        if (*c.json_part != '\0') {
            // The entry of the file is marked, after the served one.
            EXPECT_TRUE(has(json.out, "\"state\":\"not served\",\"served\":false")) << json.out;
            EXPECT_LT(json.out.find("\"served\":true"), json.out.find("\"served\":false")) << json.out;
            EXPECT_TRUE(has(table.out, "not served")) << table.out;
        } else {
            EXPECT_FALSE(has(json.out, "\"served\":false")) << json.out;
        }
    }
}

// The exit status as monitoring expects it, and the runtime folder of a
// daemon that is not running never wins over the one that runs.
TEST(Status, ExitStatusAndTheRunningDaemonsFolder) {
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    const fs::path device = links.path() / "dev0";
    fs::create_symlink(fs::read_symlink(sim.link()), device);
    daemon_run d(std::vector<conf_line>{{"caixa1", key, device.string()}});
    std::string st;
    ASSERT_TRUE(eventually([&] { return has(st = status_of(d, "caixa1"), "\"state\":\"serving\""); })) << st;
    EXPECT_EQ(dralixctl({"-C", d.dir().string(), "status"}).status, 0);

    // Another folder with a stale runtime folder of a daemon long gone:
    // given as the working folder it does not hide nor replace the running
    // daemon's view when that runs elsewhere (here, by --runtime-dir).
    scratch_dir stale;
    fs::create_directory(stale.path() / "dralixd.run");
    std::ofstream(stale.path() / "dralixd.run" / "dralixd.pid") << "999999\n";
    std::ofstream(stale.path() / "arq_conf.dat") << conf_text_of({{"caixa1", key, device.string()}});
    const run_result via = dralixctl({"-C", stale.path().string(), "--runtime-dir", (d.dir() / "dralixd.run").string(),
                                      "status"});
    EXPECT_EQ(via.status, 0) << via.out;
    EXPECT_TRUE(has(via.out, "dralixd running, supervisor " + std::to_string(d.pid()))) << via.out;
    const run_result dead = dralixctl({"-C", stale.path().string(), "status"});
    EXPECT_TRUE(has(dead.out, "dralixd not running") || has(dead.out, "dralixd running")) << dead.out;
    EXPECT_FALSE(has(dead.out, "999999")) << dead.out;

    // A runtime folder naming, for the living supervisor, a working folder
    // with control bytes: its unreadable file is named escaped, never raw.
    scratch_dir forged;
    std::ofstream(forged.path() / "dralixd.pid") << d.pid() << "\n";
    std::ofstream(forged.path() / "dralixd.served") << "workdir=/nowhere\x1b]0;owned\x07\n";
    const run_result named = dralixctl({"--runtime-dir", forged.path().string(), "status"});
    EXPECT_TRUE(has(named.out, "/nowhere\\x1b]0;owned\\x07/arq_conf.dat: not as the daemon")) << named.out;
    EXPECT_FALSE(has(named.out, "\x1b")) << named.out;

    // The device goes away: failing at once, before any request finds out.
    fs::remove(device);
    const run_result gone = dralixctl({"-C", d.dir().string(), "status"});
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_TRUE(has(gone.out, "failing since")) << gone.out;
    EXPECT_TRUE(has(gone.out, "device " + device.string() + ": No such file or directory")) << gone.out;

    // Stopped: 3, and the file's entries shown stopped.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    ASSERT_TRUE(d.process().wait_exit(SOON).has_value());
    const run_result down = dralixctl({"-C", d.dir().string(), "status"});
    EXPECT_EQ(down.status, 3) << down.out;
    EXPECT_TRUE(has(down.out, "dralixd not running")) << down.out;
    EXPECT_TRUE(std::regex_search(down.out, std::regex("caixa1 .* stopped\n"))) << down.out;
}

// dralixctl and dralixd answer --help and --version; dralixd refuses any
// other argument with its usage and status 2, without starting.
TEST(CommandLines, HelpVersionAndUsage) {
    struct line_case {
        std::vector<std::string> argv;
        int status;
        const char* out;  // start of what it prints
    };
    const line_case cases[] = {
        {{DRALIXCTL_BIN, "--version"}, 0, "dralixctl "},
        {{DRALIXCTL_BIN, "--help"}, 0, "usage: dralixctl"},
        {{DRALIXCTL_BIN, "bogus"}, 2, "usage: dralixctl"},
        {{DRALIXD_BIN, "--version"}, 0, "dralixd "},
        {{DRALIXD_BIN, "--help"}, 0, "uso: dralixd"},
        {{DRALIXD_BIN, "-V"}, 2, "ERRO: argumento desconhecido [-V]\nuso: dralixd"},
        {{DRALIXD_BIN, "--version", "x"}, 2, "ERRO: argumento desconhecido [--version]"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.argv[1]);
        scratch_dir dir;
        // A configuration that a daemon would serve: one that started
        // would not end by itself.
        std::ofstream(dir.path() / "arq_conf.dat") << "caixa1 " << unique_key() << " /dev/null DLX 9600\n";
        spawn_options o;
        o.argv = c.argv;
        o.cwd = dir.path();
        o.stderr_file = dir.path() / "err";
        o.stdout_pipe = true;
        child_process p(o);
        const auto status = p.wait_exit(SOON);
        ASSERT_TRUE(status.has_value()) << "it did not end";
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(p.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        out += read_file(dir.path() / "err");
        // The root notice is the daemon's first line when run as root.
        if (out.rfind(ROOT_NOTICE, 0) == 0) out = out.substr(out.find('\n') + 1);
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, c.status) << out;
        EXPECT_EQ(out.rfind(c.out, 0), 0u) << out;
        EXPECT_FALSE(fs::exists(dir.path() / "dralixd.run")) << "a daemon started";
    }
}

// Started as root, the daemon says that the service runs as its own account.
TEST(CommandLines, RootStartIsNoticed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    printer_rig r({});
    EXPECT_EQ(r.daemon->raw_err_text().rfind(std::string(ROOT_NOTICE) + "; o servico roda como o usuario dralixd", 0),
              0u)
        << r.daemon->raw_err_text();
    EXPECT_EQ(count_of(r.daemon->raw_err_text(), ROOT_NOTICE), 1u);
}

// Each worker shows its printer's name in ps, in the command line and in
// the short process name.
TEST(Status, WorkersNamedInPs) {
    printer_rig r({});
    const std::vector<pid_t> workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(proc_text(workers[0], "cmdline"), "dralixd: caixa1");
    EXPECT_EQ(proc_text(workers[0], "comm"), "dralixd: caixa1");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// A printer whose device is missing fails at every worker start: the pair
// of lines comes once, then counted lines at most once per interval; when
// the device appears, one line says so.
TEST(QuietLogs, RepeatedFailureCountedAcrossRestarts) {
    struct quiet_case {
        const char* interval;
        bool counted_lines;  // whether a counted line must come within the failures waited for
    };
    const quiet_case cases[] = {{"1", true}, {"3600", false}};
    for (const quiet_case& c : cases) {
        SCOPED_TRACE(std::string("interval ") + c.interval);
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        const std::string dev = (links.path() / "p0").string();
        daemon_run d(std::vector<conf_line>{{"caixa1", key, dev}}, {std::string("DRALIXD_QUIET_INTERVAL=") + c.interval});
        constexpr long FAILURES = 5;
        std::string st;
        ASSERT_TRUE(eventually([&] { return number_after(st = status_of(d, "caixa1"), "failures") >= FAILURES; },
                               60s))
            << st << d.err_text();

        const std::string first = "ERRO: Falha abertura porta serial. [" + dev + ": No such file or directory]";
        const std::string second = "ERRO: comunicacoes [1:caixa1]";
        const std::vector<std::string> lines = lines_of(d.fault_text());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], first);
        EXPECT_EQ(lines[1], second);
        long counted = 0;
        // Each count names the failure it repeats: the port's line.
        const std::regex repeated("ERRO: comunicacoes \\[1:caixa1\\] \\[repetido (\\d+) vezes\\] \\[causa: (.*)\\]");
        for (std::size_t i = 2; i < lines.size(); ++i) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[i], m, repeated)) << lines[i];
            EXPECT_EQ("ERRO: " + m[2].str(), first);
            const long n = std::stol(m[1]);
            EXPECT_GE(n, 1);
            counted += n;
        }
        const long failures = number_after(status_of(d, "caixa1"), "failures");
        EXPECT_LE(counted + 1, failures);
        if (c.counted_lines) {
            // Failures come at least a second apart: four of them span more
            // than the interval, so a counted line must have come.
            EXPECT_GT(lines.size(), 2u) << d.err_text();
        } else {
            EXPECT_EQ(lines.size(), 2u) << d.err_text();
        }

        // The printer comes back.
        sim_printer sim(dev, {});
        ASSERT_TRUE(eventually([&] { return has(st = status_of(d, "caixa1"), "\"state\":\"serving\""); }, 60s))
            << st << d.err_text();
        const std::string after = d.fault_text();
        const std::regex back("AVISO: comunicacoes restabelecidas \\[caixa1: (\\d+) falhas?\\]\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(after, m, back)) << after;
        EXPECT_GE(std::stol(m[1]), failures);
        EXPECT_EQ(after.find("AVISO"), after.rfind("AVISO"));
        EXPECT_FALSE(has(st, "failing_since")) << st;
    }
}

// The unprivileged account tests act as: nobody, or a member of the
// daemon's group (the tests run as root, so the daemon's group is root's).
struct account {
    uid_t uid;
    gid_t gid;
    bool in_daemon_group;
};

constexpr account NOBODY{65534, 65534, false};
constexpr account MEMBER{65534, 65534, true};

// Runs `body` in a child process under `who`; its exit status (0 for
// success), or -1 when the child could not take the account.
template <class F>
int as_account(const account& who, F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<gid_t> groups{who.gid};
        if (who.in_daemon_group) groups.push_back(getegid());
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(100);
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) != 100 ? WEXITSTATUS(st) : -1;
}

unsigned queue_mode_of(int key) {
    msqid_ds info{};
    const int id = msgget(key, 0);
    if (id < 0 || msgctl(id, IPC_STAT, &info) != 0) return 0;
    return info.msg_perm.mode & 0777;
}

// The mode of a new request queue follows the setting; with "group",
// nobody outside the group reaches it, a member is served.
TEST(QueueAccess, SettingDecidesWhoReachesTheQueue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    struct access_case {
        const char* setting;  // nullptr: unset
        unsigned mode;
        bool outsider_reaches;
    };
    const access_case cases[] = {{nullptr, 0666, true}, {"group", 0660, false}, {"all", 0666, true}};
    for (const access_case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
        std::vector<std::string> env;
        if (c.setting != nullptr) env.push_back(std::string("DRALIX_QUEUE_ACCESS=") + c.setting);
        printer_rig r({}, "", env);
        EXPECT_EQ(queue_mode_of(r.key), c.mode);

        const int key = r.key;
        // Looking at the queue needs the right to read it.
        const int outsider = as_account(NOBODY, [key] {
            msqid_ds info{};
            const int id = msgget(key, 0);
            return id == -1 || msgctl(id, IPC_STAT, &info) == 0 ? 0 : errno == EACCES ? 1 : 2;
        });
        EXPECT_EQ(outsider, c.outsider_reaches ? 0 : 1) << "0: nobody reached the queue, 1: refused";

        // A member of the group sends a request and reads the answer from
        // a reply queue of its own, handed to the service's account (root
        // here) as the client library does, with the request's pledge on
        // it: a root daemon writes into no other account's private queue,
        // and into a handed queue only for a request that shows its sender
        // could write there.
        const int member = as_account(MEMBER, [key] {
            const int requests = msgget(key, 0);
            const int replies = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            msqid_ds ds{};
            if (requests < 0 || replies < 0 || msgctl(replies, IPC_STAT, &ds) != 0) return 2;
            ds.msg_perm.uid = 0;
            if (msgctl(replies, IPC_SET, &ds) != 0) return 3;
            printer_msg request = make_request("s");
            request.reply_queue = replies;
            printer_msg reply{};
            const bool ok = pledge(request) && msgsnd(requests, &request, PRINTER_MSG_TEXT_SIZE, 0) == 0 &&
                            eventually([&] {
                                return msgrcv(replies, &reply, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT) >= 0;
                            }) &&
                            reply.result_code == 0;
            msgctl(replies, IPC_RMID, nullptr);
            return ok ? 0 : 1;
        });
        EXPECT_EQ(member, 0) << r.daemon->err_text();
    }
}

// With the setting, a queue of the daemon's own account that exists
// already is restricted; one that another account made is refused with one
// line, and its worker waits without printing more.
TEST(QueueAccess, ExistingQueues) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    {
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        ASSERT_NE(msgget(key, IPC_CREAT | 0666), -1);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}}, {"DRALIX_QUEUE_ACCESS=group"});
        ASSERT_TRUE(eventually([&] { return queue_mode_of(key) == 0660; })) << d.err_text();
        EXPECT_EQ(d.fault_text(), "");
    }
    {
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        ASSERT_EQ(as_account(NOBODY, [key] { return msgget(key, IPC_CREAT | 0666) == -1 ? 1 : 0; }), 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}}, {"DRALIX_QUEUE_ACCESS=group"});
        const passwd* nobody = getpwuid(65534);
        const std::string name = nobody != nullptr ? std::string(" (") + nobody->pw_name + ")" : std::string();
        const std::string line = "ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q " +
                                 std::to_string(msgget(key, 0)) + " [" + std::to_string(key) + ": uid 65534" +
                                 name + "]\n";
        ASSERT_TRUE(eventually([&] { return d.fault_text() == line; })) << d.err_text();
        // Several of the worker's once-a-second looks later, still one line,
        // and the queue is untouched.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(d.fault_text(), line);
        EXPECT_EQ(queue_mode_of(key), 0666u);
        EXPECT_EQ(sim.commands().size(), 0u);
    }
}

}  // namespace
}  // namespace dtest
