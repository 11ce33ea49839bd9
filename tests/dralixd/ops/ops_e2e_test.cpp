// The operators' side of the installed daemon, with simulated printers and
// real queues: dralixctl status through a worker's death and the daemon's
// end, quiet failure lines across worker restarts, and worker names in ps.
#include "run_program.h"
#include "ser2net.h"
#include "support.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dtest {
namespace {

// dralixctl with `args`, as this account unless `options` say another.
run_result dralixctl(const std::vector<std::string>& args, const run_options& options = {}) {
    return run_program(DRALIXCTL_BIN, args, options);
}

// The JSON object of one printer in `dralixctl status --json`.
std::string printer_json(const std::string& json, const std::string& name) {
    const std::string start = "{\"name\":\"" + name + "\"";
    const auto at = json.find(start);
    if (at == std::string::npos) return {};
    const auto next = json.find("{\"name\":", at + 1);
    return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The daemon's own runtime folder, named to dralixctl so that it never
// falls back to the host's service once the test's daemon has stopped.
std::string rundir_of(const daemon_run& d) { return (d.dir() / "dralixd.run").string(); }

// dralixctl status of the test's daemon, with `extra` arguments after it.
run_result status_run(const daemon_run& d, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"-C", d.dir().string(), "--runtime-dir", rundir_of(d), "status"};
    args.insert(args.end(), extra.begin(), extra.end());
    return dralixctl(args);
}

std::string status_of(const daemon_run& d, const std::string& name) {
    return printer_json(status_run(d, {"--json"}).out, name);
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
    const run_result table = status_run(d);
    EXPECT_EQ(table.status, 1) << "a printer is failing";
    EXPECT_TRUE(has(table.out, "dralixd running, supervisor " + std::to_string(d.pid()))) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 +" + std::to_string(serving_key) + " .* serving\n")))
        << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa2 .* failing since "))) << table.out;
    // As a monitoring plugin: critical, naming the failing printer and why.
    const run_result plugin = status_run(d, {"--plugin"});
    EXPECT_EQ(plugin.status, 2) << plugin.out;
    EXPECT_TRUE(std::regex_match(plugin.out,
                                 std::regex("DRALIXD CRITICAL - caixa2 failing since [-0-9: ]+: ERRO: Falha abertura porta "
                                            "serial\\. \\[[^|]*\\] / ERRO: comunicacoes \\[1:caixa2\\] \\| "
                                            "printers=2;;;0 serving=1;;;0 failing=1;;;0 waiting=0;;;0\n")))
        << plugin.out;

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
    const run_result stopped = status_run(d, {"--json"});
    EXPECT_EQ(stopped.status, 3) << "no daemon running";
    const std::string& json = stopped.out;
    EXPECT_TRUE(has(json, "{\"running\":false,\"supervisor\":null,")) << json;
    EXPECT_TRUE(has(printer_json(json, "caixa1"), "\"state\":\"stopped\"")) << json;
    EXPECT_TRUE(has(printer_json(json, "caixa1"), "\"worker\":null")) << json;
    EXPECT_TRUE(has(printer_json(json, "caixa2"), "\"waiting\":null")) << json;
    const run_result down = status_run(d, {"--plugin"});
    EXPECT_EQ(down.status, 2) << down.out;
    EXPECT_EQ(down.out,
              "DRALIXD CRITICAL - dralixd not running | printers=2;;;0 serving=0;;;0 failing=0;;;0 waiting=U;;;0\n");
}

// Printers behind a device server (ser2net in both modes): their device
// words are no files, and a worker connected to its server is serving.
TEST(Status, DeviceServerEntriesServe) {
    if (!test_support::ser2net_available()) GTEST_SKIP() << "no ser2net";
    using server_mode = test_support::ser2net_server::mode;
    scratch_dir links;
    queue_keys keys;
    const int tcp_key = keys.add();
    const int rfc_key = keys.add();
    sim_printer tcp_sim(links.path() / "p0", {});
    sim_printer rfc_sim(links.path() / "p1", {});
    test_support::ser2net_server tcp(fs::read_symlink(tcp_sim.link()), server_mode::tcp);
    test_support::ser2net_server rfc(fs::read_symlink(rfc_sim.link()), server_mode::rfc2217);
    daemon_run d(std::vector<conf_line>{{"caixa1", tcp_key, tcp.word()}, {"caixa2", rfc_key, rfc.word()}});
    for (const int key : {tcp_key, rfc_key}) {
        ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
        EXPECT_EQ(exchange(key, make_request("s"), SOON).value_or(printer_msg{}).result_code, 0) << d.err_text();
    }
    std::string one, two;
    ASSERT_TRUE(eventually([&] {
        one = status_of(d, "caixa1");
        two = status_of(d, "caixa2");
        return has(one, "\"state\":\"serving\"") && has(two, "\"state\":\"serving\"");
    })) << one << "\n" << two;
    const run_result table = status_run(d);
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 +" + std::to_string(tcp_key) + " +tcp://.* serving\n")))
        << table.out;
    EXPECT_TRUE(
        std::regex_search(table.out, std::regex("caixa2 +" + std::to_string(rfc_key) + " +rfc2217://.* serving\n")))
        << table.out;
    EXPECT_FALSE(has(table.out, "No such file")) << table.out;
    EXPECT_EQ(d.fault_text(), "");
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

        const run_result table = status_run(d);
        EXPECT_EQ(table.status, 0) << table.out;
        EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 +" + std::to_string(key) + " .* serving\n")))
            << table.out;
        EXPECT_TRUE(has(table.out, c.table_part)) << table.out;
        const run_result json = status_run(d, {"--json"});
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
    EXPECT_EQ(status_run(d).status, 0);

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
    const run_result dead = dralixctl({"-C", stale.path().string(), "--runtime-dir",
                                       (stale.path() / "dralixd.run").string(), "status"});
    EXPECT_EQ(dead.status, 3) << dead.out;
    EXPECT_TRUE(has(dead.out, "dralixd not running")) << dead.out;
    EXPECT_FALSE(has(dead.out, "999999")) << dead.out;

    // A runtime folder naming, for the living supervisor, a working folder
    // with control bytes: its unreadable file is named escaped, never raw.
    scratch_dir forged;
    std::ofstream(forged.path() / "dralixd.pid") << d.pid() << "\n";
    std::ofstream(forged.path() / "dralixd.served") << "workdir=/nowhere\x1b]0;owned\x07\n";
    // Run where no arq_conf.dat lies, so that the folder the daemon names is the one read.
    const run_result named =
        dralixctl({"--runtime-dir", forged.path().string(), "status"}, {.cwd = forged.path().string()});
    EXPECT_TRUE(has(named.out, "/nowhere\\x1b]0;owned\\x07/arq_conf.dat: not as the daemon")) << named.out;
    EXPECT_FALSE(has(named.out, "\x1b")) << named.out;

    // The device goes away: failing at once, before any request finds out.
    fs::remove(device);
    const run_result gone = status_run(d);
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_TRUE(has(gone.out, "failing since")) << gone.out;
    EXPECT_TRUE(has(gone.out, "device " + device.string() + ": No such file or directory")) << gone.out;

    // Stopped: 3, and the file's entries shown stopped.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    ASSERT_TRUE(d.process().wait_exit(SOON).has_value());
    const run_result down = status_run(d);
    EXPECT_EQ(down.status, 3) << down.out;
    EXPECT_TRUE(has(down.out, "dralixd not running")) << down.out;
    EXPECT_TRUE(std::regex_search(down.out, std::regex("caixa1 .* stopped\n"))) << down.out;
}

// Two entries of one name would share a state file, log lines and a status
// row: the daemon refuses such a file at start (status 1, no worker) and
// on a reload (keeping what it serves), and check calls it an error.
TEST(Configuration, OneNameTwiceIsRefused) {
    scratch_dir links;
    queue_keys keys;
    const int first = keys.add();
    const int second = keys.add();
    sim_printer a(links.path() / "p0", {});
    sim_printer b(links.path() / "p1", {});
    const std::vector<conf_line> twice{{"caixa1", first, a.link().string()}, {"caixa1", second, b.link().string()}};
    const std::string refused = "ERRO: Nome de impressora repetido [caixa1: " + std::to_string(first) + ", " +
                                std::to_string(second) + "]\n";
    {
        daemon_run d(twice);
        const auto status = d.process().wait_exit(SOON);
        ASSERT_TRUE(status.has_value()) << "it did not end";
        EXPECT_EQ(WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, 1);
        EXPECT_EQ(d.fault_text(), refused + "ERRO: arquivo de configuracao.\n");
        EXPECT_EQ(msgget(first, 0), -1) << "no worker started";
        EXPECT_EQ(msgget(second, 0), -1) << "no worker started";

        const run_result check = dralixctl({"-C", d.dir().string(), "check", (d.dir() / "arq_conf.dat").string()});
        EXPECT_EQ(check.status, 1) << check.out;
        EXPECT_TRUE(has(check.out, "arq_conf.dat:2: error: name caixa1 already used on line 1")) << check.out;
    }
    daemon_run d(std::vector<conf_line>{{"caixa1", first, a.link().string()}});
    ASSERT_EQ(d.wait_workers(1).size(), 1u) << d.err_text();
    ASSERT_TRUE(eventually([&] { return msgget(first, 0) != -1; })) << d.err_text();
    std::ofstream(d.dir() / "arq_conf.dat", std::ios::trunc) << conf_text_of(twice);
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return count_of(d.fault_text(), "nao recarregada") == 1; })) << d.err_text();
    EXPECT_EQ(d.fault_text(), refused +
                                  "ERRO: arquivo de configuracao.\n"
                                  "ERRO: Configuracao nao recarregada, impressoras em uso mantidas [arq_conf.dat]\n");
    EXPECT_EQ(d.workers().size(), 1u);
    EXPECT_EQ(exchange(first, make_request("s"), SOON).value_or(printer_msg{}).result_code, 0) << d.err_text();
    EXPECT_EQ(a.commands().size(), 1u);
    EXPECT_TRUE(b.commands().empty());
    EXPECT_EQ(msgget(second, 0), -1);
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
        EXPECT_TRUE(has(st, "\"failing_since\":null,\"failures\":null,\"last_error\":null,")) << st;
    }
}

