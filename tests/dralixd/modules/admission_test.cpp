// Request admission on real System V queues: a table of records and the
// queues they name, each against the verdict it gets and what is left on
// its reply queue. The queues are the test's own, removed in every case.
// Rows about other accounts' queues need root (to make such queues);
// rows about queues the service may not read or write need an account
// without root's rights, and run in a child under a plain account when the
// test runs as root.
#include "admission.h"
#include "support.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A user id that is neither root nor the test's own: the kernel's nobody.
constexpr uid_t OTHER_UID = 65534;

// A key that names no queue yet, from this process's id and a counter.
int fresh_key() {
    static int counter = 0;
    for (;;) {
        const int key = static_cast<int>(0x5E000000u | ((static_cast<unsigned>(getpid()) & 0xFFFFu) << 8) |
                                         static_cast<unsigned>(counter++ & 0xFF));
        if (msgget(key, 0) < 0 && errno == ENOENT) return key;
    }
}

// The queues one row uses, removed at its end.
class Queues {
public:
    Queues() = default;
    Queues(const Queues&) = delete;
    Queues& operator=(const Queues&) = delete;
    ~Queues() {
        for (int id : ids_) msgctl(id, IPC_RMID, nullptr);
    }
    int add(int key, int mode) {
        const int id = msgget(key, IPC_CREAT | IPC_EXCL | mode);
        EXPECT_GE(id, 0) << std::strerror(errno);
        ids_.push_back(id);
        return id;
    }

private:
    std::vector<int> ids_;
};

long queued(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0 ? static_cast<long>(ds.msg_qnum) : -1;
}

// Changes the queue's owner (root only) and mode.
void set_owner_mode(int id, uid_t owner, int mode) {
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.uid = owner;
    ds.msg_perm.mode = static_cast<unsigned short>(mode);
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0) << std::strerror(errno);
}

// `records` records put on the queue, then its limit set to `room` bytes
// more than it holds (below 0: less than it holds).
void squeeze(int id, int records, long room) {
    printer_msg filler{};
    filler.mtype = 77;
    for (int i = 0; i < records; ++i) ASSERT_EQ(msgsnd(id, &filler, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT), 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_qbytes = static_cast<msglen_t>(static_cast<long>(ds.msg_cbytes) + room);
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0) << std::strerror(errno);
}


enum class reply_to { own_0600, open_other_0666, other_0620, other_0600, own_unreadable, own_read_only, full,
                      full_but_for_pledge, request_queue, removed, minus_one };
enum class pledge_kind { none, for_this_printer, for_another_printer, of_a_changed_record };
enum class account { any, root, not_root };

struct admission_case {
    const char* what;
    bool tagged;
    int text_size;
    reply_to queue;
    pledge_kind pledge;
    account needs;
    admission verdict;
    long left_on_reply_queue;  // records on the reply queue afterwards
};

constexpr int WHOLE = PRINTER_MSG_TEXT_SIZE;

