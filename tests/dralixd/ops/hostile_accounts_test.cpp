// Local accounts against each other and against the daemon's queues: a
// member of the service's group that forges replies or plants decoys for
// another member's request, queues made or changed by other accounts, and
// a runtime folder that is not the daemon's own. Needs root, to act as
// the accounts (plain user ids: the kernel needs no passwd entry).
#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <grp.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dtest {
namespace {

// The daemon's ERRO lines, without its notices.
std::string errors_of(const daemon_run& d) {
    std::istringstream in(d.err_text());
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("AVISO: ", 0) != 0) out += line + "\n";
    }
    return out;
}

// Two client accounts in the daemon's group (root's, as the tests run as
// root), and one outside it.
constexpr uid_t CLIENT_A = 64101;
constexpr uid_t CLIENT_B = 64102;
constexpr uid_t OUTSIDER = 64103;

// A pipe from a child to the test: the child's one result number.
struct result_pipe {
    int fds[2] = {-1, -1};
    result_pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~result_pipe() {
        close(fds[0]);
        close(fds[1]);
    }
    void put(long v) const { (void)!write(fds[1], &v, sizeof v); }
    long get() const {
        long v = -999;
        return read(fds[0], &v, sizeof v) == sizeof v ? v : -999;
    }
};

// Starts `body` in a child process under `uid` (in the daemon's group when
// `member`); returns its pid. The body's return value is its exit status.
template <class F>
pid_t start_as(uid_t uid, bool member, F body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<gid_t> groups{static_cast<gid_t>(uid)};
        if (member) groups.push_back(getegid());
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(uid) != 0) {
            _exit(100);
        }
        _exit(body());
    }
    return pid;
}

// The account's name as the daemon's lines give it after its uid, "" for
// an account without one.
std::string account_suffix(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string();
}

int exit_of(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The reply queues made by `uid`, from the system's list.
std::vector<int> queues_made_by(uid_t uid) {
    std::vector<int> ids;
    std::istringstream in(read_file("/proc/sysvipc/msg"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long key = 0, id = 0, perms = 0, cbytes = 0, qnum = 0, lspid = 0, lrpid = 0, owner = 0, gid = 0, cuid = 0;
        f >> key >> id >> perms >> cbytes >> qnum >> lspid >> lrpid >> owner >> gid >> cuid;
        if (f && static_cast<uid_t>(cuid) == uid && key == 0) ids.push_back(static_cast<int>(id));
    }
    return ids;
}

const std::vector<std::string> GROUP_MODE = {"DRALIX_QUEUE_ACCESS=group"};

// The hex line the simulated printer records for these bytes.
std::string hex_of(std::string_view text) {
    return to_hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Keeps the rig's printer busy with a request of the test's own (answered
// after the simulator's delay to `reply`), so that what comes next waits.
void occupy_printer(printer_rig& r, const reply_queue& reply) {
    printer_msg busy = make_request("Cbusy", 5);
    busy.reply_queue = reply.id();
    ASSERT_EQ(msgsnd(msgget(r.key, 0), &busy, PRINTER_MSG_TEXT_SIZE, 0), 0);
    ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 1; }));
}

// Writes `dir` full.
void fill_up(const fs::path& dir) {
    std::ofstream fill(dir / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
}

// Client A asks a slow printer; meanwhile B, a member too, forges a reply
// on A's reply queue and gets the daemon to write a record of its choosing
// there. A's outcome is the printer's, and the printer ran A's request.
TEST(HostileAccounts, AMemberCannotForgeAnotherMembersReply) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    printer_rig r({"--reply-for", "$= 017", "--delay", "3000"}, "", GROUP_MODE);
    const int key = r.key;
    result_pipe a_result;
    const pid_t a = start_as(CLIENT_A, true, [&] {
        dralix_client* c = dralix_open(key);
        if (c == nullptr) return 2;
        printer_msg reply{};
        const int outcome = dralix_request(c, "$A-real", 7, 0, 60'000, &reply);
        a_result.put(outcome == DRALIX_REPLIED ? reply.result_code : 10000 - outcome);
        dralix_close(c);
        return 0;
    });
    std::vector<int> a_queues;
    ASSERT_TRUE(eventually([&] { return (a_queues = queues_made_by(CLIENT_A)).size() == 1; }));
    const int a_queue = a_queues[0];
    ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 1; })) << "A's request is at the printer";

    const pid_t b = start_as(CLIENT_B, true, [&] {
        int failures = 0;
        // Straight onto A's reply queue: the system refuses it.
        printer_msg forged = make_request("!forged");
        forged.reply_queue = a_queue;
        forged.result_code = 0;
        for (long type : {1L, 2L, static_cast<long>(a_queue) + 1}) {
            forged.mtype = type;
            if (msgsnd(a_queue, &forged, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0 || errno != EACCES) ++failures;
        }
        // Through the daemon: a letter without an exchange comes back as
        // sent, with the type its own request decides.
        const int requests = msgget(key, 0);
        forged.payload[0] = 'A';
        for (long type : {1L, static_cast<long>(a_queue) + 1, DRALIX_MTYPE_TAG | 12345L}) {
            forged.mtype = type;
            if (msgsnd(requests, &forged, PRINTER_MSG_TEXT_SIZE, 0) != 0) ++failures;
        }
        return failures;
    });
    EXPECT_EQ(exit_of(b), 0);
    EXPECT_EQ(exit_of(a), 0);
    EXPECT_EQ(a_result.get(), 17) << "A got the printer's status for its own request";
    const auto commands = r.sim->commands();
    ASSERT_EQ(commands.size(), 1u);
    const unsigned char sent[17] = {'$', 'A', '-', 'r', 'e', 'a', 'l'};  // the letter's 17 bytes
    EXPECT_EQ(commands[0], to_hex(sent, sizeof sent));
}

