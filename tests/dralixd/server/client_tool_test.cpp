// The installed dralix-client: one request by key or by name, its output,
// its exit status per outcome, and its private reply queue removed in every
// case.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dtest {
namespace {

// What one finished run of the client left behind. The tests compare status first and print err or
// out when that fails, so a wrong exit status shows up with the client's own explanation.
struct client_result {
    // A client ended by a signal also gives -1, because only a normal exit has a status to report.
    int status;  // exit status, -1 when it did not end
    std::string out;
    std::string err;
};

// Runs the client to its end and collects both outputs. Standard error goes to a file in a scratch
// directory that lives until the return. Standard output goes through a pipe that is read only
// after the wait, so what the client prints has to fit in the pipe's buffer, or it would block in
// its write and not end within the limit. Tests that must act while the client is still running
// start it themselves instead.
client_result run_client(std::vector<std::string> args, std::chrono::milliseconds limit = SOON) {
    scratch_dir dir;
    spawn_options o;
    o.argv = {DRALIX_CLIENT_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stderr_file = dir.path() / "err";
    o.stdout_pipe = true;
    child_process c(o);
    std::string out;
    const auto status = c.wait_exit(limit);
    char buf[4096];
    // Reads until end of file (0) or an error (-1). The length is passed to append because the
    // bytes need not end in a zero.
    for (ssize_t n; (n = read(c.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out, read_file(dir.path() / "err")};
}

// Tells whether a System V queue still stands by asking for its status, which takes no message off
// it. Any failure of msgctl counts as "gone", so the caller must be allowed to read the queue.
bool queue_exists(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0;
}

TEST(ClientTool, SendsTheRequestAndPrintsTheReply) {
    // The simulator gets the backslash escape as text and turns it into one byte: a request with
    // the letter ' is answered with 41 42 01, which is the payload_len 3 checked further down.
    printer_rig r({"--reply-for", "'=AB\\x01"});
    const std::string key = std::to_string(r.key);

    // The pieces are joined in the order given, after the letter: 21, then 31 32, then 41 ff, then
    // 7e. That makes 1 + 2 + 2 + 1 = 6 bytes, so the letter counts in payload_len.
    auto res = run_client({"--key", key, "!", "--text", "12", "--hex", "41 ff", "--text", "\\x7e"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("result_code 0: ok\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("payload_len 6\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("hex 21 31 32 41 ff 7e\n"), std::string::npos) << res.out;
    // '!' sends 7 bytes: the given ones, then the zero fill.
    EXPECT_EQ(r.sim->commands().back(), "21313241ff7e00");

    res = run_client({"--key", key, "'"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("payload_len 3\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("text \"AB\\x01\"\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("hex 41 42 01\n"), std::string::npos) << res.out;
}

TEST(ClientTool, LengthFillResultAndRawRecord) {
    printer_rig r({});
    scratch_dir dir;
    const fs::path raw = dir.path() / "reply.bin";
    // The letter 'A' (0x41) has no command, so the record comes back as it was sent and shows what
    // the client put in each field.
    const auto res = run_client({"--key", std::to_string(r.key), "--any-letter", "--result", "31", "--len", "9", "--fill", "20",
                                 "--raw", raw.string(), "0x41", "--text", "xy"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("result_code 31: printer status\n"), std::string::npos) << res.out;
    const std::string bytes = read_file(raw);
    // Has to stop the test on a mismatch: the copy below writes as many bytes as the file holds
    // into a fixed-size record.
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE));
    printer_msg m{};
    // The raw file holds the record without its message type, just as msgrcv counts its size, so
    // the copy starts behind mtype.
    std::memcpy(reinterpret_cast<char*>(&m) + sizeof m.mtype, bytes.data(), bytes.size());
    EXPECT_EQ(std::memcmp(m.payload, "Axy  ", 5), 0);
    // The fill byte 0x20 runs to the end of the payload, past the 9 bytes that --len declares;
    // --len in turn replaces the 3 bytes actually given.
    EXPECT_EQ(m.payload[DRALIX_PAYLOAD_MAX - 1], ' ');
    EXPECT_EQ(m.payload_len, 9);
    EXPECT_EQ(m.result_code, 31);
    EXPECT_TRUE(r.sim->commands().empty());
}

TEST(ClientTool, FindsThePrinterByName) {
    printer_rig r({});
    const std::string conf = (r.daemon->dir() / "arq_conf.dat").string();
    auto res = run_client({"--name", "caixa1", "--conf", conf, "!"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("result_code 0: ok\n"), std::string::npos) << res.out;

    // An unknown name in a readable file and a missing file both end with 1; only the number in
    // the message tells them apart.
    res = run_client({"--name", "caixa9", "--conf", conf, "!"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("1007"), std::string::npos) << res.err;

    res = run_client({"--name", "caixa1", "--conf", conf + ".none", "!"});
    EXPECT_EQ(res.status, 1);
    EXPECT_NE(res.err.find("1009"), std::string::npos) << res.err;
}

// A queue nobody serves: the request is taken here, and tells which reply
// queue the client made.
struct unserved_queue {
    queue_keys keys;
    // The members are initialised in the order they are declared: the key comes from keys, and the
    // queue from the key. Reordering them would break that.
    int key = keys.add();
    int id = msgget(key, IPC_CREAT | 0600);

    // Takes the request off the queue, so from then on it counts as taken and the client can no
    // longer withdraw it. To look without taking, read msg_qnum instead. Returns -1 when no
    // request came within the limit.
    int reply_queue_of_request(std::chrono::milliseconds limit = SOON) const {
        printer_msg m{};
        int got = -1;
        // IPC_NOWAIT makes each try return at once, so the limit ends the wait; a blocking msgrcv
        // would ignore it. Type 0 accepts a request of any type.
        eventually([&] { return (got = static_cast<int>(msgrcv(id, &m, PRINTER_MSG_TEXT_SIZE, 0, IPC_NOWAIT))) >= 0; },
                   limit);
        return got >= 0 ? m.reply_queue : -1;
    }
};

TEST(ClientTool, NotTakenInTimeIsWithdrawn) {
    unserved_queue q;
    const auto res = run_client({"--key", std::to_string(q.key), "--timeout", "1", "!"});
    EXPECT_EQ(res.status, 4);
    EXPECT_NE(res.err.find("withdrawn"), std::string::npos) << res.err;
    // Taken back out of the printer's queue: never carried out.
    EXPECT_EQ(q.reply_queue_of_request(std::chrono::milliseconds(0)), -1);
}

TEST(ClientTool, TakenButNoReplyIsInDoubtAndRemovesItsQueue) {
    unserved_queue q;
    scratch_dir dir;
    spawn_options o;
    o.argv = {DRALIX_CLIENT_BIN, "--key", std::to_string(q.key), "--timeout", "1", "!"};
    o.stderr_file = dir.path() / "err";
    child_process c(o);
    // The test plays a worker that takes the request and never replies.
    printer_msg m{};
    // Blocks until the client has sent, and so takes the request before its 1 s time-out can
    // withdraw it. That is what turns status 4 of the test above into status 2.
    ASSERT_GE(msgrcv(q.id, &m, PRINTER_MSG_TEXT_SIZE, 0, 0), 0);
    const auto status = c.wait_exit(SOON);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(read_file(dir.path() / "err").find("no reply within 1 s"), std::string::npos);
    // A System V queue outlives the process that made it, so it is gone only if the client removed
    // it before exiting.
    EXPECT_FALSE(queue_exists(m.reply_queue));
}

TEST(ClientTool, InterruptRemovesItsQueue) {
    for (int sig : {SIGINT, SIGTERM}) {
        unserved_queue q;
        scratch_dir dir;
        spawn_options o;
        o.argv = {DRALIX_CLIENT_BIN, "--key", std::to_string(q.key), "!"};
        o.stderr_file = dir.path() / "err";
        child_process c(o);
        // Taking the request before the signal is sent is what puts it in doubt, hence "may have
        // acted" below.
        const int reply_id = q.reply_queue_of_request();
        ASSERT_NE(reply_id, -1);
        EXPECT_TRUE(queue_exists(reply_id));
        kill(c.pid(), sig);
        const auto status = c.wait_exit(SOON);
        ASSERT_TRUE(status.has_value());
        // The client must catch the signal and exit by itself; killed by the default action, it
        // would leave its queue behind.
        EXPECT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 3);
        EXPECT_NE(read_file(dir.path() / "err").find("may have acted"), std::string::npos);
        EXPECT_FALSE(queue_exists(reply_id));
    }
}

TEST(ClientTool, InterruptBeforeAWorkerTookItWithdrawsTheRequest) {
    unserved_queue q;
    scratch_dir dir;
    spawn_options o;
    o.argv = {DRALIX_CLIENT_BIN, "--key", std::to_string(q.key), "!"};
    o.stderr_file = dir.path() / "err";
    child_process c(o);
    msqid_ds ds{};
    // Only looks at the count, so the request is still on the queue, and can be withdrawn, when
    // the signal arrives.
    ASSERT_TRUE(eventually([&] { return msgctl(q.id, IPC_STAT, &ds) == 0 && ds.msg_qnum == 1; }));
    kill(c.pid(), SIGINT);
    const auto status = c.wait_exit(SOON);
    ASSERT_TRUE(status.has_value());
    // Status 3 means interrupted, whether or not the request was taken; the message alone says
    // which.
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_NE(read_file(dir.path() / "err").find("withdrawn"), std::string::npos);
    // The earlier figures are a snapshot from before the signal, so they are fetched again.
    ASSERT_EQ(msgctl(q.id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);
}

TEST(ClientTool, HelpAndVersion) {
    auto res = run_client({"--help"});
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.out.find("usage: dralix-client"), std::string::npos);
    EXPECT_NE(res.out.find("--timeout SEC"), std::string::npos);
    EXPECT_TRUE(res.err.empty()) << res.err;
    res = run_client({"--version"});
    EXPECT_EQ(res.status, 0);
    // rfind with position 0 matches only at the start of the text, so this is a "begins with"
    // check.
    EXPECT_EQ(res.out.rfind("dralix-client ", 0), 0u) << res.out;
}

TEST(ClientTool, RejectsBadArguments) {
    const std::vector<std::vector<std::string>> cases = {
        {"!"},                                      // no printer
        {"--key", "5", "--name", "x", "!"},         // both
        {"--key", "5"},                             // no letter
        {"--key", "5", "!", "?"},                   // two letters
        {"--key", "5", "--hex", "4", "!"},          // half a byte
        {"--key", "5", "--text", "\\xZZ", "!"},     // bad escape
        {"--key", "5", "--bogus", "1", "!"},
        {"--key", "nine", "!"},
        {"--key"},                                  // missing value
        {"--key", "5", "--timeout", "0", "!"},
    };
    for (const auto& args : cases) {
        const auto res = run_client(args);
        EXPECT_EQ(res.status, 1) << args[args.size() - 1];
        EXPECT_NE(res.err.find("usage: dralix-client"), std::string::npos);
    }
    // Well-formed arguments with a key that has no queue: status 5, where a refused command line
    // gives 1.
    const auto res = run_client({"--key", std::to_string(unique_key()), "!"});
    EXPECT_EQ(res.status, 5);
    EXPECT_NE(res.err.find("no request queue for key"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("dralixd is not running"), std::string::npos) << res.err;
}

// A letter the daemon has no command for would come back untouched,
// looking like success: refused with the list of letters, nothing sent,
// unless --any-letter asks for it as it is.
TEST(ClientTool, RefusesALetterOutsideTheCommandTable) {
    printer_rig r({});
    // The 0x form names a letter by its value; a zero byte could not be passed in an argument any
    // other way.
    for (const char* letter : {"q", "?", "A", "0x80", "0x00"}) {
        SCOPED_TRACE(letter);
        const auto res = run_client({"--key", std::to_string(r.key), letter});
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_NE(res.err.find("the daemon has no command for the letter"), std::string::npos) << res.err;
        // The whole list is compared up to its line end, so a command added to or dropped from the
        // table must be changed here too.
        EXPECT_NE(res.err.find("letters: ! \" # $ % & ' ( ) + , . / : ; = > B C F G I L M P R T V W X Y Z b c g i l p s t\n"),
                  std::string::npos)
            << res.err;
        EXPECT_EQ(res.out, "");
    }
    const auto passed = run_client({"--key", std::to_string(r.key), "--any-letter", "q", "--result", "7"});
    EXPECT_EQ(passed.status, 0) << passed.err;
    EXPECT_NE(passed.out.find("result_code 7"), std::string::npos) << passed.out;
    EXPECT_TRUE(r.sim->commands().empty());
}

struct fate_case {
    const char* name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args;  // after --key
    int status;
    const char* err;  // part of what it says on stderr ("" for nothing)
};

// The exit status follows what became of the request: carried out, in
// doubt, or never carried out, whatever the way the outcome came.
TEST(ClientTool, ExitStatusFollowsTheRequestsFate) {
    // The rows with --any-letter and --result let the daemon hand back a chosen code, which tests
    // the client's mapping without causing the failure itself. A status reported by the printer,
    // such as 171, still ends with 0, since the request was answered.
    const fate_case cases[] = {
        {"the printer answers", {}, {"!"}, 0, ""},
        {"the printer reports a status", {"--reply-for", "!= 171"}, {"!"}, 0, ""},
        {"no reply from the printer: 1000", {"--no-reply"}, {"!"}, 2, "result 1000: the printer may have acted"},
        {"a 1008 answer never reached the printer", {}, {"--any-letter", "--result", "1008", "A"}, 4,
         "result 1008: the request never reached the printer"},
        {"a 1000 answer may have acted", {}, {"--any-letter", "--result", "1000", "A"}, 2, "result 1000"},
        {"a length the link refuses: 1001", {}, {"--len", "0", "X"}, 4, "result 1001"},
    };
    for (const fate_case& c : cases) {
        SCOPED_TRACE(c.name);
        printer_rig r(c.sim_args);
        // The client has to wait longer than the daemon waits for a silent printer. Otherwise it
        // would give up first, also with status 2 but without the "result 1000" text.
        std::vector<std::string> args = {"--key", std::to_string(r.key), "--timeout", "60"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto res = run_client(args);
        EXPECT_EQ(res.status, c.status) << res.out << res.err;
        // Searching for an empty text always succeeds, so a row that expects silence needs its own
        // comparison.
        if (*c.err == '\0') {
            EXPECT_EQ(res.err, "");
        } else {
            EXPECT_NE(res.err.find(c.err), std::string::npos) << res.err;
        }
        // The reply is printed in every case.
        EXPECT_EQ(res.out.rfind("result_code ", 0), 0u) << res.out;
    }
}

}  // namespace
}  // namespace dtest
