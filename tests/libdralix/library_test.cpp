// libdralix against the installed dralixd and simulated check printers: a
// reply, no daemon at once after a stop, a withdrawn request (daemon
// killed outright, worker busy), a request in
// doubt whose late reply never reaches the next request, no daemon, open by
// name, interruption, and the reply queue's access.
#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dtest {
namespace {

struct client_ptr {
    explicit client_ptr(dralix_client* c_) : c(c_) {}
    ~client_ptr() { dralix_close(c); }
    client_ptr(const client_ptr&) = delete;
    client_ptr& operator=(const client_ptr&) = delete;
    dralix_client* c;
};

std::string payload_text(const printer_msg& m) {
    const int n = m.payload_len >= 0 && m.payload_len <= DRALIX_PAYLOAD_MAX ? m.payload_len : 0;
    return std::string(reinterpret_cast<const char*>(m.payload), static_cast<std::size_t>(n));
}

int request_text(dralix_client* c, const std::string& bytes, int timeout_ms, printer_msg* reply) {
    return dralix_request(c, bytes.data(), static_cast<int>(bytes.size()), 0, timeout_ms, reply);
}

bool queue_exists(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0;
}

msqid_ds stat_of(int id) {
    msqid_ds ds{};
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0) << std::strerror(errno);
    return ds;
}

// A printer queue nobody serves (the test plays the worker where needed).
struct unserved_queue {
    explicit unserved_queue(int mode = 0666) { id = msgget(key, IPC_CREAT | mode); }
    queue_keys keys;
    int key = keys.add();
    int id;
};

constexpr int LONG_WAIT_MS = 30'000;

// Neither running nor a zombie.
bool alive(pid_t pid) {
    const char state = test_support::process_state(pid);
    return state != '?' && state != 'Z';
}

TEST(Library, ReplyCarriesThePrintersAnswer) {
    printer_rig r({"--reply-for", "'=AB\\x01", "--reply-for", "!= 171"});
    client_ptr c(dralix_open(r.key));
    ASSERT_NE(c.c, nullptr) << std::strerror(errno);

    printer_msg reply{};
    ASSERT_EQ(request_text(c.c, "'", LONG_WAIT_MS, &reply), DRALIX_REPLIED);
    EXPECT_TRUE(dralix_mtype_tagged(reply.mtype)) << "the type the daemon derived from the request's tag";
    EXPECT_EQ(reply.result_code, 0);
    EXPECT_EQ(payload_text(reply), "AB\x01");
    EXPECT_EQ(dralix_result_fate(&reply), DRALIX_FATE_DONE);

    // The same client again: a status the printer reports, the request's own bytes.
    ASSERT_EQ(request_text(c.c, "!000042", LONG_WAIT_MS, &reply), DRALIX_REPLIED);
    EXPECT_EQ(reply.result_code, 171);
    EXPECT_EQ(payload_text(reply), "!000042");
    EXPECT_EQ(r.sim->commands(), (std::vector<std::string>{"27", to_hex(reinterpret_cast<const unsigned char*>("!000042"), 7)}));
}

struct stop_case {
    const char* name;
    bool whole_group;      // SIGTERM to the supervisor and its workers at once
    bool kill_supervisor;  // SIGKILL to the supervisor alone
};