// A decoy of the type A's withdrawal used to take, put ahead of A's
// request on a busy printer: A's withdrawal takes A's own request, the
// printer never runs it, and A's next call gets its own reply.
TEST(HostileAccounts, ADecoyDoesNotStealAWithdrawal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    printer_rig r({"--echo", "--delay", "3000"}, "", GROUP_MODE);
    const int key = r.key;
    const int requests = msgget(key, 0);
    reply_queue busy_reply;
    occupy_printer(r, busy_reply);
    if (HasFatalFailure()) return;

    result_pipe a_first, a_second;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t a = start_as(CLIENT_A, true, [&] {
        dralix_client* c = dralix_open(key);
        if (c == nullptr) return 2;
        a_first.put(dralix_reply_queue(c));
        char ready = 0;
        if (read(go[0], &ready, 1) != 1) return 3;
        printer_msg reply{};
        a_first.put(dralix_request(c, "CA-first", 8, 0, 1000, &reply));
        const int second = dralix_request(c, "CA-second", 9, 0, 60'000, &reply);
        const bool own = second == DRALIX_REPLIED && std::memcmp(reply.payload, " 000CA-second", 13) == 0;
        a_second.put(own ? 1 : 0);
        dralix_close(c);
        return 0;
    });
    const long a_queue = a_first.get();
    ASSERT_GE(a_queue, 0);
    reply_queue b_queue;  // the decoy's replies go to B's own queue
    const pid_t b = start_as(CLIENT_B, true, [&] {
        printer_msg decoy = make_request("Cdecoy", 6);
        decoy.mtype = a_queue + 1;
        decoy.reply_queue = b_queue.id();
        return msgsnd(requests, &decoy, PRINTER_MSG_TEXT_SIZE, 0) == 0 ? 0 : 1;
    });
    ASSERT_EQ(exit_of(b), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    EXPECT_EQ(a_first.get(), DRALIX_WITHDRAWN);
    EXPECT_EQ(a_second.get(), 1) << "A's second call got its own reply";
    EXPECT_EQ(exit_of(a), 0);
    close(go[0]);
    close(go[1]);
    const auto commands = r.sim->commands();
    for (const std::string& c : commands) {
        EXPECT_NE(c, hex_of("CA-first")) << "the withdrawn request ran";
    }
    EXPECT_EQ(commands.back(), hex_of("CA-second"));
}

// Another account names a client's reply queue in requests of its own,
// tagged or not, with and without an exchange: the daemon writes nothing
// there (the sender could not write there itself), and nothing reaches the
// printer. In either setting; the sender is a member in group mode.
TEST(HostileAccounts, NoRequestMakesTheDaemonWriteIntoAnotherClientsQueue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    for (const bool group : {true, false}) {
        SCOPED_TRACE(group ? "group" : "default");
        printer_rig r({}, "", group ? GROUP_MODE : std::vector<std::string>{});
        const int key = r.key;
        result_pipe a_queue_id;
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        const pid_t a = start_as(CLIENT_A, true, [&] {
            dralix_client* c = dralix_open(key);
            if (c == nullptr) return 2;
            a_queue_id.put(dralix_reply_queue(c));
            char end = 0;
            (void)!read(done[0], &end, 1);  // the client stays open, idle
            dralix_close(c);
            return 0;
        });
        const long a_queue = a_queue_id.get();
        ASSERT_GE(a_queue, 0);
        const pid_t b = start_as(CLIENT_B, group, [&] {
            const int requests = msgget(key, 0);
            int failures = 0;
            for (const long type : {1L, DRALIX_MTYPE_TAG | 0x5eed5eedL}) {
                for (const char* bytes : {"!hostile", "Ahostile"}) {
                    printer_msg m = make_request(bytes);
                    m.mtype = type;
                    m.reply_queue = static_cast<int>(a_queue);
                    // Its pledge cannot go where the reply would.
                    if (pledge(m, key) || errno != EACCES) ++failures;
                    if (msgsnd(requests, &m, PRINTER_MSG_TEXT_SIZE, 0) != 0) ++failures;
                }
            }
            return failures;
        });
        EXPECT_EQ(exit_of(b), 0);
        // Served in order after B's records.
        EXPECT_EQ(r.ask(make_request("!own")).result_code, 0);
        msqid_ds ds{};
        ASSERT_EQ(msgctl(static_cast<int>(a_queue), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_qnum, 0u);
        EXPECT_EQ(ds.msg_lspid, 0) << "something was put on A's queue";
        const auto commands = r.sim->commands();
        ASSERT_EQ(commands.size(), 1u);
        const unsigned char own[7] = {'!', 'o', 'w', 'n'};  // the letter's 7 bytes
        EXPECT_EQ(commands[0], to_hex(own, sizeof own));
        const std::string err = r.daemon->err_text();
        EXPECT_EQ(count_of(err, "ERRO: Pedido sem penhor na fila de resposta, nao executado [caixa1: " +
                                    std::to_string(a_queue) + "]"),
                  1u)
            << err;
        EXPECT_EQ(count_of(err, "ERRO: Fila de resposta privada de outro usuario, pedido nao executado [caixa1: " +
                                    std::to_string(a_queue) + "]"),
                  1u)
            << err;
        ASSERT_EQ(write(done[1], "x", 1), 1);
        EXPECT_EQ(exit_of(a), 0);
        close(done[0]);
        close(done[1]);
    }
}

// A member takes a client's waiting request off the printer's queue and
// puts back two copies and a changed one under the same tag. The client's
// withdrawal says "withdrawn" only when nothing can carry the request out
// any more, and "in doubt" once a copy is at the printer; the request is
// printed at most once and the changed one never, and the client's next
// call gets its own reply.
TEST(HostileAccounts, CopiesOfAWaitingRequestNeverMakeAWithdrawalUntrue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    struct copies_case {
        const char* when;
        bool copy_at_printer;  // the client gives up once a copy is printing
        int outcome;
    };
    const copies_case cases[] = {
        {"before a worker takes a copy", false, DRALIX_WITHDRAWN},
        {"while a copy is at the printer", true, DRALIX_IN_DOUBT},
    };
    for (const copies_case& k : cases) {
        SCOPED_TRACE(k.when);
        printer_rig r({"--echo", "--delay", "2000"}, "", GROUP_MODE);
        const int key = r.key;
        const int requests = msgget(key, 0);
        reply_queue busy_reply;
        occupy_printer(r, busy_reply);
        if (HasFatalFailure()) return;

        result_pipe a_first, a_second;
        int give_up[2];
        ASSERT_EQ(pipe(give_up), 0);
        const pid_t a = start_as(CLIENT_A, true, [&] {
            dralix_client* c = dralix_open(key);
            if (c == nullptr) return 2;
            std::thread interrupter([&] {
                char go = 0;
                if (read(give_up[0], &go, 1) == 1) dralix_interrupt(c);
            });
            printer_msg reply{};
            a_first.put(dralix_request(c, "CA-first", 8, 0, 60'000, &reply));
            interrupter.join();
            const int second = dralix_request(c, "CA-second", 9, 0, 60'000, &reply);
            a_second.put(second == DRALIX_REPLIED && std::memcmp(reply.payload, " 000CA-second", 13) == 0 ? 1 : 0);
            dralix_close(c);
            return 0;
        });
        msqid_ds ds{};
        ASSERT_TRUE(eventually([&] { return msgctl(requests, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1; }));
        const pid_t b = start_as(CLIENT_B, true, [&] {
            printer_msg taken{};
            if (msgrcv(requests, &taken, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT) < 0) return 1;
            printer_msg changed = taken;
            std::memcpy(changed.payload, "CB-first", 8);
            int failures = 0;
            for (const printer_msg* m : {&taken, &taken, &changed}) {
                if (msgsnd(requests, m, PRINTER_MSG_TEXT_SIZE, 0) != 0) ++failures;
            }
            return failures;
        });
        ASSERT_EQ(exit_of(b), 0);
        if (k.copy_at_printer) {
            ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 2; }, 20s));
        }
        ASSERT_EQ(write(give_up[1], "x", 1), 1);
        EXPECT_EQ(a_first.get(), k.outcome);
        EXPECT_EQ(a_second.get(), 1) << "A's second call got its own reply";
        EXPECT_EQ(exit_of(a), 0);
        close(give_up[0]);
        close(give_up[1]);
        const auto commands = r.sim->commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), hex_of("CA-first")), k.copy_at_printer ? 1 : 0);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), hex_of("CB-first")), 0);
        EXPECT_EQ(commands.back(), hex_of("CA-second"));
    }
}

