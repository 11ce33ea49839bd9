// What other local accounts try against the pledge, on the installed daemon
// with simulated printers: a decoy put ahead of a withdrawal, requests of
// their own naming a client's reply queue, copies of a waiting request put
// back, a waiting request moved to another printer, and untagged requests
// naming queues their sender may not write. Needs root, to act as the
// accounts (accounts.h).
#include "accounts.h"
#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dtest {
namespace {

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

// A printer in group mode that echoes each request after `delay_ms`, kept
// busy (occupy_printer: a failure is the test's fatal failure), so that
// what comes next waits in its queue, `requests`.
struct busy_printer : printer_rig {
    reply_queue busy_reply;
    int requests = msgget(key, 0);

    explicit busy_printer(const char* delay_ms) : printer_rig({"--echo", "--delay", delay_ms}, "", GROUP_MODE) {
        occupy_printer(*this, busy_reply);
    }
};

// A decoy of the type A's withdrawal used to take, put ahead of A's
// request on a busy printer: A's withdrawal takes A's own request, the
// printer never runs it, and A's next call gets its own reply.
TEST(HostileAccounts, ADecoyDoesNotStealAWithdrawal) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    busy_printer r("3000");
    if (HasFatalFailure()) return;

    result_pipe a_first, a_second;
    gate go;
    const pid_t a = start_as(CLIENT_A, true, [&] {
        dralix_client* c = dralix_open(r.key);
        if (c == nullptr) return 2;
        a_first.put(dralix_reply_queue(c));
        if (!go.wait()) return 3;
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
        return msgsnd(r.requests, &decoy, PRINTER_MSG_TEXT_SIZE, 0) == 0 ? 0 : 1;
    });
    ASSERT_EQ(exit_of(b), 0);
    ASSERT_TRUE(go.open());
    EXPECT_EQ(a_first.get(), DRALIX_WITHDRAWN);
    EXPECT_EQ(a_second.get(), 1) << "A's second call got its own reply";
    EXPECT_EQ(exit_of(a), 0);
    const auto commands = r.sim->commands();
    for (const std::string& c : commands) {
        EXPECT_NE(c, hex_of("CA-first")) << "the withdrawn request ran";
    }
    EXPECT_EQ(commands.back(), hex_of("CA-second"));
}