// However the daemon stops, a client that had opened the printer is told
// at once that no daemon serves it (not after its time-out), a new client
// cannot open it, and nothing sent then reaches the printer later.
TEST(Library, NoDaemonAtOnceWhenTheDaemonIsStopped) {
    const stop_case cases[] = {
        {"SIGTERM to the supervisor", false, false},
        {"SIGTERM to every process", true, false},
        {"supervisor killed", false, true},
    };
    for (const stop_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        printer_rig r({});
        client_ptr c(dralix_open(r.key));
        ASSERT_NE(c.c, nullptr);
        const auto workers = r.daemon->wait_workers(1);
        ASSERT_EQ(workers.size(), 1u);
        const pid_t sup = r.daemon->process().pid();
        if (sc.kill_supervisor) {
            ::kill(sup, SIGKILL);
        } else {
            ::kill(sc.whole_group ? -sup : sup, SIGTERM);
        }
        (void)r.daemon->process().wait_exit(SOON);
        ASSERT_TRUE(eventually([&] { return !alive(workers[0]); }));

        for (int round = 0; round < 2; ++round) {
            printer_msg reply{};
            reply.result_code = -77;
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(request_text(c.c, "!000001", LONG_WAIT_MS, &reply), DRALIX_NO_DAEMON);
            // Not a speed goal: only that the time-out was not waited out.
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(LONG_WAIT_MS / 2));
            EXPECT_EQ(reply.result_code, -77) << "no reply record is written";
        }
        errno = 0;
        EXPECT_EQ(dralix_open(r.key), nullptr);
        EXPECT_EQ(errno, ENOENT);
        // The stopped daemon's queue stays, closed: its key is held.
        msqid_ds closed{};
        EXPECT_EQ(msgctl(msgget(r.key, 0), IPC_STAT, &closed), 0);
        EXPECT_EQ(closed.msg_perm.mode & 0777, 0400u);

        // A daemon started again on the same printer carries out nothing
        // of what was sent while none ran.
        daemon_run again(std::vector<conf_line>{{"caixa1", r.key, r.sim->link().string()}});
        // Ready once its worker has opened the closed queue again.
        ASSERT_TRUE(eventually([&] {
            msqid_ds q{};
            return msgctl(msgget(r.key, 0), IPC_STAT, &q) == 0 && (q.msg_perm.mode & 0777) != 0400;
        }));
        client_ptr fresh(dralix_open(r.key));
        ASSERT_NE(fresh.c, nullptr);
        printer_msg reply{};
        ASSERT_EQ(request_text(fresh.c, "'", LONG_WAIT_MS, &reply), DRALIX_REPLIED);
        EXPECT_EQ(r.sim->commands(), std::vector<std::string>{"27"});
    }
}

