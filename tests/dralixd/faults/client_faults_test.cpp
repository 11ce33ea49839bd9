// Clients that die with a request in flight: their replies cannot be
// delivered (a reply queue left full, or removed), and the other clients
// of the printer are served all the same, each with its own reply.
#include "tagged.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dtest {
namespace {

// How many dead clients leave a request behind, one after the other: each
// of their replies may hold the worker up for its bounded wait.
constexpr int DEAD_CLIENTS = 2;
// Live clients served side by side with them.
constexpr unsigned LIVE_CLIENTS = 3;
// Requests each live client sends.
constexpr unsigned long LIVE_REQUESTS = 4;
// Covers the worker's bounded wait on every dead client's full queue, on a
// loaded machine.
constexpr auto LIVE_WAIT = 90s;

struct dying_case {
    const char* name;
    bool queue_left_full;  // else the client removed its queue on the way out
};

// Test names and failure messages show the case's name.
void PrintTo(const dying_case& c, std::ostream* os) { *os << c.name; }

class DyingClient : public ::testing::TestWithParam<dying_case> {};

// A client process with a private reply queue that has room for one record
// and holds one: it sends a tagged request and is killed before it reads.
// Returns the reply queue's identifier (-1 once removed).
int die_with_request_in_flight(int request_queue, unsigned who, bool leave_queue_full) {
    int ids[2];
    if (pipe(ids) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        msqid_ds ds{};
        msgctl(q, IPC_STAT, &ds);
        ds.msg_qbytes = PRINTER_MSG_TEXT_SIZE;
        msgctl(q, IPC_SET, &ds);
        printer_msg filler = patterned('Q');
        msgsnd(q, &filler, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT);
        printer_msg request = tagged('g', who, 1);
        request.reply_queue = q;
        msgsnd(request_queue, &request, PRINTER_MSG_TEXT_SIZE, 0);
        if (!leave_queue_full) msgctl(q, IPC_RMID, nullptr);
        (void)!write(ids[1], &q, sizeof q);
        pause();
        _exit(0);
    }
    close(ids[1]);
    int q = -1;
    if (read(ids[0], &q, sizeof q) != sizeof q) q = -1;
    close(ids[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return leave_queue_full ? q : -1;
}

TEST_P(DyingClient, OtherClientsAreStillServed) {
    const dying_case& c = GetParam();
    // The printer takes a while over each reply, so that the dead clients'
    // requests are queued among the live ones'.
    printer_rig r({"--echo", "--delay", "100"});
    const int request_queue = msgget(r.key, 0);
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);

    std::atomic<unsigned> served{0};
    std::vector<std::string> problems(LIVE_CLIENTS);
    std::vector<std::thread> live;
    for (unsigned who = 0; who < LIVE_CLIENTS; ++who) {
        live.emplace_back([&, who] {
            reply_queue replies;
            for (unsigned long seq = 1; seq <= LIVE_REQUESTS; ++seq) {
                printer_msg request = tagged('g', who, seq);
                request.reply_queue = replies.id();
                if (msgsnd(request_queue, &request, PRINTER_MSG_TEXT_SIZE, 0) != 0) {
                    problems[who] += "send failed; ";
                    return;
                }
                const auto reply = replies.wait(LIVE_WAIT);
                if (!reply) {
                    problems[who] += "no reply to " + std::to_string(seq) + "; ";
                    return;
                }
                const std::string why = mismatch(request, *reply, 0);
                if (!why.empty()) problems[who] += std::to_string(seq) + ": " + why + "; ";
                ++served;
            }
            if (replies.wait(200ms)) problems[who] += "a second reply; ";
        });
    }
    std::vector<int> dead_queues;
    for (int i = 0; i < DEAD_CLIENTS; ++i) {
        dead_queues.push_back(die_with_request_in_flight(request_queue, 100 + static_cast<unsigned>(i), c.queue_left_full));
    }
    for (std::thread& t : live) t.join();

    for (unsigned who = 0; who < LIVE_CLIENTS; ++who) EXPECT_EQ(problems[who], "") << "client " << who;
    EXPECT_EQ(served.load(), LIVE_CLIENTS * LIVE_REQUESTS);
    EXPECT_EQ(r.daemon->workers(), workers);
    // A dead client's request is not carried out: its reply queue is full
    // (no reply could go there) or gone (nobody could learn the outcome).
    // Either is said once.
    const std::string err = r.daemon->fault_text();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(r.sim->commands().size(), LIVE_CLIENTS * LIVE_REQUESTS);
    if (c.queue_left_full) {
        EXPECT_EQ(err.rfind("ERRO: Fila de resposta cheia, pedido nao executado [caixa1: ", 0), 0u) << err;
    } else {
        EXPECT_EQ(err.rfind("ERRO: Fila de resposta inexistente, pedido nao executado [caixa1: ", 0), 0u) << err;
    }
    for (int q : dead_queues) {
        if (q < 0) continue;
        msqid_ds ds{};
        EXPECT_EQ(msgctl(q, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_qnum, 1u);  // the filler only
        msgctl(q, IPC_RMID, nullptr);
    }
    // Served afterwards as before.
    printer_msg after = tagged('g', 9, 9);
    const auto reply = ask(r.key, after, SOON);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(mismatch(after, *reply, 0), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, DyingClient,
                         ::testing::Values(dying_case{"QueueLeftFull", true}, dying_case{"QueueRemoved", false}),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace dtest