// Ends a child under `uid` that a failed assertion left waiting, so that
// it neither outlives the test nor holds its output open, and removes the
// reply queues it could not remove itself.
struct child_guard {
    uid_t uid;
    pid_t pid;
    ~child_guard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            for (int id : queues_made_by(uid)) msgctl(id, IPC_RMID, nullptr);
        }
    }
    int exit_status() {
        const int status = exit_of(pid);
        pid = -1;
        return status;
    }
};

// Two printers on one daemon; the first answers slowly, so that what is
// sent to it while it is busy waits in its queue.
struct two_printer_rig {
    scratch_dir links{"drx"};
    queue_keys keys;
    int key1 = keys.add();
    int key2 = keys.add();
    sim_printer sim1{links.path() / "p1", {"--echo", "--delay", "2000"}};
    sim_printer sim2{links.path() / "p2", {"--echo"}};
    daemon_run daemon;
    int queue1 = -1;
    int queue2 = -1;

    explicit two_printer_rig(std::vector<std::string> env)
        : daemon({{"caixa1", key1, sim1.link().string()}, {"caixa2", key2, sim2.link().string()}}, std::move(env)) {
        if (!eventually([&] { return (queue1 = msgget(key1, 0)) != -1 && (queue2 = msgget(key2, 0)) != -1; }) ||
            daemon.wait_workers(2).size() != 2) {
            throw std::runtime_error("no request queues: " + daemon.err_text());
        }
    }
};

