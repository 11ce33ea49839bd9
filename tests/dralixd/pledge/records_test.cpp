// Copies of a request a hostile local account puts on a printer's queue
// again, against the installed daemon and a simulated printer: the pledge
// the first copy took is gone for the next.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

namespace dtest {
namespace {

// A tagged request is answered with the type derived from it, and a copy
// of it put on the queue again (by whoever took it off) is not carried out
// a second time (its pledge is gone); an untagged one is answered with
// type 1, as before.
TEST(HostileRecords, ACopyOfATaggedRequestIsNotCarriedOutTwice) {
    printer_rig r({});
    const int request_queue = msgget(r.key, 0);
    reply_queue client;
    printer_msg m = patterned('!');
    m.mtype = DRALIX_MTYPE_TAG | 0x1234567;
    m.reply_queue = client.id();
    ASSERT_TRUE(pledge(m, r.key));
    for (int copy = 0; copy < 2; ++copy) ASSERT_EQ(msgsnd(request_queue, &m, PRINTER_MSG_TEXT_SIZE, 0), 0);
    const printer_msg untagged = r.ask(patterned('!'));  // served after both copies
    EXPECT_EQ(untagged.mtype, 1);
    const auto replies = drain(client.id());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].mtype, dralix_reply_mtype(&m));
    EXPECT_EQ(r.sim->commands().size(), 2u);
    // The copy finds no pledge: the first took it.
    EXPECT_EQ(count_of(r.daemon->err_text(), "ERRO: Pedido sem penhor na fila de resposta, nao executado [caixa1: "), 1u)
        << r.daemon->err_text();
}

}  // namespace
}  // namespace dtest
