// dralixctl disable, enable and restart against the installed daemon with
// simulated printers: what a disabled printer answers, that its device is
// free for another program, that the disable outlives a reload and the
// daemon and ends with its entry, that a restart touches one worker, and
// that an account that may merely print is refused.
#include "run_program.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace dtest {
namespace {

// dralixctl WORDS... for the test's daemon (its folder and runtime folder),
// as this account or as `as`.
run_result ctl(const daemon_run& d, std::vector<std::string> words, std::optional<account> as = {}) {
    std::vector<std::string> args{"-C", d.dir().string(), "--runtime-dir", (d.dir() / "dralixd.run").string()};
    args.insert(args.end(), words.begin(), words.end());
    return run_program(DRALIXCTL_BIN, args, {.as = as});
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The JSON object of one printer in `dralixctl status --json`.
std::string status_of(const daemon_run& d, const std::string& name) {
    const std::string json = ctl(d, {"status", "--json"}).out;
    const std::string start = "{\"name\":\"" + name + "\"";
    const auto at = json.find(start);
    if (at == std::string::npos) return {};
    const auto next = json.find("{\"name\":", at + 1);
    return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

long worker_of(const daemon_run& d, const std::string& name) {
    const std::string st = status_of(d, name);
    const auto at = st.find("\"worker\":");
    return at == std::string::npos ? -1 : std::strtol(st.c_str() + at + 9, nullptr, 10);
}

// A request put on the printer's queue without waiting for its reply.
void send_request(int key, const reply_queue& replies, printer_msg request) {
    int id = -1;
    ASSERT_TRUE(eventually([&] { return (id = msgget(key, 0)) != -1; }));
    request.reply_queue = replies.id();
    ASSERT_EQ(msgsnd(id, &request, PRINTER_MSG_TEXT_SIZE, 0), 0);
}

long waiting_in(int key) {
    msqid_ds info{};
    const int id = msgget(key, 0);
    return id >= 0 && msgctl(id, IPC_STAT, &info) == 0 ? static_cast<long>(info.msg_qnum) : -1;
}

int result_of(int key, const std::string& letter) {
    return exchange(key, make_request(letter)).value_or(printer_msg{}).result_code;
}

void write_conf(const daemon_run& d, const std::vector<conf_line>& lines) {
    std::ofstream(d.dir() / "arq_conf.dat", std::ios::binary) << conf_text_of(lines);
}

// Re-reads the file; returns once the daemon says it has.
void reload(const daemon_run& d) {
    const std::size_t before = count_of(d.err_text(), "AVISO: Configuracao recarregada");
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return count_of(d.err_text(), "AVISO: Configuracao recarregada") > before; }))
        << d.err_text();
}

