// Records a hostile local account can put on a printer's queue: short,
// long, addressed to request queues, to no queue or (under a root daemon)
// to another account's private queue; reply queues kept full; a stop with
// such requests waiting. What reaches the printer and what each queue gets
// is checked against a legitimate client served in between. Copies of a
// pledged request are in tests/dralixd/pledge.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace dtest {
namespace {

// A user id that is neither root nor the test's own: the kernel's nobody.
constexpr uid_t OTHER_UID = 65534;

// Two simulated printers on one daemon, and one client that asks the
// first printer between the hostile records.
struct two_printers {
    scratch_dir links{"drx"};
    queue_keys keys;
    int key0 = keys.add();
    int key1 = keys.add();
    sim_printer sim0{links.path() / "p0", {}};
    sim_printer sim1{links.path() / "p1", {}};
    daemon_run daemon;
    int queue0 = -1;
    int queue1 = -1;
    reply_queue client;

    explicit two_printers(std::vector<std::string> env = {})
        : daemon({{"caixa1", key0, sim0.link().string()}, {"caixa2", key1, sim1.link().string()}}, std::move(env)) {
        if (!eventually([&] { return (queue0 = msgget(key0, 0)) != -1 && (queue1 = msgget(key1, 0)) != -1; })) {
            throw std::runtime_error("no request queues: " + daemon.err_text());
        }
    }

    // The client's request, served in order after whatever the queue
    // holds; its reply must be its own and the only record on its queue.
    void ask_between(const std::string& what) {
        printer_msg m = patterned('!');
        m.reply_queue = client.id();
        m.result_code = 4711;
        ASSERT_EQ(msgsnd(queue0, &m, PRINTER_MSG_TEXT_SIZE, 0), 0);
        std::vector<printer_msg> got;
        ASSERT_TRUE(eventually([&] {
            auto more = drain(client.id());
            got.insert(got.end(), more.begin(), more.end());
            return !got.empty();
        })) << what << ": " << daemon.err_text();
        // Anything delivered before this reply would be on the queue already.
        auto more = drain(client.id());
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_EQ(got.size(), 1u) << what << ": the client got another's reply";
        EXPECT_EQ(got[0].result_code, 0) << what;
        EXPECT_EQ(got[0].reply_queue, client.id()) << what;
        EXPECT_EQ(to_hex(got[0].payload, sizeof got[0].payload), to_hex(m.payload, sizeof m.payload)) << what;
    }
};

enum class target { own_request_queue, other_printers_queue, minus_one, missing, private_other, client };

const char* target_name(target t) {
    switch (t) {
    case target::own_request_queue: return "own request queue";
    case target::other_printers_queue: return "other printer's queue";
    case target::minus_one: return "-1";
    case target::missing: return "missing queue";
    case target::private_other: return "another account's private queue";
    case target::client: return "a client's queue";
    }
    return "?";
}

TEST(HostileRecords, NoSizeOrReplyQueueRepeatsLoopsOrLeaksAnExchange) {
    two_printers r;
    const bool root = geteuid() == 0;

    // A queue that was there and is gone.
    const int missing = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(missing, 0);
    ASSERT_EQ(msgctl(missing, IPC_RMID, nullptr), 0);
    // Another account's private queue: a root daemon must not write there.
    const int other = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(other, 0);
    struct remove_at_end {
        int id;
        ~remove_at_end() { msgctl(id, IPC_RMID, nullptr); }
    } other_guard{other};
    if (root) {
        msqid_ds ds{};
        ASSERT_EQ(msgctl(other, IPC_STAT, &ds), 0);
        ds.msg_perm.uid = OTHER_UID;
        ds.msg_perm.gid = OTHER_UID;
        ds.msg_perm.mode = 0600;
        ASSERT_EQ(msgctl(other, IPC_SET, &ds), 0);
    }
    reply_queue victim;  // a legitimate client's queue named by a stranger

    r.ask_between("first");
    std::size_t printed = 1;
    const std::vector<target> targets = {target::own_request_queue, target::other_printers_queue, target::minus_one,
                                         target::missing, target::private_other, target::client};
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, std::size_t{1211}, std::size_t{1212}, std::size_t{8192}}) {
        for (target t : targets) {
            if (t == target::private_other && !root) continue;
            for (unsigned char letter : {'!', 'A'}) {
                const std::string what = std::string(target_name(t)) + ", " + std::to_string(size) + " bytes, " +
                                         static_cast<char>(letter);
                printer_msg m = patterned(letter);
                switch (t) {
                case target::own_request_queue: m.reply_queue = r.queue0; break;
                case target::other_printers_queue: m.reply_queue = r.queue1; break;
                case target::minus_one: m.reply_queue = -1; break;
                case target::missing: m.reply_queue = missing; break;
                case target::private_other: m.reply_queue = other; break;
                case target::client: m.reply_queue = victim.id(); break;
                }
                ASSERT_TRUE(put_sized(r.queue0, m, size)) << what << ": " << std::strerror(errno);
                r.ask_between(what);
                // Only a whole record with a queue a reply may go to is served.
                const bool served = size == PRINTER_MSG_TEXT_SIZE && t == target::client;
                if (served && letter == '!') ++printed;
                ++printed;  // the client's own
                EXPECT_EQ(r.sim0.commands().size(), printed) << what;
                EXPECT_TRUE(r.sim1.commands().empty()) << what;
                EXPECT_EQ(queued(r.queue0), 0) << what;
                EXPECT_EQ(queued(r.queue1), 0) << what;
                if (root) {
                    EXPECT_EQ(queued(other), 0) << what;
                }
                const auto to_victim = drain(victim.id());
                ASSERT_EQ(to_victim.size(), served ? 1u : 0u) << what;
                if (served) {
                    EXPECT_EQ(to_victim[0].reply_queue, victim.id());
                }
            }
        }
    }
    // Nothing made a worker end, and every kind of refusal printed once.
    EXPECT_EQ(r.daemon.workers().size(), 2u);
    const std::string err = r.daemon.err_text();
    EXPECT_EQ(count_of(err, "ERRO: Pedido de tamanho incorreto descartado [caixa1: "), 1u) << err;
    EXPECT_EQ(count_of(err, "ERRO: Fila de resposta e fila de pedidos, pedido nao executado [caixa1: "), 1u) << err;
    EXPECT_EQ(count_of(err, "ERRO: Fila de resposta inexistente, pedido nao executado [caixa1: "), 1u) << err;
    EXPECT_EQ(count_of(err, "ERRO: Fila de resposta privada de outro usuario, pedido nao executado [caixa1: "),
              root ? 1u : 0u)
        << err;
    EXPECT_EQ(count_of(err, "ERRO: "), root ? 4u : 3u) << err;
}

