// The installed daemon under systemd's eyes, each socket a stand-in in the
// test's scratch folder: the notify protocol (READY=1 after every worker,
// STATUS= following the printers, the watchdog's pings, STOPPING=1), and
// the journal's entries with their fields (the daemon in a mount namespace
// of its own, where the journal's socket is the test's).
#include "datagram_sink.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace dtest {
namespace {

// The lines of one notify datagram, "NAME=VALUE" each.
std::map<std::string, std::string> notify_fields(const std::string& d) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < d.size()) {
        std::size_t end = d.find('\n', at);
        if (end == std::string::npos) end = d.size();
        const std::string line = d.substr(at, end - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

// Reads the notify socket until a datagram holds `name`=`value` (any value
// when `value` is empty); counts the WATCHDOG=1 pings seen on the way and
// fails on a datagram from any process but `from`. Its fields, or none
// when nothing came in time.
struct notify_reader {
    datagram_sink& sink;
    pid_t from;
    int pings = 0;
    std::vector<std::string> seen;

    std::optional<std::map<std::string, std::string>> until(const std::string& name, const std::string& value) {
        const auto end = std::chrono::steady_clock::now() + SOON;
        while (std::chrono::steady_clock::now() < end) {
            const auto d = sink.next(500ms);
            if (!d) continue;
            EXPECT_EQ(d->sender, from) << "only the supervisor speaks: " << d->bytes;
            seen.push_back(d->bytes);
            const auto f = notify_fields(d->bytes);
            if (f.count("WATCHDOG") != 0) ++pings;
            const auto it = f.find(name);
            if (it != f.end() && (value.empty() || it->second == value)) return f;
        }
        return std::nullopt;
    }
    std::string history() const {
        std::string s;
        for (const std::string& d : seen) s += "[" + d + "] ";
        return s;
    }
};

TEST(Notify, ReadyAfterEveryWorkerStatusFollowsWatchdogAndStop) {
    scratch_dir links;
    queue_keys keys;
    const int serving_key = keys.add();
    const int failing_key = keys.add();
    auto sim = std::make_unique<sim_printer>(links.path() / "p0", std::vector<std::string>{});
    datagram_sink sink((links.path() / "notify").string());
    ASSERT_TRUE(sink.ok());
    // A ping every 100 ms.
    daemon_run d(std::vector<conf_line>{{"caixa1", serving_key, sim->link().string()},
                                        {"caixa2", failing_key, (links.path() / "gone").string()}},
                 {"NOTIFY_SOCKET=" + sink.path(), "WATCHDOG_USEC=200000"});
    notify_reader r{sink, d.pid(), 0, {}};

    // READY=1 comes once both workers have started: one serving, one
    // failing; nothing said READY before.
    const auto ready = r.until("READY", "1");
    ASSERT_TRUE(ready) << r.history() << d.err_text();
    EXPECT_EQ(ready->at("STATUS"), "2 printers: 1 serving, 1 failing") << r.history();
    for (std::size_t i = 0; i + 1 < r.seen.size(); ++i) {
        EXPECT_EQ(notify_fields(r.seen[i]).count("READY"), 0u) << r.history();
    }

    // The printer unplugged: its worker fails at the next request, and the
    // status says so.
    sim.reset();
    (void)exchange(serving_key, make_request("s"), SOON);
    const auto failing = r.until("STATUS", "2 printers: 0 serving, 2 failing");
    ASSERT_TRUE(failing) << r.history() << d.err_text();
    EXPECT_EQ(failing->count("READY"), 0u) << "READY=1 is said once";

    // The watchdog keeps being answered.
    const int before = r.pings;
    while (r.pings < before + 3 && r.until("WATCHDOG", "1")) {
    }
    EXPECT_GE(r.pings, before + 3) << r.history();

    // A reload is bracketed by RELOADING=1 and READY=1.
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(r.until("RELOADING", "1")) << r.history();
    ASSERT_TRUE(r.until("READY", "1")) << r.history();

    // Stopping is said before the daemon ends.
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    ASSERT_TRUE(r.until("STOPPING", "1")) << r.history();
    EXPECT_TRUE(d.process().wait_exit(SOON).has_value());
}

// The daemon run in a mount namespace whose journal socket is `journal`,
// with JOURNAL_STREAM naming its standard error (stderr.txt in `dir`).
std::unique_ptr<child_process> daemon_under_journal(const fs::path& dir, const std::string& conf,
                                                    const std::string& journal) {
    std::ofstream(dir / "arq_conf.dat", std::ios::binary) << conf;
    spawn_options o;
    o.argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", JOURNAL_STAND_IN_SCRIPT, "sh", journal,
              DRALIXD_BIN};
    o.cwd = dir;
    o.unset = {"RUNTIME_DIRECTORY", "DRALIX_CONF_DIR", "NOTIFY_SOCKET"};
    o.stderr_file = dir / "stderr.txt";
    return std::make_unique<child_process>(o);
}

TEST(Journal, PrinterLinesCarryTheirFieldsAndTextUnchanged) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the daemon's own needs root";
    scratch_dir dir;
    queue_keys keys;
    const int serving_key = keys.add();
    const int failing_key = keys.add();
    sim_printer sim(dir.path() / "p0", {});
    const std::string missing = (dir.path() / "gone").string();
    datagram_sink sink((dir.path() / "journal").string());
    ASSERT_TRUE(sink.ok());
    auto d = daemon_under_journal(dir.path(),
                                  conf_text_of({{"caixa1", serving_key, sim.link().string()},
                                                {"caixa2", failing_key, missing}}),
                                  sink.path());
    ASSERT_TRUE(eventually([&] { return msgget(serving_key, 0) != -1; })) << read_file(dir.path() / "stderr.txt");

    // A record of the wrong size on caixa1's queue: refused.
    struct {
        long mtype;
        char text[4];
    } shorty{1, {'s', 0, 0, 0}};
    ASSERT_EQ(msgsnd(msgget(serving_key, 0), &shorty, sizeof shorty.text, 0), 0);

    struct expected_entry {
        std::string message;
        std::string priority;
        std::string printer;  // "": no PRINTER= field
        int key;
        std::string message_id;
    };
    const std::vector<expected_entry> table{
        {"AVISO: dralixd iniciado [2 impressoras]", "5", "", 0, "1cb3cf61c29146feb0eda5c4aa85580e"},
        {"ERRO: Falha abertura porta serial. [" + missing + ": No such file or directory]", "3", "caixa2",
         failing_key, "7bdcc0bf170a4a529add60780ead5f4c"},
        {"ERRO: comunicacoes [1:caixa2]", "3", "caixa2", failing_key, "73b5ba75d85f4f55938af128fa82777b"},
        {"ERRO: Pedido de tamanho incorreto descartado [caixa1: 4 bytes]", "3", "caixa1", serving_key,
         "ca97815cfb554565bb8ae4e8b23bbea0"},
    };
    std::map<std::string, std::map<std::string, std::string>> got;  // by MESSAGE
    std::string all;
    const auto end = std::chrono::steady_clock::now() + SOON;
    while (std::chrono::steady_clock::now() < end) {
        bool complete = true;
        for (const expected_entry& e : table) complete = complete && got.count(e.message) != 0;
        if (complete) break;
        const auto datagram = sink.next(500ms);
        if (!datagram) continue;
        EXPECT_NE(datagram->sender, -1);
        const auto f = journal_fields(datagram->bytes);
        ASSERT_FALSE(f.empty()) << "not a native journal entry: " << datagram->bytes;
        all += f.count("MESSAGE") != 0 ? f.at("MESSAGE") + "\n" : "(no MESSAGE)\n";
        if (f.count("MESSAGE") != 0) got.emplace(f.at("MESSAGE"), f);
    }
    for (const expected_entry& e : table) {
        SCOPED_TRACE(e.message);
        ASSERT_EQ(got.count(e.message), 1u) << "entries:\n" << all;
        const auto& f = got.at(e.message);
        EXPECT_EQ(f.at("PRIORITY"), e.priority);
        EXPECT_EQ(f.at("MESSAGE_ID"), e.message_id);
        EXPECT_EQ(f.at("SYSLOG_IDENTIFIER"), "dralixd");
        if (e.printer.empty()) {
            EXPECT_EQ(f.count("PRINTER"), 0u);
            EXPECT_EQ(f.count("QUEUE_KEY"), 0u);
        } else {
            EXPECT_EQ(f.at("PRINTER"), e.printer);
            EXPECT_EQ(f.at("QUEUE_KEY"), std::to_string(e.key));
        }
        EXPECT_EQ(f.count("RESULT"), 0u);
    }
    // Every line went to the journal; standard error holds none of them.
    d->stop();
    EXPECT_EQ(without_root_notice(read_file(dir.path() / "stderr.txt")), "");
}

}  // namespace
}  // namespace dtest
