// The daemon's life around its requests, on the installed daemon with real
// queues and simulated printers: a clean stop, a supervisor that dies, a
// port that is down, a client that left, a reply queue that stays full,
// a second daemon on the same configuration and a reload of arq_conf.dat.
// In every case a request that never reached the printer is answered 1008.
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dtest {
namespace {

bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

struct client_result {
    int status;  // exit status, -1 when it did not end
    std::string err;
};

// The installed dralix-client with `args`.
client_result run_client(std::vector<std::string> args) {
    scratch_dir dir;
    spawn_options o;
    o.argv = {DRALIX_CLIENT_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stderr_file = dir.path() / "err";
    child_process c(o);
    const auto status = c.wait_exit(120s);
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, read_file(dir.path() / "err")};
}

// Puts `request` on the key's queue, naming `replies` for the answer.
void put(int key, printer_msg request, const reply_queue& replies) {
    int id = -1;
    ASSERT_TRUE(eventually([&] { return (id = msgget(key, 0)) != -1; }));
    request.reply_queue = replies.id();
    ASSERT_EQ(msgsnd(id, &request, PRINTER_MSG_TEXT_SIZE, 0), 0);
}

// The mode bits of the key's queue, -1 when there is none.
int queue_mode(int key) {
    msqid_ds info{};
    const int id = msgget(key, 0);
    if (id < 0 || msgctl(id, IPC_STAT, &info) != 0) return -1;
    return static_cast<int>(info.msg_perm.mode & 0777);
}

// Messages waiting in the key's queue.
long waiting(int key) {
    msqid_ds info{};
    const int id = msgget(key, 0);
    if (id < 0 || msgctl(id, IPC_STAT, &info) != 0) return -1;
    return static_cast<long>(info.msg_qnum);
}

// A printer that answers after a pause, so that an exchange is in progress
// while the test acts. Requests sent to it use letters with a 90 s reply
// time-out ('$', 'Y'), so that the pause never fails them.
constexpr const char* SLOW_MS = "1500";

struct stop_case {
    const char* name;
    int sig;
    bool kill_supervisor;  // the supervisor is killed outright, not asked
};

// One request in the exchange, two waiting: the first is answered by the
// printer, the others with 1008 without reaching it; no process is left
// and the queue stays, closed, holding the key for the next start.
TEST(Lifecycle, StopFinishesTheExchangeAndAnswersTheRestWith1008) {
    const stop_case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"supervisor killed", SIGKILL, true},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        printer_rig r({"--delay", SLOW_MS});
        const auto workers = r.daemon->wait_workers(1);
        ASSERT_EQ(workers.size(), 1u);

        reply_queue first, second, third;
        put(r.key, patterned('$'), first);
        ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 1; }));
        put(r.key, patterned('!'), second);
        put(r.key, patterned('#'), third);
        ASSERT_EQ(waiting(r.key), 2);

        ASSERT_EQ(kill(r.daemon->pid(), c.sig), 0);
        const auto a = first.wait(SOON);
        const auto b = second.wait(SOON);
        const auto d = third.wait(SOON);
        ASSERT_TRUE(a && b && d) << r.daemon->err_text();
        EXPECT_EQ(a->result_code, 0);
        EXPECT_EQ(b->result_code, DRALIX_PORT_FAILED);
        EXPECT_EQ(d->result_code, DRALIX_PORT_FAILED);
        EXPECT_EQ(d->payload[0], '#');

        const auto status = r.daemon->process().wait_exit(SOON);
        ASSERT_TRUE(status.has_value());
        if (c.kill_supervisor) {
            EXPECT_TRUE(WIFSIGNALED(*status));
        } else {
            EXPECT_TRUE(WIFEXITED(*status));
            EXPECT_EQ(WEXITSTATUS(*status), 0);
        }
        EXPECT_TRUE(eventually([&] { return gone(workers[0]); }));
        EXPECT_EQ(r.sim->commands().size(), 1u);
        // The queue is closed, so that clients are told at once that no
        // daemon serves the printer, but kept: nobody takes the key.
        EXPECT_TRUE(eventually([&] { return queue_mode(r.key) == 0400; })) << queue_mode(r.key);
        EXPECT_EQ(r.daemon->fault_text(), "");
        EXPECT_EQ(count_of(r.daemon->err_text(), "AVISO: dralixd encerrado\n"), c.kill_supervisor ? 0u : 1u);

        // What a client sends now fails at once with exit status 5.
        const auto t0 = std::chrono::steady_clock::now();
        const auto res = run_client({"--key", std::to_string(r.key), "--timeout", "60", "!"});
        EXPECT_EQ(res.status, 5) << res.err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the time-out was waited out";
    }
}