const admission_case CASES[] = {
    {"short record", false, WHOLE - 1, reply_to::own_0600, pledge_kind::none, account::any, admission::bad_size, 0},
    {"record cut from a longer one", false, WHOLE + 1, reply_to::own_0600, pledge_kind::none, account::any,
     admission::bad_size, 0},
    {"reply queue -1", false, WHOLE, reply_to::minus_one, pledge_kind::none, account::any, admission::client_gone, -1},
    {"reply queue removed", true, WHOLE, reply_to::removed, pledge_kind::none, account::any, admission::client_gone,
     -1},
    {"reply to a request queue", false, WHOLE, reply_to::request_queue, pledge_kind::none, account::any,
     admission::reply_to_request_queue, 0},
    {"tagged, pledged, to a request queue", true, WHOLE, reply_to::request_queue, pledge_kind::for_this_printer,
     account::any, admission::reply_to_request_queue, 1},
    {"untagged to the service's own queue", false, WHOLE, reply_to::own_0600, pledge_kind::none, account::any,
     admission::accept, 0},
    {"tagged without a pledge", true, WHOLE, reply_to::own_0600, pledge_kind::none, account::any,
     admission::unpledged, 0},
    {"tagged with its pledge", true, WHOLE, reply_to::own_0600, pledge_kind::for_this_printer, account::any,
     admission::accept, 0},
    {"tagged, pledged for another printer (moved)", true, WHOLE, reply_to::own_0600,
     pledge_kind::for_another_printer, account::any, admission::unpledged, 1},
    {"tagged, the pledge of a changed record", true, WHOLE, reply_to::own_0600, pledge_kind::of_a_changed_record,
     account::any, admission::unpledged, 1},
    {"untagged to a full queue", false, WHOLE, reply_to::full, pledge_kind::none, account::any,
     admission::reply_full, 2},
    {"tagged, pledged, to a full queue", true, WHOLE, reply_to::full, pledge_kind::for_this_printer, account::any,
     admission::reply_full, 2},
    {"tagged, its pledge the only thing in the way", true, WHOLE, reply_to::full_but_for_pledge,
     pledge_kind::for_this_printer, account::any, admission::accept, 0},
    {"untagged to a queue the service may not read", false, WHOLE, reply_to::own_unreadable, pledge_kind::none,
     account::not_root, admission::reply_private, 0},
    {"untagged to a queue the service may not write", false, WHOLE, reply_to::own_read_only, pledge_kind::none,
     account::not_root, admission::reply_private, 0},
    {"untagged to another's queue open to all", false, WHOLE, reply_to::open_other_0666, pledge_kind::none,
     account::root, admission::accept, 0},
    {"untagged to another's 0620 queue", false, WHOLE, reply_to::other_0620, pledge_kind::none, account::root,
     admission::reply_private, 0},
    {"untagged to another's 0600 queue", false, WHOLE, reply_to::other_0600, pledge_kind::none, account::root,
     admission::reply_private, 0},
    {"untagged, pledged, to another's 0600 queue", false, WHOLE, reply_to::other_0600,
     pledge_kind::for_this_printer, account::root, admission::accept, 0},
    {"untagged, pledged for another printer, to another's 0600 queue", false, WHOLE, reply_to::other_0600,
     pledge_kind::for_another_printer, account::root, admission::reply_private, 1},
    {"tagged, pledged, to another's 0600 queue", true, WHOLE, reply_to::other_0600, pledge_kind::for_this_printer,
     account::root, admission::accept, 0},
};

// Runs the rows that suit this process's rights.
void run_cases() {
    const bool root = geteuid() == 0;
    for (const admission_case& c : CASES) {
        SCOPED_TRACE(c.what);
        if ((c.needs == account::root && !root) || (c.needs == account::not_root && root)) continue;
        Queues queues;
        const int own_key = fresh_key();
        const int other_key = fresh_key();
        const int request_queue = queues.add(own_key, 0666);
        int reply = -1;
        switch (c.queue) {
        case reply_to::minus_one: break;
        case reply_to::removed:
            reply = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
            ASSERT_EQ(msgctl(reply, IPC_RMID, nullptr), 0);
            break;
        case reply_to::request_queue: reply = request_queue; break;
        default: reply = queues.add(IPC_PRIVATE, 0600); break;
        }
        printer_msg request{};
        request.mtype = c.tagged ? DRALIX_MTYPE_TAG | 0x1234567 : 1;
        request.reply_queue = reply;
        std::memcpy(request.payload, "!record", 7);
        request.payload_len = 7;
        msqid_ds readable{};  // the unreadable queue as it was
        switch (c.pledge) {
        case pledge_kind::none: break;
        case pledge_kind::for_this_printer: ASSERT_TRUE(dtest::pledge(request, own_key)); break;
        case pledge_kind::for_another_printer: ASSERT_TRUE(dtest::pledge(request, other_key)); break;
        case pledge_kind::of_a_changed_record: {
            printer_msg changed = request;
            changed.payload[1] = '?';
            ASSERT_TRUE(dtest::pledge(changed, own_key));
            break;
        }
        }
        switch (c.queue) {
        case reply_to::open_other_0666: ASSERT_NO_FATAL_FAILURE(set_owner_mode(reply, OTHER_UID, 0666)); break;
        case reply_to::other_0620: ASSERT_NO_FATAL_FAILURE(set_owner_mode(reply, OTHER_UID, 0620)); break;
        case reply_to::other_0600: ASSERT_NO_FATAL_FAILURE(set_owner_mode(reply, OTHER_UID, 0600)); break;
        case reply_to::own_unreadable:
            ASSERT_EQ(msgctl(reply, IPC_STAT, &readable), 0);
            ASSERT_NO_FATAL_FAILURE(set_owner_mode(reply, geteuid(), 0200));
            break;
        case reply_to::own_read_only: ASSERT_NO_FATAL_FAILURE(set_owner_mode(reply, geteuid(), 0400)); break;
        // No room even once a pledge is taken off.
        case reply_to::full: ASSERT_NO_FATAL_FAILURE(squeeze(reply, 2, -1)); break;
        case reply_to::full_but_for_pledge: ASSERT_NO_FATAL_FAILURE(squeeze(reply, 0, 0)); break;
        default: break;
        }

        printer_msg record = request;
        const admission verdict = admit(&record, c.text_size, own_key);
        EXPECT_EQ(static_cast<int>(verdict), static_cast<int>(c.verdict));
        if (c.queue == reply_to::own_unreadable) {
            EXPECT_EQ(msgctl(reply, IPC_SET, &readable), 0);
        }
        EXPECT_EQ(queued(reply), c.left_on_reply_queue);
        if (verdict == admission::accept) {
            EXPECT_EQ(record.mtype, dralix_reply_mtype(&request)) << "the reply's type";
        } else {
            EXPECT_EQ(std::memcmp(&record, &request, sizeof record), 0) << "a refused record is left as it came";
        }
    }
}