// After another account's records naming the victim's `queues`: the rig's
// own request, served in order after them, is the only one the printer
// got, and nothing was ever put on those queues.
void expect_only_the_own_request(printer_rig& r, const std::vector<long>& queues) {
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
        gate done;
        const pid_t a = start_as(CLIENT_A, true, [&] {
            dralix_client* c = dralix_open(key);
            if (c == nullptr) return 2;
            a_queue_id.put(dralix_reply_queue(c));
            (void)done.wait();  // the client stays open, idle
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
        expect_only_the_own_request(r, {a_queue});
        const std::string err = r.daemon->err_text();
        EXPECT_EQ(count_of(err, "ERRO: Pedido sem penhor na fila de resposta, nao executado [caixa1: " +
                                    std::to_string(a_queue) + "]"),
                  1u)
            << err;
        EXPECT_EQ(count_of(err, "ERRO: Fila de resposta privada de outro usuario, pedido nao executado [caixa1: " +
                                    std::to_string(a_queue) + "]"),
                  1u)
            << err;
        ASSERT_TRUE(done.open());
        EXPECT_EQ(exit_of(a), 0);
    }
}

// Client A's part (in its child) in a request another account meddles
// with: `first` (8 bytes) to the printer of `key`, given up
// (dralix_interrupt) once the test opens `give_up`, then "CA-second". Its
// reply queue goes to `queue` when given, the first call's outcome to
// `first_outcome`, and to `second_own` 1 when the second call got its own
// reply, else 0. Its exit status: 0, or 2 when it found no daemon.
int gives_up_then_asks_again(int key, const char* first, const gate& give_up, const result_pipe& first_outcome,
                             const result_pipe& second_own, const result_pipe* queue = nullptr) {
    dralix_client* c = dralix_open(key);
    if (c == nullptr) return 2;
    if (queue != nullptr) queue->put(dralix_reply_queue(c));
    std::thread interrupter([&] {
        if (give_up.wait()) dralix_interrupt(c);
    });
    printer_msg reply{};
    first_outcome.put(dralix_request(c, first, 8, 0, 60'000, &reply));
    interrupter.join();
    const int second = dralix_request(c, "CA-second", 9, 0, 60'000, &reply);
    second_own.put(second == DRALIX_REPLIED && std::memcmp(reply.payload, " 000CA-second", 13) == 0 ? 1 : 0);
    dralix_close(c);
    return 0;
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
        busy_printer r("2000");
        if (HasFatalFailure()) return;

        result_pipe a_first, a_second;
        gate give_up;
        const pid_t a = start_as(CLIENT_A, true, [&] {
            return gives_up_then_asks_again(r.key, "CA-first", give_up, a_first, a_second);
        });
        msqid_ds ds{};
        ASSERT_TRUE(eventually([&] { return msgctl(r.requests, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1; }));
        const pid_t b = start_as(CLIENT_B, true, [&] {
            printer_msg taken{};
            if (msgrcv(r.requests, &taken, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT) < 0) return 1;
            printer_msg changed = taken;
            std::memcpy(changed.payload, "CB-first", 8);
            int failures = 0;
            for (const printer_msg* m : {&taken, &taken, &changed}) {
                if (msgsnd(r.requests, m, PRINTER_MSG_TEXT_SIZE, 0) != 0) ++failures;
            }
            return failures;
        });
        ASSERT_EQ(exit_of(b), 0);
        if (k.copy_at_printer) {
            ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 2; }, 20s));
        }
        ASSERT_TRUE(give_up.open());
        EXPECT_EQ(a_first.get(), k.outcome);
        EXPECT_EQ(a_second.get(), 1) << "A's second call got its own reply";
        EXPECT_EQ(exit_of(a), 0);
        const auto commands = r.sim->commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), hex_of("CA-first")), k.copy_at_printer ? 1 : 0);
        EXPECT_EQ(std::count(commands.begin(), commands.end(), hex_of("CB-first")), 0);
        EXPECT_EQ(commands.back(), hex_of("CA-second"));
    }
}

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
        gate give_up;
        child_guard a{CLIENT_A, start_as(CLIENT_A, true, [&] {
            return gives_up_then_asks_again(key1, "CA-moved", give_up, a_first, a_second, &a_queue);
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
        ASSERT_TRUE(give_up.open());
        EXPECT_EQ(a_first.get(), DRALIX_IN_DOUBT);
        EXPECT_EQ(a_second.get(), 1) << "A's second call got its own reply";
        EXPECT_EQ(a.exit_status(), 0);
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
        gate done;
        child_guard victim{CLIENT_A, start_as(CLIENT_A, true, [&] {
            const int group_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0620);
            const int private_queue = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            msqid_ds ds{};
            if (group_queue < 0 || private_queue < 0 || msgctl(group_queue, IPC_STAT, &ds) != 0) return 2;
            ds.msg_perm.gid = 0;  // the service's group (root's, as the daemon runs as root)
            if (msgctl(group_queue, IPC_SET, &ds) != 0) return 3;
            victim_queues.put(group_queue);
            victim_queues.put(private_queue);
            (void)done.wait();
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
        expect_only_the_own_request(r, {queues[0], queues[1]});
        const std::string err = r.daemon->err_text();
        EXPECT_EQ(count_of(err, "ERRO: Fila de resposta privada de outro usuario, pedido nao executado [caixa1: "), 1u)
            << err;
        ASSERT_TRUE(done.open());
        EXPECT_EQ(victim.exit_status(), 0);
    }
}

}  // namespace
}  // namespace dtest