// The daemon is killed outright, every process at once: its queue stays,
// and a request is withdrawn at its time-out, never carried out.
TEST(Library, WithdrawnWhenTheDaemonIsKilledOutright) {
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

TEST(Library, WithdrawnWhileTheWorkerIsBusyAndNeverCarriedOut) {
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

TEST(Library, InDoubtAndTheLateReplyIsNotTakenForTheNext) {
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

TEST(Library, NoDaemon) {
    // No queue under the key: nothing is created.
    const int key = unique_key();
    errno = 0;
    EXPECT_EQ(dralix_open(key), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(msgget(key, 0), -1);

    // The queue disappears after the client was opened.
    unserved_queue q;
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr);
    ASSERT_EQ(msgctl(q.id, IPC_RMID, nullptr), 0);
    printer_msg reply{};
    EXPECT_EQ(request_text(c.c, "!", LONG_WAIT_MS, &reply), DRALIX_NO_DAEMON);
}

TEST(Library, OpenByName) {
    printer_rig r({});
    const std::string conf = (r.daemon->dir() / "arq_conf.dat").string();
    {
        client_ptr c(dralix_open_name("caixa1", conf.c_str()));
        ASSERT_NE(c.c, nullptr) << std::strerror(errno);
        printer_msg reply{};
        EXPECT_EQ(request_text(c.c, "!000001", LONG_WAIT_MS, &reply), DRALIX_REPLIED);
        EXPECT_EQ(reply.result_code, 0);
    }
    struct bad_case {
        const char* name;
        std::string file;
        int err;
    };
    const bad_case cases[] = {
        {"caixa9", conf, ENXIO},                               // not among the entries
        {"caixa1", conf + ".none", ENOENT},                    // no such file
        {"caixa1", r.daemon->dir().string(), EISDIR},          // cannot be read
    };
    for (const auto& bad : cases) {
        errno = 0;
        EXPECT_EQ(dralix_open_name(bad.name, bad.file.c_str()), nullptr) << bad.file;
        EXPECT_EQ(errno, bad.err) << bad.name << " " << bad.file;
    }
}

TEST(Library, InterruptWithdrawsARequestNotTaken) {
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

TEST(Library, ForeignMessagesOnTheReplyQueueAreNotTakenForTheReply) {
    unserved_queue q;
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr);
    printer_msg reply{};
    auto done = std::async(std::launch::async, [&] { return request_text(c.c, "!abc", LONG_WAIT_MS, &reply); });
    printer_msg taken{};
    ASSERT_GE(msgrcv(q.id, &taken, PRINTER_MSG_TEXT_SIZE, 0, 0), 0);
    // Records of the untagged reply type, of the request's own type and
    // naming another reply queue, then the real reply.
    const long reply_type = dralix_reply_mtype(&taken);
    printer_msg forged = taken;
    forged.result_code = 99;
    for (long type : {1L, taken.mtype}) {
        forged.mtype = type;
        ASSERT_EQ(msgsnd(taken.reply_queue, &forged, PRINTER_MSG_TEXT_SIZE, 0), 0);
    }
    forged.mtype = reply_type;
    forged.reply_queue = taken.reply_queue + 1;
    ASSERT_EQ(msgsnd(taken.reply_queue, &forged, PRINTER_MSG_TEXT_SIZE, 0), 0);
    taken.mtype = reply_type;
    taken.result_code = 5;
    ASSERT_EQ(msgsnd(taken.reply_queue, &taken, PRINTER_MSG_TEXT_SIZE, 0), 0);
    ASSERT_EQ(done.get(), DRALIX_REPLIED);
    EXPECT_EQ(reply.result_code, 5);
}

// The reply queue is open to the client and the owner of the printer's
// queue alone: made 0600 and handed to that account.
TEST(Library, ReplyQueueBelongsToTheService) {
    unserved_queue q(0660);
    const uid_t service = geteuid() == 0 ? 4242 : geteuid();
    msqid_ds ds = stat_of(q.id);
    ds.msg_perm.uid = service;
    ASSERT_EQ(msgctl(q.id, IPC_SET, &ds), 0) << std::strerror(errno);
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr) << std::strerror(errno);
    const msqid_ds reply_ds = stat_of(dralix_reply_queue(c.c));
    EXPECT_EQ(reply_ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(reply_ds.msg_perm.uid, service);
    EXPECT_EQ(reply_ds.msg_perm.cuid, geteuid());
}

// A queue that refuses this client after it opened it: closed as a
// stopping daemon closes it (its owner's alone, read-only) is no daemon;
// any other refusal is the system's refusal, never taken for a stop.
TEST(Library, ARefusedQueueIsNoDaemonOnlyWhenClosed) {
    struct refusal_case {
        const char* name;
        int mode;
        int result;
    };
    const refusal_case cases[] = {
        {"closed by a stopping daemon", 0400, DRALIX_NO_DAEMON},
        {"rights taken away", 0000, DRALIX_SYSTEM_ERROR},
    };
    for (const refusal_case& rc : cases) {
        SCOPED_TRACE(rc.name);
        unserved_queue q;
        // The client runs as another account where root would pass any
        // right (as root's own otherwise, where the owner is refused too).
        int to_child[2], from_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
            dralix_client* c = dralix_open(q.key);
            int answer[2] = {c != nullptr ? 1 : 0, 0};
            if (write(from_child[1], answer, sizeof answer[0]) != sizeof answer[0]) _exit(2);
            char go = 0;
            if (c == nullptr || read(to_child[0], &go, 1) != 1) _exit(2);
            printer_msg reply{};
            answer[0] = request_text(c, "!", 2000, &reply);
            answer[1] = errno;
            dralix_close(c);
            _exit(write(from_child[1], answer, sizeof answer) == sizeof answer ? 0 : 2);
        }
        close(to_child[0]);
        close(from_child[1]);
        int opened = 0;
        EXPECT_EQ(read(from_child[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
        EXPECT_EQ(opened, 1) << "the client opened the queue";
        msqid_ds ds = stat_of(q.id);
        ds.msg_perm.mode = static_cast<unsigned short>(rc.mode);
        EXPECT_EQ(msgctl(q.id, IPC_SET, &ds), 0) << std::strerror(errno);
        EXPECT_EQ(write(to_child[1], "g", 1), 1);
        int answer[2] = {-1, 0};
        EXPECT_EQ(read(from_child[0], answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        close(to_child[1]);
        close(from_child[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(answer[0], rc.result);
        if (rc.result == DRALIX_SYSTEM_ERROR) {
            EXPECT_EQ(answer[1], EACCES) << std::strerror(answer[1]);
        }
        EXPECT_EQ(stat_of(q.id).msg_qnum, 0u) << "nothing was sent";
    }
}

// A record put in place of the request under its type is not taken for
// it: the withdrawal says in doubt, and the client moves to a new reply
// queue, so that the real request, put back later, is not carried out.
TEST(Library, ADecoyIsNotTakenForTheWithdrawnRequest) {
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

TEST(Library, RejectsBadArguments) {
    unserved_queue q;
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr);
    printer_msg reply{};
    const char bytes[DRALIX_PAYLOAD_MAX + 1] = "!";
    struct bad_case {
        int len;
        int timeout_ms;
    };
    for (const bad_case& bad : {bad_case{1, 0}, bad_case{1, -5}, bad_case{0, 1000}, bad_case{1201, 1000}}) {
        errno = 0;
        EXPECT_EQ(dralix_request(c.c, bytes, bad.len, 0, bad.timeout_ms, &reply), DRALIX_SYSTEM_ERROR);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(stat_of(q.id).msg_qnum, 0u) << "nothing was sent";
}

// A letter outside the command table would come back untouched, looking
// like success: dralix_request refuses it and sends nothing; the raw call
// still sends it, and the daemon hands it back without a printer exchange.
TEST(Library, LetterOutsideTheCommandTable) {
    unserved_queue q;
    client_ptr c(dralix_open(q.key));
    ASSERT_NE(c.c, nullptr);
    printer_msg reply{};
    for (const char* bytes : {"q", "?", "A", "\x80", "0", "u"}) {
        SCOPED_TRACE(bytes);
        errno = 0;
        EXPECT_EQ(request_text(c.c, bytes, 1000, &reply), DRALIX_SYSTEM_ERROR);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(stat_of(q.id).msg_qnum, 0u) << "nothing was sent";

    printer_rig r({});
    client_ptr served(dralix_open(r.key));
    ASSERT_NE(served.c, nullptr);
    printer_msg raw{};
    raw.payload[0] = 'q';
    raw.payload_len = 1;
    raw.result_code = 7;
    ASSERT_EQ(dralix_request_msg(served.c, &raw, LONG_WAIT_MS, &reply), DRALIX_REPLIED);
    EXPECT_EQ(reply.result_code, 7);
    // Every row of the table is accepted (B with any payload[1]).
    for (const char* bytes : {"B0", "B1", "B7", "t030"}) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(request_text(served.c, bytes, LONG_WAIT_MS, &reply), DRALIX_REPLIED);
    }
    EXPECT_EQ(r.sim->commands().size(), 4u) << "q made no exchange";
}

TEST(Library, ResultCodesSortedByWhatHappened) {
    struct fate_case {
        char letter;
        int payload_len;
        int code;
        int fate;
    };
    const fate_case cases[] = {
        {'!', 7, 0, DRALIX_FATE_DONE},
        {'!', 7, 171, DRALIX_FATE_DONE},
        {'!', 7, DRALIX_BAD_STATUS, DRALIX_FATE_DONE},
        {'!', 7, DRALIX_NO_REPLY, DRALIX_FATE_MAY_HAVE_ACTED},
        {'!', 7, DRALIX_NOT_DELIVERED, DRALIX_FATE_MAY_HAVE_ACTED},
        {'X', 5, DRALIX_NOT_DELIVERED, DRALIX_FATE_MAY_HAVE_ACTED},
        {'X', 0, DRALIX_NOT_DELIVERED, DRALIX_FATE_NOT_REACHED},
        {'l', 1201, DRALIX_NOT_DELIVERED, DRALIX_FATE_NOT_REACHED},
        {'!', 0, DRALIX_NOT_DELIVERED, DRALIX_FATE_MAY_HAVE_ACTED},  // length not from the request
        {'!', 7, DRALIX_NOT_FOUND, DRALIX_FATE_NOT_REACHED},
        {'!', 7, DRALIX_PORT_FAILED, DRALIX_FATE_NOT_REACHED},
        {'!', 7, DRALIX_CONF_UNREADABLE, DRALIX_FATE_NOT_REACHED},
    };
    for (const fate_case& f : cases) {
        printer_msg m{};
        m.payload[0] = static_cast<unsigned char>(f.letter);
        m.payload_len = f.payload_len;
        m.result_code = f.code;
        EXPECT_EQ(dralix_result_fate(&m), f.fate) << f.letter << " " << f.payload_len << " " << f.code;
    }
    // Outcomes and result codes have texts of their own.
    EXPECT_STRNE(dralix_strerror(DRALIX_WITHDRAWN), dralix_strerror(DRALIX_IN_DOUBT));
    EXPECT_STRNE(dralix_strerror(DRALIX_NO_REPLY), dralix_strerror(DRALIX_NO_DAEMON));
}

struct run_result {
    int status;
    std::string out;
};

run_result run_python(std::vector<std::string> args) {
    scratch_dir dir;
    spawn_options o;
    o.argv = {"/usr/bin/python3"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {"PYTHONPATH=" DRALIX_PYTHON_PATH, "PYTHONDONTWRITEBYTECODE=1", "DRALIX_VERSION=" DRALIX_VERSION};
    if (std::strlen(DRALIX_PYTHON_PRELOAD) > 0) {
        // The interpreter itself is not instrumented: its leaks are not ours.
        o.env.push_back("LD_PRELOAD=" DRALIX_PYTHON_PRELOAD);
        o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    o.stderr_file = dir.path() / "err";
    o.stdout_pipe = true;
    child_process c(o);
    const auto status = c.wait_exit(std::chrono::milliseconds(120'000));
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(c.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    out += read_file(dir.path() / "err");
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out};
}

TEST(Library, PythonModuleWithDebiansPython) {
    printer_rig r({"--reply-for", "'=AB\\x01"});
    unserved_queue q;
    const std::string conf = (r.daemon->dir() / "arq_conf.dat").string();
    auto res = run_python({DRALIX_PYTHON_CHECK, std::to_string(r.key), conf, std::to_string(q.key),
                           std::to_string(unique_key())});
    EXPECT_EQ(res.status, 0) << res.out;
    // Nothing else: a failed constructor prints nothing on its way out.
    EXPECT_EQ(res.out, "module " DRALIX_PYTHON_PATH "/dralix\nok\n");

    // The installed example asks the printer for its status.
    res = run_python({DRALIX_PYTHON_EXAMPLE, std::to_string(r.key)});
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.out, "status 0: ok\n");
    res = run_python({DRALIX_PYTHON_EXAMPLE, "--name", "caixa1", "--conf", conf});
    EXPECT_EQ(res.out, "status 0: ok\n");
    // The check's five commands, then the example's two status queries.
    const auto commands = r.sim->commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[3], "4230000000");
    EXPECT_EQ(commands[4], "4230000000");
}

}  // namespace
}  // namespace dtest