TEST(Admission, EachRecordAndQueueGetsItsVerdict) {
    run_cases();
    if (geteuid() != 0) return;
    // The rows for a service without root's rights, in a child under a
    // plain account; its failures are printed there and counted here.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(OTHER_UID) != 0 || setuid(OTHER_UID) != 0) _exit(100);
        run_cases();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A pledge taken for one request is gone: the same record, taken again,
// is refused, and the pledge of the other printer's request is never
// touched by this printer's admission.
TEST(Admission, APledgeAdmitsOneCopyOnlyAndOnlyOnItsPrinter) {
    Queues queues;
    const int key_a = fresh_key();
    const int key_b = fresh_key();
    (void)queues.add(key_a, 0666);
    (void)queues.add(key_b, 0666);
    const int reply = queues.add(IPC_PRIVATE, 0600);
    printer_msg request{};
    request.mtype = DRALIX_MTYPE_TAG | 0x42;
    request.reply_queue = reply;
    request.payload[0] = '!';
    ASSERT_TRUE(dtest::pledge(request, key_a));
    EXPECT_NE(dralix_pledge_mtype(&request, key_a), dralix_pledge_mtype(&request, key_b));

    struct take {
        int key;
        admission verdict;
    };
    const take takes[] = {
        {key_b, admission::unpledged},  // moved to printer B
        {key_a, admission::accept},     // on its own printer
        {key_a, admission::unpledged},  // a copy put back
        {key_b, admission::unpledged},
    };
    for (const take& t : takes) {
        printer_msg copy = request;
        EXPECT_EQ(static_cast<int>(admit(&copy, PRINTER_MSG_TEXT_SIZE, t.key)), static_cast<int>(t.verdict))
            << (t.key == key_a ? "printer A" : "printer B");
    }
    EXPECT_EQ(queued(reply), 0);
}

// Every refusal has its line, naming the printer and the reply queue (or
// the record's size); accept has none.
TEST(Admission, RefusalLines) {
    printer_msg m{};
    m.reply_queue = 98310;
    struct line_case {
        admission verdict;
        int size;
        const char* line;
    };
    const line_case lines[] = {
        {admission::bad_size, 4, "ERRO: Pedido de tamanho incorreto descartado [caixa1: 4 bytes]"},
        {admission::bad_size, WHOLE + 1, "ERRO: Pedido de tamanho incorreto descartado [caixa1: mais de 1212 bytes]"},
        {admission::client_gone, WHOLE, "ERRO: Fila de resposta inexistente, pedido nao executado [caixa1: 98310]"},
        {admission::reply_private, WHOLE,
         "ERRO: Fila de resposta privada de outro usuario, pedido nao executado [caixa1: 98310]"},
        {admission::reply_to_request_queue, WHOLE,
         "ERRO: Fila de resposta e fila de pedidos, pedido nao executado [caixa1: 98310]"},
        {admission::unpledged, WHOLE, "ERRO: Pedido sem penhor na fila de resposta, nao executado [caixa1: 98310]"},
        {admission::reply_full, WHOLE, "ERRO: Fila de resposta cheia, pedido nao executado [caixa1: 98310]"},
    };
    char out[200];
    for (const line_case& l : lines) {
        ASSERT_TRUE(refusal_line(l.verdict, "caixa1", m, l.size, out, sizeof out));
        EXPECT_EQ(std::string(out), l.line);
    }
    EXPECT_FALSE(refusal_line(admission::accept, "caixa1", m, WHOLE, out, sizeof out));
}

}  // namespace