// A stop with several idle printers ends every worker and then the
// supervisor, with status 0.
TEST(Lifecycle, StopWithIdlePrintersEndsEveryProcess) {
    scratch_dir links;
    queue_keys keys;
    std::vector<std::unique_ptr<sim_printer>> sims;
    std::vector<conf_line> lines;
    for (int i = 0; i < 4; ++i) {
        sims.push_back(std::make_unique<sim_printer>(links.path() / ("p" + std::to_string(i)), std::vector<std::string>{}));
        lines.push_back({"imp" + std::to_string(i), keys.add(), sims.back()->link().string()});
    }
    daemon_run d(lines);
    const auto workers = d.wait_workers(4);
    ASSERT_EQ(workers.size(), 4u);
    for (const conf_line& l : lines) ASSERT_TRUE(eventually([&] { return msgget(l.key, 0) != -1; }));
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    const auto status = d.process().wait_exit(SOON);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    for (pid_t w : workers) EXPECT_TRUE(gone(w));
}

// An account other than the test's, without a name and of this test
// process alone (no other test runs a dralixd under it): a queue it makes
// on a key is another account's to the daemon.
const uid_t OTHER_ACCOUNT = static_cast<uid_t>(64500 + getpid() % 400);

// Makes the key's queue as OTHER_ACCOUNT in a child that stays until the
// returned process is ended, named `name` as ps shows it; -1 on failure.
pid_t hold_queue_as_other(int key, const char* name) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const gid_t g = OTHER_ACCOUNT;
        if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(OTHER_ACCOUNT) != 0) _exit(100);
        (void)prctl(PR_SET_NAME, name);
        const char ok = msgget(key, IPC_CREAT | 0666) == -1 ? 'n' : 'y';
        (void)!write(ready[1], &ok, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok == 'y') return pid;
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return -1;
}

// The holding process, ended with the test whatever the test's outcome.
struct queue_holder {
    queue_holder(int key, const char* name) : pid(hold_queue_as_other(key, name)) {}
    ~queue_holder() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    queue_holder(const queue_holder&) = delete;
    queue_holder& operator=(const queue_holder&) = delete;
    pid_t pid;
};

std::string other_account_name() {
    const passwd* pw = getpwuid(OTHER_ACCOUNT);
    return pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string();
}

struct foreign_stop_case {
    const char* name;
    int sig;
    bool kill_supervisor;
};