// Records left in a printer's queue while no daemon ran are judged as a
// worker judges them before the starting daemon answers them with 1008:
// only a whole record whose reply queue may be written gets a reply, with
// the type its tag asks for; none reaches the printer.
TEST(HostileRecords, RecordsLeftWhileNoDaemonRanAreJudgedBeforeTheir1008) {
    scratch_dir links{"drx"};
    queue_keys keys;
    const int key = keys.add();
    const int other_key = keys.add();
    const int queue = msgget(key, IPC_CREAT | 0666);
    const int other_request_queue = msgget(other_key, IPC_CREAT | 0666);
    ASSERT_GE(queue, 0);
    ASSERT_GE(other_request_queue, 0);
    reply_queue victim;

    printer_msg tagged = patterned('!');
    tagged.mtype = DRALIX_MTYPE_TAG | 0x7654321;
    tagged.reply_queue = victim.id();
    ASSERT_TRUE(pledge(tagged, key));
    ASSERT_TRUE(put_sized(queue, tagged, PRINTER_MSG_TEXT_SIZE));
    // A tagged request without its pledge, as one naming a queue its
    // sender could not write: no reply.
    printer_msg unpledged = tagged;
    unpledged.mtype = DRALIX_MTYPE_TAG | 0x7654322;
    ASSERT_TRUE(put_sized(queue, unpledged, PRINTER_MSG_TEXT_SIZE));
    printer_msg short_one = patterned('!');
    short_one.reply_queue = victim.id();
    ASSERT_TRUE(put_sized(queue, short_one, 4));
    printer_msg to_request_queue = patterned('!');
    to_request_queue.reply_queue = other_request_queue;
    ASSERT_TRUE(put_sized(queue, to_request_queue, PRINTER_MSG_TEXT_SIZE));

    sim_printer sim{links.path() / "p0", {}};
    daemon_run daemon({{"caixa1", key, sim.link().string()}});
    printer_msg got{};
    ASSERT_TRUE(eventually([&] {
        return msgrcv(victim.id(), &got, PRINTER_MSG_TEXT_SIZE, dralix_reply_mtype(&tagged), IPC_NOWAIT) >= 0;
    })) << daemon.err_text();
    EXPECT_EQ(got.result_code, DRALIX_PORT_FAILED);
    ASSERT_EQ(daemon.wait_workers(1).size(), 1u);
    EXPECT_EQ(drain(victim.id()).size(), 0u) << "another record was answered, or the pledge left";
    EXPECT_EQ(queued(other_request_queue), 0) << "a reply went to a request queue";
    EXPECT_TRUE(sim.commands().empty());
}