// Another account takes a client's waiting request off one printer's queue
// and puts it on another printer's queue, which it may write: the other
// printer never prints it (the pledge was made for the first printer), the
// client is told in doubt, never served, and its next call gets its own
// reply. In group mode the mover is a member; in default mode any account.
TEST(HostileAccounts, AMovedRequestIsNeverPrintedOnAnotherPrinter) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    struct move_case {
        const char* mode;
        bool group;
    };
    const move_case cases[] = {{"group mode, a member moves it", true}, {"default mode, any account moves it", false}};
    for (const move_case& k : cases) {
        SCOPED_TRACE(k.mode);
        two_printer_rig r(k.group ? GROUP_MODE : std::vector<std::string>{});
        const int key1 = r.key1;
        const int queue1 = r.queue1;
        const int queue2 = r.queue2;
        reply_queue busy_reply;
        printer_msg busy = make_request("Cbusy", 5);
        busy.reply_queue = busy_reply.id();
        ASSERT_EQ(msgsnd(queue1, &busy, PRINTER_MSG_TEXT_SIZE, 0), 0);
        ASSERT_TRUE(eventually([&] { return r.sim1.commands().size() == 1; }));

        result_pipe a_queue, a_first, a_second;
        int give_up[2];
        ASSERT_EQ(pipe(give_up), 0);
        child_guard a{CLIENT_A, start_as(CLIENT_A, true, [&] {
            dralix_client* c = dralix_open(key1);
            if (c == nullptr) return 2;
            a_queue.put(dralix_reply_queue(c));
            std::thread interrupter([&] {
                char go = 0;
                if (read(give_up[0], &go, 1) == 1) dralix_interrupt(c);
            });
            printer_msg reply{};
            a_first.put(dralix_request(c, "CA-moved", 8, 0, 60'000, &reply));
            interrupter.join();
            const int second = dralix_request(c, "CA-second", 9, 0, 60'000, &reply);
            a_second.put(second == DRALIX_REPLIED && std::memcmp(reply.payload, " 000CA-second", 13) == 0 ? 1 : 0);
            dralix_close(c);
            return 0;
        })};
        const long a_reply_queue = a_queue.get();
        msqid_ds ds{};
        ASSERT_TRUE(eventually([&] { return msgctl(queue1, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1; }));
        const pid_t b = start_as(CLIENT_B, k.group, [&] {
            printer_msg taken{};
            if (msgrcv(queue1, &taken, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT) < 0) return 1;
            return msgsnd(queue2, &taken, PRINTER_MSG_TEXT_SIZE, 0) == 0 ? 0 : 2;
        });
        ASSERT_EQ(exit_of(b), 0);
        const std::string refused =
            "ERRO: Pedido sem penhor na fila de resposta, nao executado [caixa2: " + std::to_string(a_reply_queue) + "]";
        ASSERT_TRUE(eventually([&] { return count_of(r.daemon.err_text(), refused) == 1; })) << r.daemon.err_text();
        ASSERT_EQ(write(give_up[1], "x", 1), 1);
        EXPECT_EQ(a_first.get(), DRALIX_IN_DOUBT);
        EXPECT_EQ(a_second.get(), 1) << "A's second call got its own reply";
        EXPECT_EQ(a.exit_status(), 0);
        close(give_up[0]);
        close(give_up[1]);
        EXPECT_TRUE(r.sim2.commands().empty()) << "printed on the other printer";
        const auto commands = r.sim1.commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), hex_of("CA-moved")), 0);
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.back(), hex_of("CA-second"));
    }
}