// A worker waiting on a key whose queue another account holds still ends
// on the daemon's stop, and when its supervisor is killed outright: no
// process is left, and the other account's queue is untouched.
TEST(Lifecycle, StopEndsAWorkerWaitingOnAnotherAccountsQueue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another account";
    const foreign_stop_case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"supervisor killed", SIGKILL, true},
    };
    for (const foreign_stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        const queue_holder holder(key, "squatter");
        ASSERT_GT(holder.pid, 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
        const auto workers = d.wait_workers(1);
        ASSERT_EQ(workers.size(), 1u);
        const std::string line = "ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q " +
                                 std::to_string(msgget(key, 0)) + " [" + std::to_string(key) + ": uid " +
                                 std::to_string(OTHER_ACCOUNT) + other_account_name() + "]\n";
        ASSERT_TRUE(eventually([&] { return d.fault_text() == line; })) << d.err_text();

        ASSERT_EQ(kill(d.pid(), c.sig), 0);
        if (c.kill_supervisor) {
            EXPECT_TRUE(eventually([&] { return gone(workers[0]); })) << "the worker outlived its supervisor";
        } else {
            const auto status = d.process().wait_exit(SOON);
            ASSERT_TRUE(status.has_value()) << "the daemon did not stop: " << d.err_text();
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            EXPECT_TRUE(gone(workers[0]));
            EXPECT_EQ(count_of(d.err_text(), "AVISO: dralixd encerrado\n"), 1u) << d.err_text();
        }
        EXPECT_EQ(d.fault_text(), line);
        msqid_ds ds{};
        ASSERT_EQ(msgctl(msgget(key, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_perm.uid, OTHER_ACCOUNT);
        EXPECT_EQ(ds.msg_perm.mode & 0777, 0666u);
        EXPECT_EQ(sim.commands().size(), 0u);
    }
}

// The line of a key another account holds names that account, and never
// advises removing the queue of another daemon: one whose account runs a
// dralixd.
TEST(Lifecycle, ForeignQueueLineNamesItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a queue as another account";
    struct owner_case {
        const char* holder_name;  // the holding process as ps shows it
        bool daemon;              // whether that is a running dralixd
    };
    const owner_case cases[] = {{"squatter", false}, {"dralixd", true}};
    for (const owner_case& c : cases) {
        SCOPED_TRACE(c.holder_name);
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        const queue_holder holder(key, c.holder_name);
        ASSERT_GT(holder.pid, 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
        const std::string who = "[" + std::to_string(key) + ": uid " + std::to_string(OTHER_ACCOUNT) +
                                other_account_name() + "]\n";
        const std::string line =
            c.daemon ? "ERRO: Fila de mensagens de outro usuario recusada, pertence a outro dralixd " + who
                     : "ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q " +
                           std::to_string(msgget(key, 0)) + " " + who;
        EXPECT_TRUE(eventually([&] { return d.fault_text() == line; })) << d.err_text();
    }
}

// A stopped daemon keeps its key: its closed queue refuses every other
// account, and the next daemon on the file opens it again and serves.
TEST(Lifecycle, NextStartReopensTheClosedQueue) {
    printer_rig r({});
    ASSERT_EQ(r.ask(patterned('!')).result_code, 0);
    const int id = msgget(r.key, 0);
    ASSERT_EQ(kill(r.daemon->pid(), SIGTERM), 0);
    ASSERT_TRUE(r.daemon->process().wait_exit(SOON).has_value());
    ASSERT_EQ(queue_mode(r.key), 0400);
    EXPECT_EQ(msgget(r.key, 0), id);
    if (geteuid() == 0) {
        // Another account can neither use the key's queue nor make its own.
        std::fflush(nullptr);
        const int key = r.key;
        const pid_t p = fork();
        if (p == 0) {
            const gid_t g = OTHER_ACCOUNT;
            if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(OTHER_ACCOUNT) != 0) _exit(100);
            printer_msg m = patterned('!');
            const int q = msgget(key, IPC_CREAT | 0666);
            _exit(q == -1 && msgsnd(id, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == -1 ? 0 : 1);
        }
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "another account took the closed key";
    }
    daemon_run again(std::vector<conf_line>{{"caixa1", r.key, r.sim->link().string()}});
    ASSERT_TRUE(eventually([&] { return queue_mode(r.key) == 0666; })) << again.err_text();
    EXPECT_EQ(msgget(r.key, 0), id);
    const auto reply = exchange(r.key, patterned('!'));
    ASSERT_TRUE(reply.has_value()) << again.err_text();
    EXPECT_EQ(reply->result_code, 0);
    EXPECT_EQ(again.fault_text(), "");
}

struct port_down_case {
    const char* name;
    std::string option;
    bool sim_ends_mid_exchange;  // else the device is missing
};

// A worker whose port is down answers what waits in its queue with 1008
// instead of leaving it for a later worker to carry out.
TEST(Lifecycle, PortThatIsDownAnswersWaitingRequestsWith1008) {
    const port_down_case cases[] = {
        {"missing at start", "", false},
        {"missing for a #dtroff request", "#dtroff", false},
        {"lost during an exchange", "", true},
    };
    for (const port_down_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        queue_keys keys;
        const int key = keys.add();
        auto sim = std::make_unique<sim_printer>(dir.path() / "p0", std::vector<std::string>{"--delay", SLOW_MS});
        const fs::path device = dir.path() / "dev0";
        fs::create_symlink(fs::read_symlink(sim->link()), device);
        std::vector<std::string> env;
        if (!c.option.empty()) env = modemshim_env(dir.path() / "lines.log");
        daemon_run d({{"caixa3", key, device.string(), "9600", c.option}}, env);
        ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
        ASSERT_EQ(d.wait_workers(1).size(), 1u);

        reply_queue in_exchange, second, third;
        if (c.sim_ends_mid_exchange) {
            put(key, patterned('$'), in_exchange);
            ASSERT_TRUE(eventually([&] { return sim->commands().size() == 1; }));
            put(key, patterned('!'), second);
            put(key, patterned('!'), third);
            sim.reset();  // the device hangs up under the exchange
            const auto a = in_exchange.wait(SOON);
            ASSERT_TRUE(a.has_value()) << d.err_text();
            EXPECT_EQ(a->result_code, DRALIX_NO_REPLY);
        } else {
            fs::remove(device);
            if (c.option.empty()) {
                // Let the running worker go; its successors find no device.
                ASSERT_TRUE(eventually([&] { return d.workers().size() == 1; }));
                kill(d.workers()[0], SIGKILL);
                ASSERT_TRUE(eventually([&] { return count_of(d.err_text(), "ERRO: comunicacoes [1:caixa3]") >= 1; }));
            }
            put(key, patterned('!'), second);
            put(key, patterned('!'), third);
        }
        const auto b = second.wait(SOON);
        const auto e = third.wait(SOON);
        ASSERT_TRUE(b && e) << d.err_text();
        EXPECT_EQ(b->result_code, DRALIX_PORT_FAILED);
        EXPECT_EQ(e->result_code, DRALIX_PORT_FAILED);
        EXPECT_EQ(waiting(key), 0);
        if (sim) {
            EXPECT_EQ(sim->commands().size(), 0u);
        }
    }
}

// A request whose client removed its reply queue is not carried out; the
// line about it comes at most once a minute, also across worker restarts.
TEST(Lifecycle, DepartedClientIsNotServed) {
    printer_rig r({"--delay", SLOW_MS});
    constexpr std::string_view line = "ERRO: Fila de resposta inexistente, pedido nao executado [caixa1: ";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round == 2) {
            // A new worker keeps to the same once-a-minute limit.
            const auto before = r.daemon->wait_workers(1);
            ASSERT_EQ(before.size(), 1u);
            kill(before[0], SIGKILL);
            ASSERT_TRUE(eventually([&] {
                const auto now = r.daemon->workers();
                return now.size() == 1 && now[0] != before[0];
            }));
        }
        const std::size_t served = r.sim->commands().size();
        reply_queue busy, later;
        put(r.key, patterned('$'), busy);
        ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == served + 1; }));
        {
            reply_queue leaving;
            put(r.key, patterned('#'), leaving);
        }  // the client is gone before the worker reaches its request
        put(r.key, patterned('Y'), later);
        ASSERT_TRUE(busy.wait(SOON).has_value());
        const auto l = later.wait(SOON);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->result_code, 0);
        const auto commands = r.sim->commands();
        ASSERT_EQ(commands.size(), served + 2);
        EXPECT_EQ(commands.back().substr(0, 2), "59");  // 'Y', never '#'
        EXPECT_EQ(count_of(r.daemon->err_text(), line), 1u) << r.daemon->err_text();
    }
}