// Disable while one request is at the printer and another waits: the
// first is carried out, the waiting one and every new one are answered
// 1008 without reaching the printer; the device is free for another
// program; enable serves again.
TEST(Control, DisableAnswersAtOnceFreesTheDeviceAndEnableServes) {
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    // Each exchange takes a while, so that a request can be caught at the
    // printer and another waiting behind it (P awaits its reply 90 s).
    sim_printer sim(links.path() / "p0", {"--delay", "2000"});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
    ASSERT_EQ(result_of(key, "P"), 0) << d.err_text();
    const std::string device = fs::canonical(sim.link()).string();
    const long worker = worker_of(d, "caixa1");
    ASSERT_TRUE(holds(static_cast<pid_t>(worker), device));

    reply_queue at_printer, waiting;
    send_request(key, at_printer, make_request("P"));
    ASSERT_TRUE(eventually([&] { return sim.commands().size() == 2; })) << d.err_text();
    send_request(key, waiting, make_request("P"));
    ASSERT_TRUE(eventually([&] { return waiting_in(key) == 1; }));

    const run_result disabled = ctl(d, {"disable", "caixa1", "--reason", "papel preso"});
    ASSERT_EQ(disabled.status, 0) << disabled.out << d.err_text();
    EXPECT_TRUE(std::regex_match(disabled.out, std::regex("caixa1 disabled since [-0-9: ]+: papel preso\n")))
        << disabled.out;
    EXPECT_EQ(at_printer.wait(SOON).value_or(printer_msg{}).result_code, 0) << "the exchange in progress finishes";
    EXPECT_EQ(waiting.wait(SOON).value_or(printer_msg{}).result_code, DRALIX_PORT_FAILED);
    EXPECT_EQ(result_of(key, "P"), DRALIX_PORT_FAILED);
    EXPECT_EQ(result_of(key, "A"), DRALIX_PORT_FAILED) << "also a letter without an exchange";
    EXPECT_EQ(sim.commands().size(), 2u) << "nothing reached the printer after the disable";
    EXPECT_TRUE(has(d.err_text(), "AVISO: impressora desativada [caixa1: papel preso]\n")) << d.err_text();

    // The same worker, without the device; another program may open and
    // lock it.
    EXPECT_EQ(worker_of(d, "caixa1"), worker);
    EXPECT_FALSE(holds(static_cast<pid_t>(worker), device));
    {
        const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }

    // Shown in every view; a disabled printer is no fault for status.
    const std::string st = status_of(d, "caixa1");
    EXPECT_TRUE(has(st, "\"state\":\"disabled\"")) << st;
    EXPECT_TRUE(std::regex_search(st, std::regex("\"disabled_since\":\"\\d{4}-\\d\\d-\\d\\dT[^\"]*\","
                                                 "\"disabled_reason\":\"papel preso\""))) << st;
    const run_result table = ctl(d, {"status"});
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("caixa1 .* disabled since [-0-9: ]+: papel preso\n")))
        << table.out;
    const run_result plugin = ctl(d, {"status", "--plugin"});
    EXPECT_EQ(plugin.status, 1) << plugin.out;
    EXPECT_TRUE(has(plugin.out, "DRALIXD WARNING - caixa1 disabled since ")) << plugin.out;

    const run_result enabled = ctl(d, {"enable", "caixa1"});
    ASSERT_EQ(enabled.status, 0) << enabled.out << d.err_text();
    EXPECT_TRUE(has(d.err_text(), "AVISO: impressora reativada [caixa1]\n")) << d.err_text();
    EXPECT_EQ(result_of(key, "P"), 0) << d.err_text();
    EXPECT_EQ(sim.commands().size(), 3u);
    EXPECT_TRUE(holds(static_cast<pid_t>(worker), device));
    const std::string back = status_of(d, "caixa1");
    EXPECT_TRUE(has(back, "\"state\":\"serving\"")) << back;
    EXPECT_TRUE(has(back, "\"disabled_since\":null,\"disabled_reason\":null")) << back;
}

// The disable is kept in the state folder: a reload (also one that gives
// the entry a new worker) and a new daemon find it, and the printer's port
// is never opened; removing the entry from the file ends it.
TEST(Control, DisableOutlivesReloadAndDaemonAndEndsWithItsEntry) {
    scratch_dir links;
    scratch_dir kept;
    queue_keys keys;
    const int key = keys.add();
    const int other_key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    sim_printer other(links.path() / "p1", {});
    const std::string device = fs::canonical(sim.link()).string();
    // As systemd gives the service its state folder.
    const std::vector<std::string> env{"STATE_DIRECTORY=" + (kept.path() / "state").string()};
    const std::vector<conf_line> both{{"caixa1", key, sim.link().string()}, {"caixa2", other_key, other.link().string()}};
    auto d = std::make_unique<daemon_run>(both, env);
    ASSERT_EQ(result_of(key, "s"), 0) << d->err_text();
    ASSERT_EQ(ctl(*d, {"disable", "caixa1"}).status, 0) << d->err_text();
    EXPECT_TRUE(has(d->err_text(), "AVISO: impressora desativada [caixa1]\n")) << d->err_text();
    EXPECT_TRUE(has(status_of(*d, "caixa1"), "\"disabled_reason\":null")) << "no reason given";
    EXPECT_TRUE(fs::exists(kept.path() / "state" / "caixa1.disabled"));
    const std::size_t commands = sim.commands().size();

    struct step {
        const char* what;
        std::vector<conf_line> lines;
        bool new_worker;
    };
    const std::vector<step> steps{
        {"a reload that keeps the entry", both, false},
        {"a reload that changes it (a new worker)",
         {{"caixa1", key, sim.link().string(), "4800"}, {"caixa2", other_key, other.link().string()}}, true},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        const long before = worker_of(*d, "caixa1");
        write_conf(*d, s.lines);
        reload(*d);
        ASSERT_TRUE(eventually([&] {
            const long now = worker_of(*d, "caixa1");
            return now > 0 && (now != before) == s.new_worker &&
                   has(status_of(*d, "caixa1"), "\"state\":\"disabled\"");
        })) << status_of(*d, "caixa1");
        EXPECT_EQ(result_of(key, "s"), DRALIX_PORT_FAILED);
        EXPECT_EQ(result_of(other_key, "s"), 0);
        EXPECT_FALSE(holds(static_cast<pid_t>(worker_of(*d, "caixa1")), device));
    }

    // A new daemon: the printer is disabled from its worker's start.
    d->process().stop();
    d = std::make_unique<daemon_run>(both, env);
    ASSERT_EQ(result_of(other_key, "s"), 0) << d->err_text();
    ASSERT_TRUE(eventually([&] { return has(status_of(*d, "caixa1"), "\"state\":\"disabled\""); }))
        << d->err_text();
    EXPECT_EQ(result_of(key, "s"), DRALIX_PORT_FAILED);
    EXPECT_FALSE(holds(static_cast<pid_t>(worker_of(*d, "caixa1")), device));
    EXPECT_EQ(sim.commands().size(), commands) << "the port was never used";
    EXPECT_FALSE(has(d->err_text(), "ERRO")) << d->err_text();

    // The entry removed: the disable ends with it; put back, it serves.
    write_conf(*d, {{"caixa2", other_key, other.link().string()}});
    reload(*d);
    EXPECT_FALSE(fs::exists(kept.path() / "state" / "caixa1.disabled"));
    write_conf(*d, both);
    reload(*d);
    EXPECT_EQ(result_of(key, "s"), 0) << d->err_text();
    EXPECT_TRUE(eventually([&] { return has(status_of(*d, "caixa1"), "\"state\":\"serving\""); }));
}