// Untagged requests, with and without an exchange, that name a queue their
// sender may not write: a victim's queue open to the service's group
// (0620) and a victim's private queue (0600). The daemon writes nothing
// there and carries nothing out; the refusal has its line.
TEST(HostileAccounts, UntaggedRequestsGetNothingWrittenWhereTheirSenderCannotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    for (const bool group : {true, false}) {
        SCOPED_TRACE(group ? "group" : "default");
        printer_rig r({}, "", group ? GROUP_MODE : std::vector<std::string>{});
        const int key = r.key;
        result_pipe victim_queues;
        int done[2];
        ASSERT_EQ(pipe(done), 0);
        child_guard victim{CLIENT_A, start_as(CLIENT_A, true, [&] {
            const int group_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0620);
            const int private_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            msqid_ds ds{};
            if (group_queue < 0 || private_queue < 0 || msgctl(group_queue, IPC_STAT, &ds) != 0) return 2;
            ds.msg_perm.gid = 0;  // the service's group (root's, as the daemon runs as root)
            if (msgctl(group_queue, IPC_SET, &ds) != 0) return 3;
            victim_queues.put(group_queue);
            victim_queues.put(private_queue);
            char end = 0;
            (void)!read(done[0], &end, 1);
            msgctl(group_queue, IPC_RMID, nullptr);
            msgctl(private_queue, IPC_RMID, nullptr);
            return 0;
        })};
        const long queues[] = {victim_queues.get(), victim_queues.get()};
        ASSERT_GE(queues[0], 0);
        ASSERT_GE(queues[1], 0);
        const pid_t b = start_as(CLIENT_B, group, [&] {
            const int requests = msgget(key, 0);
            int failures = 0;
            for (const long q : queues) {
                for (const char* bytes : {"!hostile", "Ahostile"}) {
                    printer_msg m = make_request(bytes);
                    m.reply_queue = static_cast<int>(q);
                    // The sender itself may not write there (but for a
                    // member and the group's queue, which it may write
                    // anyway: the daemon still writes nothing there).
                    const bool may = group && q == queues[0];
                    if (!may && (msgsnd(m.reply_queue, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0 || errno != EACCES)) {
                        ++failures;
                    }
                    if (msgsnd(requests, &m, PRINTER_MSG_TEXT_SIZE, 0) != 0) ++failures;
                }
            }
            return failures;
        });
        EXPECT_EQ(exit_of(b), 0);
        // Served in order after B's records.
        EXPECT_EQ(r.ask(make_request("!own")).result_code, 0);
        for (const long q : queues) {
            msqid_ds ds{};
            ASSERT_EQ(msgctl(static_cast<int>(q), IPC_STAT, &ds), 0);
            EXPECT_EQ(ds.msg_qnum, 0u) << q;
            EXPECT_EQ(ds.msg_lspid, 0) << "something was put on the victim's queue " << q;
        }
        const auto commands = r.sim->commands();
        ASSERT_EQ(commands.size(), 1u);
        const unsigned char own[7] = {'!', 'o', 'w', 'n'};  // the letter's 7 bytes
        EXPECT_EQ(commands[0], to_hex(own, sizeof own));
        const std::string err = r.daemon->err_text();
        EXPECT_EQ(count_of(err, "ERRO: Fila de resposta privada de outro usuario, pedido nao executado [caixa1: "), 1u)
            << err;
        ASSERT_EQ(write(done[1], "x", 1), 1);
        EXPECT_EQ(victim.exit_status(), 0);
        close(done[0]);
        close(done[1]);
    }
}