// A reply queue filled up while its request is at the printer loses the
// reply at once, which says so, naming the printer and the queue, at most
// once a minute; a request whose reply queue is full already is not
// carried out, and says so too.
TEST(Lifecycle, DroppedReplyPrintsOneLine) {
    // The printer answers late, so that the queue is filled during the
    // exchange (the test fills it as soon as the printer has the command).
    printer_rig r({"--delay", "3000"});
    reply_queue full;
    msqid_ds info{};
    ASSERT_EQ(msgctl(full.id(), IPC_STAT, &info), 0);
    info.msg_qbytes = PRINTER_MSG_TEXT_SIZE;  // room for one record
    ASSERT_EQ(msgctl(full.id(), IPC_SET, &info), 0);
    const printer_msg filler = patterned('A');

    const std::string line =
        "ERRO: Resposta descartada, fila de resposta cheia [caixa1: " + std::to_string(full.id()) + "]\n";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::size_t before = r.sim->commands().size();
        put(r.key, patterned('!'), full);
        ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == before + 1; }, 60s));
        ASSERT_EQ(msgsnd(full.id(), &filler, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT), 0);
        // The worker is free again once the reply is dropped.
        const auto next = exchange(r.key, patterned('!'), 60s);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(count_of(r.daemon->err_text(), line), 1u) << r.daemon->err_text();
        // The filler alone was there; taken, so that the next round has room.
        printer_msg taken{};
        ASSERT_GE(msgrcv(full.id(), &taken, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT), 0);
        EXPECT_EQ(taken.payload[0], 'A');
        ASSERT_EQ(msgctl(full.id(), IPC_STAT, &info), 0);
        EXPECT_EQ(info.msg_qnum, 0u);
    }
    ASSERT_EQ(msgsnd(full.id(), &filler, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT), 0);
    put(r.key, patterned('!'), full);
    const std::size_t before = r.sim->commands().size();
    ASSERT_TRUE(exchange(r.key, patterned('!'), 60s).has_value());
    EXPECT_EQ(r.sim->commands().size(), before + 1) << "only the second request reached the printer";
    EXPECT_EQ(count_of(r.daemon->err_text(), "ERRO: Fila de resposta cheia, pedido nao executado [caixa1: " +
                                                 std::to_string(full.id()) + "]\n"),
              1u)
        << r.daemon->err_text();
}