// A restart gives that entry a new worker, which opens the port again;
// the other printer's worker is untouched.
TEST(Control, RestartGivesOneEntryANewWorker) {
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    const int other_key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    sim_printer other(links.path() / "p1", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()},
                                        {"caixa2", other_key, other.link().string()}});
    ASSERT_EQ(result_of(key, "s"), 0) << d.err_text();
    ASSERT_EQ(result_of(other_key, "s"), 0) << d.err_text();
    const long before = worker_of(d, "caixa1");
    const long untouched = worker_of(d, "caixa2");

    const run_result r = ctl(d, {"restart", "caixa1"});
    ASSERT_EQ(r.status, 0) << r.out << d.err_text();
    const long after = worker_of(d, "caixa1");
    EXPECT_NE(after, before);
    EXPECT_TRUE(has(r.out, "caixa1 restarted: worker " + std::to_string(after))) << r.out;
    EXPECT_EQ(worker_of(d, "caixa2"), untouched);
    EXPECT_TRUE(holds(static_cast<pid_t>(after), fs::canonical(sim.link()).string()));
    EXPECT_EQ(result_of(key, "s"), 0) << d.err_text();
    EXPECT_TRUE(has(d.err_text(), "AVISO: impressora reiniciada [caixa1]\n")) << d.err_text();

    // Names the daemon does not serve, and wrong words.
    EXPECT_EQ(ctl(d, {"restart", "caixa9"}).status, 2);
    EXPECT_EQ(ctl(d, {"enable", "caixa1", "--reason", "x"}).status, 2);
    EXPECT_EQ(ctl(d, {"disable"}).status, 2);
}

// An account in the daemon's group, which may print, may neither ask nor
// do by hand what dralixctl does: the state folder and the supervisor are
// closed to it.
TEST(Control, AnAccountThatMayPrintIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
    ASSERT_EQ(result_of(key, "s"), 0) << d.err_text();
    // nobody, in the daemon's group (root's, as the tests run as root).
    const account member{65534, 65534, true};
    const std::vector<std::vector<std::string>> asks{
        {"disable", "caixa1", "--reason", "x"}, {"enable", "caixa1"}, {"restart", "caixa1"}};
    const long worker = worker_of(d, "caixa1");
    for (const auto& words : asks) {
        SCOPED_TRACE(words[0]);
        const run_result r = ctl(d, words, member);
        EXPECT_EQ(r.status, 4) << r.out;
        EXPECT_TRUE(has(r.out, "refused: only root or the service's account")) << r.out;
    }
    EXPECT_TRUE(has(status_of(d, "caixa1"), "\"state\":\"serving\""));
    EXPECT_EQ(worker_of(d, "caixa1"), worker);

    // By hand: no file in the state folder, no signal to the supervisor.
    const fs::path state = d.dir() / "dralixd.state";
    ASSERT_TRUE(fs::is_directory(state));
    const pid_t pid = start_child(member);
    if (pid == 0) {
        const int fd = open((state / "caixa1.disabled").c_str(), O_WRONLY | O_CREAT, 0644);
        const bool wrote = fd >= 0;
        const bool signalled = kill(d.pid(), SIGUSR2) == 0;
        _exit(wrote || signalled ? 1 : 0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the state folder or the supervisor let the account in";
    EXPECT_EQ(result_of(key, "s"), 0);
}

}  // namespace
}  // namespace dtest
