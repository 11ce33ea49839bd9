// libdralix against the installed dralixd and simulated check printers: a
// reply, no daemon at once after a stop, no daemon, open by name,
// interruption, foreign records on the reply queue, the reply queue's access,
// queues other accounts made on a printer's key, and turns in the system's
// order on a full queue. Withdrawals and requests in doubt (the pledge) are
// tested in tests/dralixd/pledge.
#include "library_client.h"
#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <grp.h>
#include <string>
#include <thread>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dtest {
namespace {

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

// Sets an environment variable for the scope.
struct env_var {
    env_var(const char* name_, const std::string& value) : name(name_) { setenv(name, value.c_str(), 1); }
    ~env_var() { unsetenv(name); }
    env_var(const env_var&) = delete;
    env_var& operator=(const env_var&) = delete;
    const char* name;
};

// The reply queue is open to the client and the owner of the printer's
// queue alone: made 0600 and handed to that account.
TEST(Library, ReplyQueueBelongsToTheService) {
    unserved_queue q(0660);
    const uid_t service = geteuid() == 0 ? 4242 : geteuid();
    // The service's account for this test (by number: it has no name).
    const env_var account("DRALIX_SERVICE_ACCOUNT", std::to_string(service));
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


// An account other than root, the service's and the client's own.
constexpr uid_t SQUATTER = 64201;
constexpr uid_t CLIENT = 64202;

// Runs `body` in a child process as `uid` (plain user id and group); its
// return value is the child's exit status.
template <class F>
pid_t start_as(uid_t uid, F body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const gid_t gid = static_cast<gid_t>(uid);
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        _exit(body());
    }
    return pid;
}

int exit_of(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What a squatter of a key does: answers every request that reaches its
// queue with "served" (result 0, the reply type the client expects).
[[noreturn]] void answer_everything(int id) {
    for (;;) {
        printer_msg m{};
        if (msgrcv(id, &m, PRINTER_MSG_TEXT_SIZE, 0, 0) < 0) _exit(errno == EIDRM ? 0 : 3);
        m.mtype = dralix_reply_mtype(&m);
        m.result_code = 0;
        (void)msgsnd(m.reply_queue, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT);
    }
}

struct squat_case {
    const char* name;
    bool made_by_squatter;  // else made by root and handed to the squatter
    uid_t owner;            // handed to this account after it was made
    int mode;
};

// A queue another account made on a printer's key, or owns, while no
// daemon holds the key, answering every request with "served": no client
// of the library (nor dralix-client, nor Python) opens it, and nothing of
// a request reaches it; a client opened before the daemon stopped finds
// no daemon there.
TEST(Library, QueuesOfOtherAccountsAreNeverSentTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    const squat_case cases[] = {
        {"made by another account", true, SQUATTER, 0666},
        {"made by another account, handed to root", true, 0, 0666},
        {"made by another account, which the client may not inspect", true, SQUATTER, 0622},
        {"made by root, handed to another account", false, SQUATTER, 0666},
    };
    for (const squat_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        queue_keys keys;
        const int key = keys.add();
        int id = -1;
        if (sc.made_by_squatter) {
            ASSERT_EQ(exit_of(start_as(SQUATTER, [&] { return msgget(key, IPC_CREAT | IPC_EXCL | sc.mode) >= 0 ? 0 : 1; })), 0);
            id = msgget(key, 0);
        } else {
            id = msgget(key, IPC_CREAT | IPC_EXCL | sc.mode);
        }
        ASSERT_GE(id, 0) << std::strerror(errno);
        msqid_ds ds = stat_of(id);
        ds.msg_perm.uid = sc.owner;
        ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0) << std::strerror(errno);
        const pid_t squatter = start_as(sc.owner == 0 ? SQUATTER : sc.owner, [&]() -> int { answer_everything(id); });

        // The library, as another account and as root.
        const pid_t client = start_as(CLIENT, [&] {
            errno = 0;
            dralix_client* c = dralix_open(key);
            return c == nullptr && errno == EPERM ? 0 : 1;
        });
        EXPECT_EQ(exit_of(client), 0) << "refused, with EPERM";
        errno = 0;
        EXPECT_EQ(dralix_open(key), nullptr);
        EXPECT_EQ(errno, EPERM);

        // dralix-client says whose queue it is and that no daemon serves it.
        scratch_dir dir;
        spawn_options o;
        o.argv = {DRALIX_CLIENT_BIN, "--key", std::to_string(key), "--timeout", "5", "!"};
        o.stderr_file = dir.path() / "err";
        child_process tool(o);
        const auto status = tool.wait_exit(SOON);
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 5) << "no daemon";
        const std::string err = read_file(dir.path() / "err");
        EXPECT_NE(err.find("belongs to "), std::string::npos) << err;
        EXPECT_NE(err.find("nothing sent"), std::string::npos) << err;

        // Python: NoDaemon.
        spawn_options py;
        py.argv = {"/usr/bin/python3", "-c",
                   "import dralix, sys\n"
                   "try:\n    dralix.Client(int(sys.argv[1])).request(b'!', timeout=5)\n"
                   "except dralix.NoDaemon as e:\n    sys.exit(0 if 'belongs to' in str(e) else 2)\n"
                   "sys.exit(1)\n",
                   std::to_string(key)};
        py.env = {"PYTHONPATH=" DRALIX_PYTHON_PATH, "PYTHONDONTWRITEBYTECODE=1"};
        if (std::strlen(DRALIX_PYTHON_PRELOAD) > 0) {
            py.env.push_back("LD_PRELOAD=" DRALIX_PYTHON_PRELOAD);
            py.env.push_back("ASAN_OPTIONS=detect_leaks=0");
        }
        child_process python(py);
        const auto py_status = python.wait_exit(std::chrono::milliseconds(60'000));
        ASSERT_TRUE(py_status && WIFEXITED(*py_status));
        EXPECT_EQ(WEXITSTATUS(*py_status), 0);

        const msqid_ds after = stat_of(id);
        EXPECT_EQ(after.msg_qnum, 0u);
        EXPECT_EQ(after.msg_lspid, 0) << "nothing was ever put on the squatter's queue";
        ::kill(squatter, SIGKILL);
        (void)exit_of(squatter);
    }

    // The daemon's queue goes (a stop) under an open client, and another
    // account takes the key before the next start.
    unserved_queue daemons;
    ASSERT_GE(daemons.id, 0);
    int go[2], opened[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(opened), 0);
    const pid_t client = start_as(CLIENT, [&] {
        dralix_client* c = dralix_open(daemons.key);
        if (c == nullptr || write(opened[1], "o", 1) != 1) return 2;
        char ready = 0;
        if (read(go[0], &ready, 1) != 1) return 3;
        printer_msg reply{};
        const int outcome = request_text(c, "!000001", 5000, &reply);
        dralix_close(c);
        return outcome == DRALIX_NO_DAEMON ? 0 : 10 - outcome;
    });
    char ready = 0;
    ASSERT_EQ(read(opened[0], &ready, 1), 1);
    ASSERT_EQ(msgctl(daemons.id, IPC_RMID, nullptr), 0);
    int squat_id = -1;
    ASSERT_EQ(exit_of(start_as(SQUATTER, [&] { return msgget(daemons.key, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1; })), 0);
    squat_id = msgget(daemons.key, 0);
    ASSERT_GE(squat_id, 0);
    const pid_t squatter = start_as(SQUATTER, [&]() -> int { answer_everything(squat_id); });
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(exit_of(client), 0) << "no daemon, not the squatter's \"served\"";
    const msqid_ds after = stat_of(squat_id);
    EXPECT_EQ(after.msg_qnum, 0u);
    EXPECT_EQ(after.msg_lspid, 0);
    ::kill(squatter, SIGKILL);
    (void)exit_of(squatter);
    msgctl(squat_id, IPC_RMID, nullptr);
    for (int fd : {go[0], go[1], opened[0], opened[1]}) close(fd);
}

// Fills the queue with records of type 1 until the system refuses more;
// how many it holds.
int fill_queue(int id) {
    printer_msg m = {};
    m.mtype = 1;
    m.payload[0] = 'q';
    int n = 0;
    while (msgsnd(id, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0) ++n;
    return n;
}

struct full_case {
    const char* name;
    int action;  // what ends the wait of a request on a full queue
    int outcome;
};
constexpr int TIME_OUT = 0, INTERRUPT = 1, REMOVED = 2, ROOM = 3;

// A request for a full queue waits in the system's line of senders (not
// by polling) until its time-out, an interruption, the queue's removal, or
// room for it; withdrawn truthfully when it never got there.
TEST(Library, AFullQueueIsWaitedForInTheSystemsLine) {
    const full_case cases[] = {
        {"time-out", TIME_OUT, DRALIX_WITHDRAWN},
        {"interrupted", INTERRUPT, DRALIX_WITHDRAWN},
        {"queue removed (the daemon stopped)", REMOVED, DRALIX_NO_DAEMON},
        {"room made by a worker", ROOM, DRALIX_REPLIED},
    };
    for (const full_case& fc : cases) {
        SCOPED_TRACE(fc.name);
        unserved_queue q;
        client_ptr c(dralix_open(q.key));
        ASSERT_NE(c.c, nullptr);
        const int held = fill_queue(q.id);
        ASSERT_GT(held, 0);
        printer_msg reply{};
        auto done = std::async(std::launch::async, [&] {
            return request_text(c.c, "!000001", fc.action == TIME_OUT ? 300 : LONG_WAIT_MS, &reply);
        });
        if (fc.action == INTERRUPT) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // not needed for the outcome
            dralix_interrupt(c.c);
        } else if (fc.action == REMOVED) {
            ASSERT_EQ(msgctl(q.id, IPC_RMID, nullptr), 0);
        } else if (fc.action == ROOM) {
            // The test plays the worker: takes a filler, then the request
            // once it is there, and answers it.
            printer_msg m{};
            ASSERT_GE(msgrcv(q.id, &m, PRINTER_MSG_TEXT_SIZE, 1, 0), 0);
            ASSERT_GE(msgrcv(q.id, &m, PRINTER_MSG_TEXT_SIZE, 1, MSG_EXCEPT), 0);
            m.mtype = dralix_reply_mtype(&m);
            m.result_code = 0;
            ASSERT_EQ(msgsnd(m.reply_queue, &m, PRINTER_MSG_TEXT_SIZE, 0), 0);
        }
        ASSERT_EQ(done.get(), fc.outcome);
        if (fc.action == TIME_OUT || fc.action == INTERRUPT) {
            EXPECT_EQ(stat_of(q.id).msg_qnum, static_cast<unsigned long>(held)) << "never put on the queue";
        }
        // The client goes on: a request that finds room is sent at once.
        if (fc.action != REMOVED) {
            printer_msg m{};
            while (msgrcv(q.id, &m, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT) >= 0) {
            }
            EXPECT_EQ(request_text(c.c, "!000002", 200, &reply), DRALIX_WITHDRAWN);
        }
    }
}

// Four senders that wait in msgsnd with valid requests keep a paced
// printer's queue full; a library client's 20 requests meanwhile are each
// carried out (its waiting times are the benchmark's figure).
TEST(Library, TurnsBesideBlockingFlooders) {
    printer_rig r({"--pace", "9600"});
    const int q = msgget(r.key, 0);
    ASSERT_GE(q, 0);
    client_ptr c(dralix_open(r.key));
    ASSERT_NE(c.c, nullptr);
    std::atomic<bool> stop{false};
    std::vector<int> flood_replies;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        const int replies = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(replies, 0);
        flood_replies.push_back(replies);
        threads.emplace_back([&, replies] {
            printer_msg m = make_request("!999999");
            m.mtype = 1;
            m.reply_queue = replies;
            while (!stop && msgsnd(q, &m, PRINTER_MSG_TEXT_SIZE, 0) == 0) {
            }
        });
        threads.emplace_back([replies] {  // keeps its reply queue empty
            printer_msg m{};
            while (msgrcv(replies, &m, PRINTER_MSG_TEXT_SIZE, 0, MSG_NOERROR) >= 0) {
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return stat_of(q).msg_qnum > 5; })) << "the flood fills the queue";
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        char text[8];
        std::snprintf(text, sizeof text, "!%06d", i);
        printer_msg reply{};
        ASSERT_EQ(request_text(c.c, text, LONG_WAIT_MS, &reply), DRALIX_REPLIED);
        EXPECT_EQ(reply.result_code, 0);
        EXPECT_EQ(payload_text(reply), text);
    }
    stop = true;
    for (std::size_t i = 0; i < threads.size(); i += 2) threads[i].join();
    for (int replies : flood_replies) msgctl(replies, IPC_RMID, nullptr);
    for (std::size_t i = 1; i < threads.size(); i += 2) threads[i].join();
    std::size_t mine = 0;
    for (const std::string& command : r.sim->commands()) {
        if (command.rfind("2130303030", 0) == 0) ++mine;  // "!0000"
    }
    EXPECT_EQ(mine, 20u) << "each of the client's requests reached the printer once";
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