// The unprivileged account tests act as: nobody, or a member of the
// daemon's group (the tests run as root, so the daemon's group is root's).
constexpr account NOBODY{65534, 65534, false};
constexpr account MEMBER{65534, 65534, true};

// Runs `body` in a child process under `who`; its exit status (0 for
// success), or -1 when the child could not take the account.
template <class F>
int as_account(const account& who, F body) {
    const pid_t pid = start_child(who);
    if (pid == 0) _exit(body());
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
            const bool ok = pledge(request, key) && msgsnd(requests, &request, PRINTER_MSG_TEXT_SIZE, 0) == 0 &&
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
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

// Sets the process's umask for the scope's life.
struct umask_scope {
    mode_t before;
    explicit umask_scope(mode_t m) : before(umask(m)) {}
    ~umask_scope() { umask(before); }
};

// An account outside the daemon's group reads a true status: the runtime
// folder and its files are everyone's to read, whatever the daemon's
// umask, and only the daemon's to write. Where a file is not this
// account's to read, the status is unknown (4), never "not running".
TEST(Status, TrueForEveryAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    std::unique_ptr<daemon_run> started;
    {
        const umask_scope strict(077);
        started = std::make_unique<daemon_run>(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
    }
    daemon_run& d = *started;
    ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
    ASSERT_TRUE(eventually([&] { return has(status_of(d, "caixa1"), "\"state\":\"serving\""); })) << d.err_text();
    // The test's own folders, open to the account (the daemon made its own).
    ASSERT_EQ(chmod(d.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod((d.dir() / "arq_conf.dat").c_str(), 0644), 0);
    const fs::path run = rundir_of(d);
    EXPECT_EQ(mode_of(run), 0755u);
    for (const char* file : {"dralixd.pid", "dralixd.served", "caixa1.state"}) {
        EXPECT_EQ(mode_of(run / file), 0644u) << file;
    }
    const std::vector<std::string> args{"-C", d.dir().string(), "--runtime-dir", run.string(), "status"};
    const auto with = [&](std::string extra) {
        std::vector<std::string> a = args;
        a.push_back(std::move(extra));
        return a;
    };

    // The printer's device lies in a folder closed to the account: not
    // known gone, so not failing.
    const run_result table = dralixctl(args, {.as = NOBODY});
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_TRUE(has(table.out, "dralixd running, supervisor " + std::to_string(d.pid()))) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 .* serving\n"))) << table.out;
    const run_result plugin = dralixctl(with("--plugin"), {.as = NOBODY});
    EXPECT_EQ(plugin.status, 0) << plugin.out;
    EXPECT_EQ(plugin.out, "DRALIXD OK - 1 printer serving | printers=1;;;0 serving=1;;;0 failing=0;;;0 waiting=0;;;0\n");

    struct hidden_case {
        const char* what;
        fs::path path;
        mode_t mode;
        std::string table;  // what the table says
        const char* json;   // a piece of the JSON
        std::string plugin;
    };
    const hidden_case cases[] = {
        {"a state file of its owner's alone", run / "caixa1.state", 0600,
         "caixa1 .* unknown: " + (run / "caixa1.state").string() + ": permission denied\n",
         "\"state\":\"unknown\"",
         "DRALIXD UNKNOWN - caixa1 unknown: " + (run / "caixa1.state").string() +
             ": permission denied | printers=1;;;0 serving=0;;;0 failing=0;;;0 waiting=0;;;0\n"},
        {"the supervisor's process id file", run / "dralixd.pid", 0600,
         "dralixd status unknown: " + (run / "dralixd.pid").string() + ": permission denied\n",
         "{\"running\":null,\"supervisor\":null,\"unknown\":",
         "DRALIXD UNKNOWN - " + (run / "dralixd.pid").string() + ": permission denied |"},
        {"the runtime folder", run, 0700,
         "dralixd status unknown: " + (run / "dralixd.pid").string() + ": permission denied\n", "\"running\":null",
         "DRALIXD UNKNOWN - "},
    };
    for (const hidden_case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned before = mode_of(c.path);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        const run_result shown = dralixctl(args, {.as = NOBODY});
        EXPECT_EQ(shown.status, 4) << shown.out;
        EXPECT_TRUE(std::regex_search(shown.out, std::regex(c.table))) << shown.out;
        EXPECT_FALSE(has(shown.out, "not running")) << shown.out;
        const run_result json = dralixctl(with("--json"), {.as = NOBODY});
        EXPECT_EQ(json.status, 4) << json.out;
        EXPECT_TRUE(has(json.out, c.json)) << json.out;
        const run_result line = dralixctl(with("--plugin"), {.as = NOBODY});
        EXPECT_EQ(line.status, 3) << line.out;
        EXPECT_EQ(line.out.rfind(c.plugin, 0), 0u) << line.out;
        // Root reads it all the same.
        EXPECT_EQ(status_run(d).status, 0);
        ASSERT_EQ(chmod(c.path.c_str(), before), 0);
    }
    // No account but the daemon's may change what it publishes.
    for (const fs::path& p : {run, run / "dralixd.pid", run / "caixa1.state"}) {
        EXPECT_EQ(mode_of(p) & 022, 0u) << p;
    }
}

// A runtime folder the daemon would refuse is refused by dralixctl too,
// naming why: whatever it holds (a living supervisor's id, invented
// printers) was not written by a daemon.
TEST(Status, RefusesARuntimeFolderTheDaemonWouldRefuse) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
    printer_rig r({});
    struct folder_case {
        const char* what;
        uid_t owner;
        mode_t mode;
        std::string env;  // "NAME=value" for dralixctl, or ""
        int status;
        std::string shown;
    };
    const folder_case cases[] = {
        {"another account's, naming another's supervisor", 64103, 0755, "", 4,
         ": owned by uid 64103, not by root, dralixd, this account or the supervisor it names"},
        {"writable by others", 0, 0777, "", 4, ": writable by others (mode 0777)"},
        {"writable by a group", 0, 0775, "", 4, ": writable by others (mode 0775)"},
        {"another account's that is not the service's", 65534, 0755, "", 4, ": owned by uid 65534 (nobody)"},
        // Believed: its invented printer has no worker.
        {"the service's account's", 65534, 0755, "DRALIX_SERVICE_ACCOUNT=nobody", 1, "inventada"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir base;
        const fs::path forged = base.path() / "rt";
        ASSERT_EQ(mkdir(forged.c_str(), 0755), 0);
        std::ofstream(forged / "dralixd.pid") << r.daemon->pid() << "\n";
        std::ofstream(forged / "dralixd.served") << "workdir=" << r.daemon->dir().string()
                                                 << "\ninventada 1 13 0 /dev/null\n";
        ASSERT_EQ(chown(forged.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(forged.c_str(), c.mode), 0);
        const run_result shown =
            dralixctl({"-C", base.path().string(), "--runtime-dir", forged.string(), "status"},
                      c.env.empty() ? run_options{} : run_options{.env = {c.env}});
        EXPECT_EQ(shown.status, c.status) << shown.out;
        EXPECT_TRUE(has(shown.out, c.shown)) << shown.out;
        if (c.status == 4) {
            EXPECT_EQ(shown.out.rfind("dralixd status unknown: " + forged.string() + ": ", 0), 0u) << shown.out;
            EXPECT_FALSE(has(shown.out, "inventada")) << shown.out;
        }
    }
    // A daemon started by hand by another account, in a folder of that
    // account's: believed.
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t other = fork();
        if (other == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setgid(64103) != 0 || setuid(64103) != 0) _exit(1);
            prctl(PR_SET_NAME, "dralixd");
            (void)!write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        scratch_dir base;
        ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
        const fs::path own = base.path() / "rt";
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
        std::ofstream(own / "dralixd.pid") << other << "\n";
        std::ofstream(own / "dralixd.served") << "workdir=" << base.path().string() << "\nsua 1 13 0 /dev/null\n";
        ASSERT_EQ(chown(own.c_str(), 64103, 64103), 0);
        const run_result theirs = dralixctl({"-C", base.path().string(), "--runtime-dir", own.string(), "status"});
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
        EXPECT_TRUE(has(theirs.out, "dralixd running, supervisor " + std::to_string(other))) << theirs.out;
        EXPECT_TRUE(has(theirs.out, "sua ")) << theirs.out;
    }
    // A link where the folder should be.
    scratch_dir base;
    const fs::path link = base.path() / "rt";
    fs::create_symlink(rundir_of(*r.daemon), link);
    const run_result linked = dralixctl({"-C", base.path().string(), "--runtime-dir", link.string(), "status"});
    EXPECT_EQ(linked.status, 4) << linked.out;
    EXPECT_TRUE(has(linked.out, link.string() + ": not a folder")) << linked.out;
}

// Accounts other than root and the daemon's that may change which printers
// it serves (through the file or its folder) are named at start and at
// every reload, one notice per way; the daemon serves on.
TEST(Configuration, OthersWhoMayChangeTheFileAreNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    std::unique_ptr<daemon_run> started;
    {
        const umask_scope open_to_all(0);  // the file is made 0666
        started = std::make_unique<daemon_run>(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
    }
    daemon_run& d = *started;
    const fs::path dir = d.dir();
    const std::string file = (dir / "arq_conf.dat").string();
    const std::string notice = "AVISO: Configuracao gravavel por outros usuarios [";
    // Its worker runs: the supervisor takes SIGHUP from here on.
    ASSERT_EQ(d.wait_workers(1).size(), 1u) << d.err_text();
    EXPECT_EQ(d.fault_text(), notice + file + ": todos, modo 0666]\n");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);

    struct writer_case {
        const char* what;
        fs::path path;
        uid_t owner;
        mode_t mode;
        std::string shown;  // the notice's detail, "" for none
    };
    const std::vector<writer_case> cases = {
        {"file writable by its group", file, 0, 0664, file + ": grupo root, modo 0664"},
        {"file writable by all", file, 0, 0646, file + ": todos, modo 0646"},
        {"file of another account", file, 64103, 0644, file + ": dono uid 64103, modo 0644"},
        {"folder writable by all", dir, 0, 0777, dir.string() + ": todos, modo 0777"},
        {"folder of another account", dir, 64103, 0755, dir.string() + ": dono uid 64103, modo 0755"},
        {"sticky folder of root's", dir, 0, 01777, ""},
        {"file and folder the daemon's and root's alone", dir, 0, 0755, ""},
    };
    int reloads = 0;
    for (const writer_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = d.fault_text();
        ASSERT_EQ(chown(c.path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
        ++reloads;
        ASSERT_TRUE(eventually([&] {
            return count_of(d.err_text(), "AVISO: Configuracao recarregada") == static_cast<std::size_t>(reloads);
        })) << d.err_text();
        EXPECT_EQ(d.fault_text(), before + (c.shown.empty() ? "" : notice + c.shown + "]\n"));
        ASSERT_EQ(chown(c.path.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(c.path.c_str(), c.path == dir ? 0700 : 0644), 0);
    }
    EXPECT_EQ(exchange(key, make_request("s"), SOON).value_or(printer_msg{}).result_code, 0) << d.err_text();
}

}  // namespace
}  // namespace dtest