// A second daemon on the same configuration ends at once with one line;
// the first one goes on serving.
TEST(Lifecycle, SecondDaemonOnTheSameConfigurationEnds) {
    printer_rig r({});
    ASSERT_EQ(r.daemon->wait_workers(1).size(), 1u);
    spawn_options o;
    o.argv = {DRALIXD_BIN};
    o.cwd = r.daemon->dir();
    o.unset = {"RUNTIME_DIRECTORY", "DRALIX_CONF_DIR"};  // as the first one: its scratch folder only
    o.stderr_file = r.daemon->dir() / "second.txt";
    child_process second(o);
    const auto status = second.wait_exit(SOON);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    const std::string err = without_root_notice(read_file(o.stderr_file));
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_EQ(err.rfind("ERRO: dralixd ja em execucao com esta configuracao [", 0), 0u) << err;
    EXPECT_EQ(r.ask(patterned('!')).result_code, 0);
    EXPECT_EQ(r.daemon->workers().size(), 1u);
}

void write_conf(const fs::path& dir, const std::vector<conf_line>& lines) {
    std::ofstream(dir / "arq_conf.tmp", std::ios::binary) << conf_text_of(lines);
    fs::rename(dir / "arq_conf.tmp", dir / "arq_conf.dat");
}

pid_t worker_holding(const daemon_run& d, const std::string& device) {
    for (pid_t w : d.workers()) {
        if (holds(w, device)) return w;
    }
    return -1;
}

// SIGHUP: an entry whose line moved keeps its worker, a removed entry's
// worker ends, a changed entry gets a new worker, a new entry one of its
// own; a rejected file changes nothing.
TEST(Lifecycle, ReloadTouchesOnlyWhatChanged) {
    scratch_dir links;
    queue_keys keys;
    std::vector<std::unique_ptr<sim_printer>> sims;
    std::vector<std::string> dev;
    for (int i = 0; i < 4; ++i) {
        sims.push_back(std::make_unique<sim_printer>(links.path() / ("p" + std::to_string(i)), std::vector<std::string>{}));
        dev.push_back(fs::read_symlink(sims.back()->link()).string());
    }
    const int k0 = keys.add(), k1 = keys.add(), k2 = keys.add(), k3 = keys.add();
    daemon_run d(std::vector<conf_line>{{"removed", k0, dev[0]}, {"kept", k1, dev[1]}, {"changed", k2, dev[2]}});
    ASSERT_EQ(d.wait_workers(3).size(), 3u);
    pid_t before[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(eventually([&] { return (before[i] = worker_holding(d, dev[static_cast<std::size_t>(i)])) > 0; }));
    }
    // A worker makes its queue once its port is open, when it first waits:
    // every queue is there before the reload, so that what stays is seen.
    for (const int k : {k0, k1, k2}) ASSERT_TRUE(eventually([&] { return msgget(k, 0) != -1; }));

    write_conf(d.dir(), {{"added", k3, dev[3]}, {"changed", k2, dev[2], "4800"}, {"kept", k1, dev[1]}});
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return gone(before[0]) && gone(before[2]); }));
    pid_t changed = -1, added = -1;
    ASSERT_TRUE(eventually([&] {
        changed = worker_holding(d, dev[2]);
        added = worker_holding(d, dev[3]);
        return changed > 0 && added > 0;
    }));
    EXPECT_EQ(worker_holding(d, dev[1]), before[1]);
    EXPECT_NE(changed, before[2]);
    EXPECT_EQ(worker_holding(d, dev[0]), -1);
    // The removed entry's queue goes with it; the changed entry's stays.
    EXPECT_TRUE(eventually([&] { return msgget(k0, 0) == -1; }));
    EXPECT_NE(msgget(k2, 0), -1);
    EXPECT_EQ(d.wait_workers(3).size(), 3u);
    EXPECT_TRUE(exchange(k3, patterned('!')).has_value());
    EXPECT_TRUE(exchange(k1, patterned('!')).has_value());
    EXPECT_EQ(count_of(d.err_text(), "AVISO: Configuracao recarregada [1 mantidas, 2 iniciadas, 2 encerradas]\n"), 1u)
        << d.err_text();

    // A rejected file: the usual lines, then one saying nothing changed.
    const auto running = d.workers();
    write_conf(d.dir(), {{"kept", k1, dev[1], "300"}});
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return count_of(d.err_text(), "impressoras em uso mantidas") == 1; }));
    EXPECT_EQ(d.fault_text(),
              "ERRO: Configuracao velocidade incorreta [300]\n"
              "ERRO: arquivo de configuracao.\n"
              "ERRO: Configuracao nao recarregada, impressoras em uso mantidas [arq_conf.dat]\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.workers(), running);
    EXPECT_TRUE(exchange(k2, patterned('!')).has_value());
}