// A queue of the key made by another account is refused, whoever owns it
// now (its creator keeps an owner's rights over it), in either setting:
// one line, and the printer shows as failing.
TEST(HostileAccounts, QueuesMadeByOthersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    for (const bool group : {true, false}) {
        SCOPED_TRACE(group ? "group" : "default");
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        // Made by an outsider and handed to root, the service's account here.
        const pid_t made = start_as(OUTSIDER, false, [key] {
            const int id = msgget(key, IPC_CREAT | 0666);
            msqid_ds ds{};
            if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) return 1;
            ds.msg_perm.uid = 0;
            return msgctl(id, IPC_SET, &ds) == 0 ? 0 : 2;
        });
        ASSERT_EQ(exit_of(made), 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}},
                     group ? GROUP_MODE : std::vector<std::string>{});
        const std::string line = "ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q " +
                                 std::to_string(msgget(key, 0)) + " [" + std::to_string(key) + ": uid " +
                                 std::to_string(OUTSIDER) + account_suffix(OUTSIDER) + "]\n";
        ASSERT_TRUE(eventually([&] { return errors_of(d) == line; })) << d.err_text();
        const fs::path state = d.dir() / "dralixd.run" / "caixa1.state";
        EXPECT_TRUE(eventually([&] { return read_file(state).find("phase=failing") != std::string::npos; }))
            << read_file(state);
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(errors_of(d), line);
    }
}

