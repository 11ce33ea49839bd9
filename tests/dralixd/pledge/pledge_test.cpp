// The pledge, end to end with libdralix and the installed daemon: a request
// is withdrawn only while no worker has taken it (daemon killed outright,
// worker busy, an interruption), a request in doubt never has its late reply
// taken for the next one, and a record put in place of a request is not
// taken for it.
#include "library_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace dtest {
namespace {

// The daemon is killed outright, every process at once: its queue stays,
// and a request is withdrawn at its time-out, never carried out.
TEST(Pledge, WithdrawnWhenTheDaemonIsKilledOutright) {
    printer_rig r({});
    client_ptr c(dralix_open(r.key));
    ASSERT_NE(c.c, nullptr);
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    ::kill(-r.daemon->process().pid(), SIGKILL);
    r.daemon->process().stop();
    ASSERT_TRUE(eventually([&] { return !alive(workers[0]); }));
    for (int round = 0; round < 2; ++round) {
        const int reply_queue = dralix_reply_queue(c.c);
        printer_msg reply{};
        reply.result_code = -77;
        EXPECT_EQ(request_text(c.c, "!000001", 300, &reply), DRALIX_WITHDRAWN);
        EXPECT_EQ(reply.result_code, -77) << "no reply record is written";
        // Taken back out: nothing is left for a daemon started later.
        EXPECT_EQ(stat_of(msgget(r.key, 0)).msg_qnum, 0u);
        // A fresh reply queue: a copy of the request that someone else
        // took before the withdrawal finds no queue to answer.
        EXPECT_NE(dralix_reply_queue(c.c), reply_queue);
        EXPECT_FALSE(queue_exists(reply_queue));
        EXPECT_TRUE(queue_exists(dralix_reply_queue(c.c)));
    }
    EXPECT_TRUE(r.sim->commands().empty());
}

TEST(Pledge, WithdrawnWhileTheWorkerIsBusyAndNeverCarriedOut) {
    // The printer acknowledges at once and answers after 5 s; C waits 90 s.
    printer_rig r({"--echo", "--delay", "5000"});
    client_ptr first(dralix_open(r.key));
    client_ptr second(dralix_open(r.key));
    ASSERT_NE(first.c, nullptr);
    ASSERT_NE(second.c, nullptr);

    printer_msg first_reply{};
    auto first_done = std::async(std::launch::async, [&] {
        return request_text(first.c, "C1st", LONG_WAIT_MS, &first_reply);
    });
    // The worker is busy with the first request once the printer has it.
    ASSERT_TRUE(eventually([&] { return !r.sim->commands().empty(); }));

    printer_msg reply{};
    EXPECT_EQ(request_text(second.c, "C2nd", 200, &reply), DRALIX_WITHDRAWN);
    ASSERT_EQ(first_done.get(), DRALIX_REPLIED);
    EXPECT_EQ(payload_text(first_reply), " 000C1st");

    // The worker is free again: a third request is served, the second never was.
    ASSERT_EQ(request_text(second.c, "C3rd", LONG_WAIT_MS, &reply), DRALIX_REPLIED);
    EXPECT_EQ(payload_text(reply), " 000C3rd");
    EXPECT_EQ(r.sim->commands(), (std::vector<std::string>{"43317374", "43337264"}));
}

TEST(Pledge, InDoubtAndTheLateReplyIsNotTakenForTheNext) {
    // The printer answers 6 s after it took the request.
    printer_rig r({"--echo", "--delay", "6000"});
    client_ptr c(dralix_open(r.key));
    ASSERT_NE(c.c, nullptr);
    const int old_queue = dralix_reply_queue(c.c);

    printer_msg reply{};
    ASSERT_EQ(request_text(c.c, "Cfirst", 2000, &reply), DRALIX_IN_DOUBT);
    // The first request did reach the printer.
    EXPECT_EQ(r.sim->commands(), (std::vector<std::string>{"436669727374"}));
    EXPECT_FALSE(queue_exists(old_queue));
    EXPECT_NE(dralix_reply_queue(c.c), old_queue);
    EXPECT_TRUE(queue_exists(dralix_reply_queue(c.c)));

    // The worker replies to the first request late (into the removed
    // queue), then serves the second: the client gets the second's reply.
    ASSERT_EQ(request_text(c.c, "Csecond", LONG_WAIT_MS, &reply), DRALIX_REPLIED);
    EXPECT_EQ(payload_text(reply), " 000Csecond");
}

TEST(Pledge, InterruptWithdrawsARequestNotTaken) {
    unserved_queue q;
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr);
    printer_msg reply{};
    auto done = std::async(std::launch::async, [&] { return request_text(c.c, "!", LONG_WAIT_MS, &reply); });
    ASSERT_TRUE(eventually([&] { return stat_of(q.id).msg_qnum == 1; }));
    dralix_interrupt(c.c);
    EXPECT_EQ(done.get(), DRALIX_WITHDRAWN);
    EXPECT_EQ(stat_of(q.id).msg_qnum, 0u);

    // Taken by a worker (here the test) before the interruption: in doubt.
    done = std::async(std::launch::async, [&] { return request_text(c.c, "!", LONG_WAIT_MS, &reply); });
    printer_msg taken{};
    ASSERT_GE(msgrcv(q.id, &taken, PRINTER_MSG_TEXT_SIZE, 0, 0), 0);
    EXPECT_TRUE(dralix_mtype_tagged(taken.mtype)) << "a random type of the client's own";
    dralix_interrupt(c.c);
    EXPECT_EQ(done.get(), DRALIX_IN_DOUBT);
    EXPECT_FALSE(queue_exists(taken.reply_queue));
}

// A record put in place of the request under its type is not taken for
// it: the withdrawal says in doubt, and the client moves to a new reply
// queue, so that the real request, put back later, is not carried out.
TEST(Pledge, ADecoyIsNotTakenForTheWithdrawnRequest) {
    unserved_queue q;
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr);
    const int first_queue = dralix_reply_queue(c.c);
    printer_msg reply{};
    auto done = std::async(std::launch::async, [&] { return request_text(c.c, "!abc", 1000, &reply); });
    printer_msg taken{};
    ASSERT_GE(msgrcv(q.id, &taken, PRINTER_MSG_TEXT_SIZE, 0, 0), 0);
    printer_msg decoy = taken;
    decoy.payload[1] = 'z';
    ASSERT_EQ(msgsnd(q.id, &decoy, PRINTER_MSG_TEXT_SIZE, 0), 0);
    EXPECT_EQ(done.get(), DRALIX_IN_DOUBT);
    EXPECT_FALSE(queue_exists(first_queue));
    EXPECT_NE(dralix_reply_queue(c.c), first_queue);

    // Its own request, untouched, is withdrawn; the queue is renewed too.
    const int second_queue = dralix_reply_queue(c.c);
    EXPECT_EQ(request_text(c.c, "!abc", 200, &reply), DRALIX_WITHDRAWN);
    EXPECT_EQ(stat_of(q.id).msg_qnum, 0u);
    EXPECT_FALSE(queue_exists(second_queue));
}

}  // namespace
}  // namespace dtest