// A reload that changes an entry but keeps its key: the request in the
// exchange is answered by the old worker, the one waiting behind it is
// served by the new worker, never answered 1008.
TEST(Lifecycle, ReloadHandsWaitingRequestsToTheNewWorker) {
    struct change_case {
        const char* name;
        std::string new_name;
        std::string speed;
    };
    const change_case cases[] = {{"speed changed", "caixa1", "4800"}, {"name changed", "caixa9", "9600"}};
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        printer_rig r({"--delay", SLOW_MS});
        const auto workers = r.daemon->wait_workers(1);
        ASSERT_EQ(workers.size(), 1u);
        reply_queue first, second;
        put(r.key, patterned('$'), first);
        ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 1; }));
        put(r.key, patterned('Y'), second);
        write_conf(r.daemon->dir(), {{c.new_name, r.key, r.sim->link().string(), c.speed}});
        ASSERT_EQ(kill(r.daemon->pid(), SIGHUP), 0);
        const auto a = first.wait(SOON);
        const auto b = second.wait(SOON);
        ASSERT_TRUE(a && b) << r.daemon->err_text();
        EXPECT_EQ(a->result_code, 0);
        EXPECT_EQ(b->result_code, 0) << "the waiting request was not handed over";
        EXPECT_EQ(r.sim->commands().size(), 2u);
        EXPECT_TRUE(gone(workers[0]));
        EXPECT_EQ(r.daemon->fault_text(), "");
    }
}

// Marks and locks in the runtime folder of devices and device servers that
// no entry serves any more are removed at a reload (as at a start); those
// of served entries stay.
TEST(Lifecycle, ReloadTidiesTheRuntimeFolder) {
    scratch_dir links;
    queue_keys keys;
    sim_printer kept(links.path() / "kept", {});
    sim_printer gone_sim(links.path() / "gone", {});
    const int k0 = keys.add(), k1 = keys.add();
    daemon_run d(std::vector<conf_line>{{"kept", k0, kept.link().string()}, {"gone", k1, gone_sim.link().string()}});
    ASSERT_EQ(d.wait_workers(2).size(), 2u);
    ASSERT_TRUE(eventually([&] { return msgget(k0, 0) != -1 && msgget(k1, 0) != -1; })) << d.err_text();
    const fs::path run = d.dir() / "dralixd.run";
    const auto mark_of = [](const fs::path& link) {
        struct stat st {};
        if (stat(link.c_str(), &st) != 0) return std::string();
        char hex[32];
        std::snprintf(hex, sizeof hex, "line-%llx.mark", static_cast<unsigned long long>(st.st_rdev));
        return std::string(hex);
    };
    const std::string kept_mark = mark_of(kept.link());
    const std::string gone_mark = mark_of(gone_sim.link());
    ASSERT_TRUE(eventually([&] { return fs::exists(run / kept_mark) && fs::exists(run / gone_mark); }));
    // Left by devices and servers of earlier configurations.
    const std::vector<std::string> stale = {"line-fffff0.mark", "link-tcp%3A%2F%2F192.0.2.1%3A4001.lock"};
    for (const std::string& f : stale) std::ofstream(run / f) << '\0';

    write_conf(d.dir(), {{"kept", k0, kept.link().string()}});
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(run / stale[0]) && !fs::exists(run / stale[1]) && !fs::exists(run / gone_mark);
    })) << d.err_text();
    EXPECT_TRUE(fs::exists(run / kept_mark));
    EXPECT_TRUE(fs::exists(run / "kept.state"));
    EXPECT_EQ(exchange(k0, patterned('!')).value_or(printer_msg{}).result_code, 0);
}

