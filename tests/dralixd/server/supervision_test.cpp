// The supervisor: one worker per entry in entry order, a rejected file,
// the 60-entry limit, replacement of ended workers and the throttled
// restart of a worker whose device is missing.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace dtest {
namespace {

std::vector<std::unique_ptr<pty_line>> make_ptys(std::size_t n) {
    std::vector<std::unique_ptr<pty_line>> ptys;
    for (std::size_t i = 0; i < n; ++i) ptys.push_back(std::make_unique<pty_line>(daemon_pty()));
    return ptys;
}

std::vector<conf_line> lines_for(const std::vector<std::unique_ptr<pty_line>>& ptys, queue_keys& keys) {
    std::vector<conf_line> lines;
    for (std::size_t i = 0; i < ptys.size(); ++i) {
        lines.push_back({"imp" + std::to_string(i), keys.add(), ptys[i]->slave_path()});
    }
    return lines;
}

// Waits until `workers[i]` holds `ptys[i]` for every i.
bool each_holds_its_own(const std::vector<pid_t>& workers, const std::vector<std::unique_ptr<pty_line>>& ptys) {
    return workers.size() == ptys.size() && eventually([&] {
               for (std::size_t i = 0; i < ptys.size(); ++i) {
                   if (!holds(workers[i], ptys[i]->slave_path())) return false;
               }
               return true;
           });
}

bool group_gone(pid_t pgid) { return kill(-pgid, 0) == -1 && errno == ESRCH; }

TEST(Supervision, StartsOneWorkerPerEntryInEntryOrder) {
    queue_keys keys;
    const auto ptys = make_ptys(3);
    daemon_run d(lines_for(ptys, keys));
    const auto workers = d.wait_workers(3);
    EXPECT_TRUE(each_holds_its_own(workers, ptys));
    // The start's one notice, and nothing else.
    EXPECT_TRUE(eventually([&] { return !d.err_text().empty(); }));
    EXPECT_EQ(d.err_text(), "AVISO: dralixd iniciado [3 impressoras]\n");
}

TEST(Supervision, SixtyOneEntriesStartSixtyWorkers) {
    queue_keys keys;
    auto ptys = make_ptys(61);
    daemon_run d(lines_for(ptys, keys));
    const auto workers = d.wait_workers(60);
    ASSERT_EQ(workers.size(), 60u);
    const std::unique_ptr<pty_line> last = std::move(ptys.back());
    ptys.pop_back();
    EXPECT_TRUE(each_holds_its_own(workers, ptys));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.workers().size(), 60u);
    for (pid_t w : workers) EXPECT_FALSE(holds(w, last->slave_path()));
}

// A rejected speed word anywhere rejects the whole file before any worker
// starts.
TEST(Supervision, RejectedSpeedStartsNoWorker) {
    for (std::size_t bad = 0; bad < 3; ++bad) {
        SCOPED_TRACE(bad);
        queue_keys keys;
        const auto ptys = make_ptys(3);
        auto lines = lines_for(ptys, keys);
        lines[bad].speed = "300";
        daemon_run d(lines);
        const auto status = d.process().wait_exit(SOON);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_EQ(d.err_text(), "ERRO: Configuracao velocidade incorreta [300]\nERRO: arquivo de configuracao.\n");
        EXPECT_TRUE(group_gone(d.pid()));
    }
}

struct exit_case {
    const char* name;
    std::optional<std::string> conf;  // nothing: no file at all
    std::string err;
};

TEST(Supervision, FilesWithoutPrintersEndTheDaemon) {
    const exit_case cases[] = {
        {"missing", std::nullopt, "ERRO: arquivo de configuracao.\n"},
        {"empty", "", "ERRO: Nenhuma impressora configurada [arq_conf.dat]\n"},
        {"comments only", "# caixa 1 /dev/ttyS0 DLX 9600\n\nshort line here\n",
         "ERRO: Nenhuma impressora configurada [arq_conf.dat]\n"},
    };
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = c.conf ? std::make_unique<daemon_run>(*c.conf) : std::make_unique<daemon_run>(daemon_run::no_conf{});
        const auto status = d->process().wait_exit(SOON);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        EXPECT_EQ(d->err_text(), c.err);
    }
}

// A worker that ends, by a signal or otherwise, is replaced for the same
// entry; the other workers keep running.
TEST(Supervision, EndedWorkerIsReplacedAndTheOthersUntouched) {
    queue_keys keys;
    const auto ptys = make_ptys(3);
    daemon_run d(lines_for(ptys, keys));
    auto workers = d.wait_workers(3);
    ASSERT_TRUE(each_holds_its_own(workers, ptys));

    for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const pid_t victim = workers[1];
        ASSERT_EQ(kill(victim, sig), 0);
        std::vector<pid_t> now;
        ASSERT_TRUE(eventually([&] {
            now = d.workers();
            return now.size() == 3 && std::find(now.begin(), now.end(), victim) == now.end();
        }));
        EXPECT_NE(std::find(now.begin(), now.end(), workers[0]), now.end());
        EXPECT_NE(std::find(now.begin(), now.end(), workers[2]), now.end());
        const pid_t replacement = now.back();  // the newest child
        EXPECT_TRUE(eventually([&] { return holds(replacement, ptys[1]->slave_path()); }));
        workers[1] = replacement;
    }
}

struct cpu_sample {
    double cpu_s;  // the supervisor's CPU time and that of its ended workers
    std::chrono::steady_clock::time_point at;
};

cpu_sample sample(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    std::vector<std::string> fields;
    // The command name may hold blanks; it ends with the last ')'.
    std::string all = in.str();
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    while (rest >> field) fields.push_back(field);
    // After the name: state is field 3, utime 14 .. cstime 17.
    double ticks = 0;
    for (int f = 14; f <= 17; ++f) ticks += std::stod(fields[static_cast<std::size_t>(f - 3)]);
    return {ticks / static_cast<double>(sysconf(_SC_CLK_TCK)), std::chrono::steady_clock::now()};
}

// Failed starts of the printer, as its worker counts them in the runtime
// folder (the log prints a repeating failure only now and then).
std::size_t starts_in(const daemon_run& d, const char* name) {
    std::istringstream in(read_file(d.dir() / "dralixd.run" / (std::string(name) + ".state")));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("failures=", 0) == 0) return std::stoul(line.substr(9));
    }
    return 0;
}

// A device that is missing makes every start fail at once: the worker is
// started again about once a second, not in a busy loop.
TEST(Supervision, MissingDeviceIsRetriedAboutOnceASecond) {
    queue_keys keys;
    daemon_run d({{"ausente", keys.add(), "/dev/drx-no-such-tty"}});
    ASSERT_TRUE(eventually([&] { return starts_in(d, "ausente") >= 1; }));

    const cpu_sample before = sample(d.pid());
    const std::size_t starts_before = starts_in(d, "ausente");
    std::this_thread::sleep_for(5s);
    const cpu_sample after = sample(d.pid());
    const std::size_t starts = starts_in(d, "ausente") - starts_before;

    const double wall = std::chrono::duration<double>(after.at - before.at).count();
    EXPECT_LT((after.cpu_s - before.cpu_s) / wall, 0.25);
    EXPECT_GE(starts, 2u);
    EXPECT_LE(starts, 7u);  // about one a second over 5 s
    EXPECT_NE(d.err_text().find("ERRO: Falha abertura porta serial. [/dev/drx-no-such-tty: "), std::string::npos);
}

}  // namespace
}  // namespace dtest