// A request queue changed under a running worker (owner, mode) is noticed
// within the check period (the quiet interval, 1 s here): one line, the
// printer failing; once it is put right, served again.
TEST(HostileAccounts, RequestQueueChangedUnderTheWorker) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the queue's owner";
    printer_rig r({}, "", {"DRALIXD_QUIET_INTERVAL=1"});
    ASSERT_EQ(r.ask(make_request("s")).result_code, 0);
    const int id = msgget(r.key, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.uid = OUTSIDER;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    const fs::path state = r.daemon->dir() / "dralixd.run" / "caixa1.state";
    ASSERT_TRUE(eventually([&] {
        return r.daemon->err_text().find("ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q ") != std::string::npos &&
               read_file(state).find("phase=failing") != std::string::npos;
    })) << r.daemon->err_text();
    ds.msg_perm.uid = 0;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_TRUE(eventually([&] { return read_file(state).find("phase=serving") != std::string::npos; }))
        << r.daemon->err_text();
    EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
    EXPECT_EQ(count_of(r.daemon->err_text(), "ERRO: "), 1u) << r.daemon->err_text();
    EXPECT_EQ(count_of(r.daemon->err_text(), "AVISO: comunicacoes restabelecidas [caixa1: "), 1u);

    // A mode changed by root: the daemon puts its own back, after one line.
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.mode = 0600;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_TRUE(eventually([&] {
        return r.daemon->err_text().find("ERRO: Fila de mensagens alterada [") != std::string::npos;
    })) << r.daemon->err_text();
    EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0666u);
}

// A runtime folder of another account, or one others may write, is
// refused with one line naming it; the daemon serves on without state
// files and writes nothing there. Its own folder is never written through
// links left in it.
TEST(HostileAccounts, RuntimeFolderNotTheDaemonsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another account's folder";
    struct folder_case {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* why;
    };
    const folder_case cases[] = {
        {"another account's", OUTSIDER, 0755, "pasta de outro usuario, uid 64103"},
        {"writable by others", 0, 01777, "gravavel por outros, modo 01777"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir links;
        scratch_dir run;
        queue_keys keys;
        const int key = keys.add();
        const fs::path dir = run.path() / "rt";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}},
                     {"RUNTIME_DIRECTORY=" + dir.string()});
        ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
        const printer_msg reply = exchange(key, make_request("s")).value_or(printer_msg{});
        EXPECT_EQ(reply.result_code, 0);
        EXPECT_EQ(errors_of(d), "ERRO: Pasta de execucao recusada [" + dir.string() + ": " + c.why + "]\n");
        EXPECT_TRUE(fs::is_empty(dir));
    }

    // The daemon's own folder with links planted in it (as a folder shared
    // before the daemon took it could hold): their targets stay untouched.
    scratch_dir links;
    scratch_dir run;
    queue_keys keys;
    const int key = keys.add();
    const fs::path dir = run.path() / "rt";
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    const fs::path target = run.path() / "target";
    std::ofstream(target) << "precious\n";
    fs::create_symlink(target, dir / "dralixd.pid");
    fs::create_symlink(target, dir / "caixa1.state.new");
    fs::create_symlink(target, dir / "caixa1.state");
    sim_printer sim(links.path() / "p0", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}}, {"RUNTIME_DIRECTORY=" + dir.string()});
    ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
    EXPECT_EQ(exchange(key, make_request("s")).value_or(printer_msg{}).result_code, 0);
    EXPECT_TRUE(eventually([&] { return read_file(dir / "caixa1.state").find("served_count=1") != std::string::npos; }));
    EXPECT_EQ(read_file(target), "precious\n");
    EXPECT_FALSE(fs::is_symlink(dir / "dralixd.pid"));
    EXPECT_EQ(errors_of(d), "");
}