// A printer that goes away between two requests and comes back on the same
// path (printer-sim ended and started again: a new pty behind the link) is
// served at the first request after it is back, not answered 1008.
TEST(Lifecycle, PrinterBackOnItsPathIsServedAtOnce) {
    struct back_case {
        const char* name;
        std::string option;
    };
    const back_case cases[] = {{"port kept open", ""}, {"#dtroff", "#dtroff"}};
    for (const back_case& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        queue_keys keys;
        const int key = keys.add();
        const fs::path link = dir.path() / "p0";
        auto sim = std::make_unique<sim_printer>(link, std::vector<std::string>{});
        std::vector<std::string> env;
        if (!c.option.empty()) env = modemshim_env(dir.path() / "lines.log");
        daemon_run d({{"caixa1", key, link.string(), "9600", c.option}}, env);
        const auto first = exchange(key, patterned('!'));
        ASSERT_TRUE(first.has_value()) << d.err_text();
        EXPECT_EQ(first->result_code, 0);
        const auto workers = d.wait_workers(1);
        ASSERT_EQ(workers.size(), 1u);

        sim.reset();
        std::error_code ec;
        fs::remove(link, ec);
        sim = std::make_unique<sim_printer>(link, std::vector<std::string>{});
        const auto second = exchange(key, patterned('!'));
        ASSERT_TRUE(second.has_value()) << d.err_text();
        EXPECT_EQ(second->result_code, 0) << d.err_text();
        EXPECT_EQ(sim->commands().size(), 2u);  // one record file for both runs
        EXPECT_EQ(d.workers(), workers) << "served by a new worker, not at once";
        EXPECT_EQ(d.fault_text(), "");
    }
}

}  // namespace
// Several entries naming one device: every worker starts and serves, their
// exchanges take turns on the line (the printer records each frame whole,
// once, and each client's in its order), and each exchange runs at its own
// entry's speed, whichever entry had the line before.
TEST(Lifecycle, EntriesSharingAPortTakeTurns) {
    constexpr int ENTRIES = 8;
    constexpr int ROUNDS = 4;
    const char* speeds[] = {"9600", "4800", "2400", "1200"};
    scratch_dir links;
    queue_keys keys;
    sim_printer sim(links.path() / "shared", {"--echo", "--echo-speed", "--delay", "20"});
    const std::string device = fs::read_symlink(sim.link()).string();
    std::vector<conf_line> lines;
    for (int i = 0; i < ENTRIES; ++i) {
        // Half the entries name the device by its link: one device all the same.
        const std::string path = i % 2 == 0 ? device : sim.link().string();
        lines.push_back({"caixa" + std::to_string(i), keys.add(), path, speeds[i % 4]});
    }
    daemon_run d(lines);
    ASSERT_EQ(d.wait_workers(ENTRIES).size(), static_cast<std::size_t>(ENTRIES));

    // Each client sends its requests one after another, all clients at once.
    // 'C' sends the request's own length; its reply comes back as data.
    auto request_of = [](int entry, int round) {
        std::string text = "C" + std::to_string(entry) + "-" + std::to_string(round) + "-";
        text.resize(120, static_cast<char>('a' + entry));
        return text;
    };
    std::vector<std::vector<std::optional<printer_msg>>> answers(ENTRIES, std::vector<std::optional<printer_msg>>(ROUNDS));
    std::vector<std::thread> clients;
    for (int i = 0; i < ENTRIES; ++i) {
        clients.emplace_back([&, i] {
            for (int r = 0; r < ROUNDS; ++r) {
                const std::string text = request_of(i, r);
                answers[i][r] = exchange(lines[i].key, make_request(text, static_cast<int>(text.size())), 4 * SOON);
            }
        });
    }
    for (std::thread& t : clients) t.join();

    std::vector<std::string> sent;
    for (int i = 0; i < ENTRIES; ++i) {
        for (int r = 0; r < ROUNDS; ++r) {
            SCOPED_TRACE(testing::Message() << "entry " << i << " round " << r);
            const std::string text = request_of(i, r);
            sent.push_back(to_hex(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
            const auto& a = answers[i][r];
            ASSERT_TRUE(a.has_value()) << d.err_text();
            EXPECT_EQ(a->result_code, 0);
            const std::string expected = " 000" + text + speeds[i % 4];
            ASSERT_EQ(a->payload_len, static_cast<int>(expected.size()));
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->payload), expected.size()), expected);
        }
    }
    // Every frame reached the printer whole and once: a frame mixed with
    // another's bytes would fail its check and be sent again, or be lost.
    std::vector<std::string> recorded = sim.commands();
    for (int i = 0; i < ENTRIES; ++i) {
        std::vector<std::string> own;
        const std::string prefix = to_hex(reinterpret_cast<const unsigned char*>(request_of(i, 0).data()), 2);
        for (const std::string& c : recorded) {
            if (c.compare(0, prefix.size(), prefix) == 0) own.push_back(c);
        }
        std::vector<std::string> expected(sent.begin() + i * ROUNDS, sent.begin() + (i + 1) * ROUNDS);
        EXPECT_EQ(own, expected) << "entry " << i;
    }
    std::sort(recorded.begin(), recorded.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(recorded, sent);
    EXPECT_EQ(d.fault_text(), "");
}