// A reply queue with room for one record, filled.
struct full_queue {
    reply_queue q;
    full_queue() {
        msqid_ds ds{};
        EXPECT_EQ(msgctl(q.id(), IPC_STAT, &ds), 0);
        ds.msg_qbytes = PRINTER_MSG_TEXT_SIZE;
        EXPECT_EQ(msgctl(q.id(), IPC_SET, &ds), 0);
        printer_msg filler = patterned('Q');
        EXPECT_EQ(msgsnd(q.id(), &filler, PRINTER_MSG_TEXT_SIZE, 0), 0);
    }
};

// `count` requests on `request_queue`, each naming a full reply queue of
// its own, kept in `stuck`.
void send_to_full_queues(int request_queue, int count, std::vector<std::unique_ptr<full_queue>>& stuck) {
    for (int i = 0; i < count; ++i) {
        stuck.push_back(std::make_unique<full_queue>());
        printer_msg m = patterned('!');
        m.reply_queue = stuck.back()->q.id();
        ASSERT_EQ(msgsnd(request_queue, &m, PRINTER_MSG_TEXT_SIZE, 0), 0);
    }
}

// Requests whose reply queues are full are refused before the exchange:
// they cost the printer nothing, and the client behind them is served next,
// its own request the only one the printer sees.
TEST(HostileRecords, FullReplyQueuesCostNoPrinterTime) {
    printer_rig r({});
    const int request_queue = msgget(r.key, 0);
    constexpr int STUCK = 5;
    std::vector<std::unique_ptr<full_queue>> stuck;
    ASSERT_NO_FATAL_FAILURE(send_to_full_queues(request_queue, STUCK, stuck));
    const printer_msg own = patterned('!');
    const auto reply = exchange(r.key, own);
    ASSERT_TRUE(reply.has_value()) << r.daemon->err_text();
    EXPECT_EQ(reply->result_code, 0);
    const auto commands = r.sim->commands();
    ASSERT_EQ(commands.size(), 1u) << "a request with a full reply queue reached the printer";
    EXPECT_EQ(commands[0], to_hex(own.payload, 7));  // the letter's 7 bytes
    for (const auto& s : stuck) EXPECT_EQ(queued(s->q.id()), 1) << "the filler only";
    const std::string err = r.daemon->err_text();
    EXPECT_EQ(count_of(err, "ERRO: Fila de resposta cheia, pedido nao executado [caixa1: "), 1u) << err;
    EXPECT_EQ(count_of(err, "ERRO: Resposta descartada"), 0u) << err;
}

// A stop waits on no full reply queue: the requests waiting behind a
// held worker are answered 1008 where there is room, dropped where there
// is none, and the daemon ends well within what ten seconds a queue took.
TEST(HostileRecords, StopWaitsOnNoFullReplyQueue) {
    printer_rig r({});
    const int request_queue = msgget(r.key, 0);
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(r.ask(patterned('!')).result_code, 0);

    // Hold the worker so that the requests wait in the queue. The first
    // record sent goes straight to the held worker's wait (the system hands
    // it over): a letter without an exchange, to a queue with room.
    ASSERT_EQ(kill(workers[0], SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return test_support::process_state(workers[0]) == 'T'; })) << "the worker is held";
    reply_queue plug_reply;
    printer_msg plug = patterned('A');
    plug.reply_queue = plug_reply.id();
    ASSERT_EQ(msgsnd(request_queue, &plug, PRINTER_MSG_TEXT_SIZE, 0), 0);
    constexpr int STUCK = 6;
    std::vector<std::unique_ptr<full_queue>> stuck;
    ASSERT_NO_FATAL_FAILURE(send_to_full_queues(request_queue, STUCK, stuck));
    reply_queue waiting;
    printer_msg m = patterned('!');
    m.reply_queue = waiting.id();
    ASSERT_EQ(msgsnd(request_queue, &m, PRINTER_MSG_TEXT_SIZE, 0), 0);

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(r.daemon->pid(), SIGTERM), 0);
    // The supervisor's SIGTERM waits at the held worker before it goes on.
    ASSERT_TRUE(eventually([&] {
        std::istringstream status(read_file("/proc/" + std::to_string(workers[0]) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
                if ((std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGTERM - 1))) != 0) return true;
            }
        }
        return false;
    })) << "SIGTERM pending at the worker";
    ASSERT_EQ(kill(workers[0], SIGCONT), 0);
    // Ten seconds a full queue would be a minute; two seconds are the goal.
    ASSERT_TRUE(r.daemon->process().wait_exit(30s).has_value()) << r.daemon->err_text();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 30s);
    const auto reply = waiting.wait(SOON);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->result_code, 1008);
    EXPECT_EQ(r.sim->commands().size(), 1u);
    for (const auto& s : stuck) EXPECT_EQ(queued(s->q.id()), 1) << "the filler only";
}

}  // namespace
}  // namespace dtest