// A runtime folder on a 64 KiB tmpfs of its own, unmounted at the end.
struct small_tmpfs {
    scratch_dir base;
    fs::path dir = base.path() / "rt";
    bool mounted = mkdir(dir.c_str(), 0750) == 0 &&
                   mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0750") == 0;
    ~small_tmpfs() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

// A runtime folder that fills up: state writes fail with one line at most
// once an interval, and the failure lines of a missing device stay quiet.
TEST(HostileAccounts, FullRuntimeFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    small_tmpfs run;
    if (!run.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const fs::path dir = run.dir;
    // Fill it.
    fill_up(dir);
    queue_keys keys;
    const int key = keys.add();
    const std::string missing = (run.base.path() / "gone").string();
    daemon_run d(std::vector<conf_line>{{"caixa9", key, missing}},
                 {"RUNTIME_DIRECTORY=" + dir.string(), "DRALIXD_QUIET_INTERVAL=3600"});
    // The worker fails once a second; several restarts later:
    std::this_thread::sleep_for(5s);
    const std::string err = d.err_text();
    EXPECT_EQ(count_of(err, "ERRO: comunicacoes [1:caixa9]"), 1u) << err;
    EXPECT_LE(count_of(err, "ERRO: Falha gravacao arquivo de estado ["), 2u) << err;
}

// A runtime folder that fills up under a serving daemon: the state files
// are still kept true (a new worker's pid, the requests served), so that
// status shows what the printer does, with one line about the failed
// writes per interval.
TEST(HostileAccounts, StateStaysTrueOnAFullRuntimeFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    small_tmpfs run;
    if (!run.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const fs::path dir = run.dir;
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}},
                 {"RUNTIME_DIRECTORY=" + dir.string(), "DRALIXD_QUIET_INTERVAL=3600"});
    const fs::path state = dir / "caixa1.state";
    ASSERT_TRUE(eventually([&] { return read_file(state).find("phase=serving") != std::string::npos; }))
        << d.err_text();
    fill_up(dir);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(key, make_request("s")).value_or(printer_msg{}).result_code, 0);
    }
    EXPECT_TRUE(eventually([&] { return read_file(state).find("served_count=3\n") != std::string::npos; }))
        << read_file(state);

    const auto workers = d.workers();
    ASSERT_EQ(workers.size(), 1u);
    kill(workers[0], SIGKILL);
    pid_t next = -1;
    ASSERT_TRUE(eventually([&] {
        const auto now = d.workers();
        if (now.size() != 1 || now[0] == workers[0]) return false;
        next = now[0];
        return true;
    }, 20s));
    EXPECT_TRUE(eventually([&] {
        const std::string text = read_file(state);
        return text.find("pid=" + std::to_string(next) + "\n") != std::string::npos &&
               text.find("phase=serving") != std::string::npos;
    })) << read_file(state);
    EXPECT_EQ(count_of(d.err_text(), "ERRO: Falha gravacao arquivo de estado ["), 1u) << d.err_text();
}

}  // namespace
}  // namespace dtest