// Sixty entries on one device, the most a daemon serves: every one of them
// serves. The line is let fall quiet once, not once per entry in turn
// (sixty seconds one after another, past the waits below).
TEST(Lifecycle, SixtyEntriesOnOneDeviceAllServe) {
    constexpr int ENTRIES = 60;
    scratch_dir links;
    queue_keys keys;
    sim_printer sim(links.path() / "shared", {"--echo"});
    std::vector<conf_line> lines;
    for (int i = 0; i < ENTRIES; ++i) lines.push_back({"caixa" + std::to_string(i), keys.add(), sim.link().string()});
    daemon_run d(lines);
    std::vector<printer_msg> requests;
    std::vector<std::unique_ptr<reply_queue>> replies;
    for (int i = 0; i < ENTRIES; ++i) {
        int id = -1;
        ASSERT_TRUE(eventually([&] { return (id = msgget(lines[static_cast<std::size_t>(i)].key, 0)) >= 0; }))
            << "entry " << i << ": " << d.err_text();
        replies.push_back(std::make_unique<reply_queue>());
        printer_msg m = patterned('C', 6);
        std::snprintf(reinterpret_cast<char*>(m.payload), 7, "C%05d", i);
        m.reply_queue = replies.back()->id();
        ASSERT_EQ(msgsnd(id, &m, PRINTER_MSG_TEXT_SIZE, 0), 0);
        requests.push_back(m);
    }
    for (int i = 0; i < ENTRIES; ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        const auto reply = replies[static_cast<std::size_t>(i)]->wait(30s);
        ASSERT_TRUE(reply.has_value()) << d.err_text();
        EXPECT_EQ(reply->result_code, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->payload), 10),
                  " 000" + std::string(reinterpret_cast<const char*>(requests[static_cast<std::size_t>(i)].payload), 6));
    }
    EXPECT_EQ(sim.commands().size(), static_cast<std::size_t>(ENTRIES));
    EXPECT_EQ(d.wait_workers(ENTRIES).size(), static_cast<std::size_t>(ENTRIES));
    EXPECT_EQ(d.fault_text(), "");
}

}  // namespace dtest

namespace dtest {
namespace {

// One key on two devices would print one printer's checks at the other:
// the daemon refuses such a file at start (status 1, one line naming the
// key and both entries) and on a reload (keeping what it serves); on one
// device the two entries take turns on the one queue.
TEST(Lifecycle, OneKeyOnTwoDevicesIsRefused) {
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer a(links.path() / "p0", {});
    sim_printer b(links.path() / "p1", {});
    const std::string refused_line = "ERRO: Chave de fila repetida em dispositivos diferentes [" + std::to_string(key) +
                                     ": caixa1, caixa2]\nERRO: arquivo de configuracao.\n";
    {
        daemon_run d(std::vector<conf_line>{{"caixa1", key, a.link().string()}, {"caixa2", key, b.link().string()}});
        const auto status = d.process().wait_exit(SOON);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        EXPECT_EQ(d.fault_text(), refused_line);
        EXPECT_EQ(msgget(key, 0), -1) << "no worker started";
    }
    daemon_run d(std::vector<conf_line>{{"caixa1", key, a.link().string()}});
    ASSERT_EQ(d.wait_workers(1).size(), 1u);
    ASSERT_TRUE(exchange(key, patterned('!')).has_value());
    write_conf(d.dir(), {{"caixa1", key, a.link().string()}, {"caixa2", key, b.link().string()}});
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(eventually([&] { return count_of(d.fault_text(), "nao recarregada") == 1; })) << d.err_text();
    EXPECT_EQ(count_of(d.fault_text(), "Chave de fila repetida"), 1u) << d.err_text();
    EXPECT_EQ(d.workers().size(), 1u);
    const auto served = exchange(key, patterned('!'));
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(a.commands().size(), 2u);
    EXPECT_TRUE(b.commands().empty());
}

// A device path far longer than the old 32 characters (a stable
// /dev/serial/by-id name) is opened whole.
TEST(Lifecycle, LongDevicePathIsOpenedWhole) {
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    const fs::path by_id = links.path() / ("usb-FTDI_FT232R_USB_UART_" + std::string(150, 'A') + "-if00-port0");
    fs::create_symlink(fs::read_symlink(sim.link()), by_id);
    ASSERT_GT(by_id.string().size(), 180u);
    daemon_run d(std::vector<conf_line>{{"caixa1", key, by_id.string()}});
    const auto reply = exchange(key, patterned('!'));
    ASSERT_TRUE(reply.has_value()) << d.err_text();
    EXPECT_EQ(reply->result_code, 0);
    EXPECT_EQ(sim.commands().size(), 1u);
    EXPECT_EQ(d.fault_text(), "");
}

}  // namespace
}  // namespace dtest
