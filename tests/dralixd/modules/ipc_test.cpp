// Tests of the message queue module with real System V queues under keys
// of their own, removed afterwards in every case.
#include "ipc.h"
#include "queue_calls.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using dtest::receive_request;
using dtest::remove_queue;
using dtest::send_record;

constexpr int RECORD = static_cast<int>(sizeof(printer_msg));

// A key that names no queue yet, from this process's id and a counter.
int fresh_key() {
    static int counter = 0;
    for (;;) {
        const int key = static_cast<int>(0x5D000000u | ((static_cast<unsigned>(getpid()) & 0xFFFFu) << 8) |
                                         static_cast<unsigned>(counter++ & 0xFF));
        if (msgget(key, 0) < 0 && errno == ENOENT) return key;
    }
}

// Removes, when the test ends, the queues of its keys and identifiers,
// through the module (so that its cache forgets them) and directly.
class QueueGuard {
public:
    QueueGuard() = default;
    QueueGuard(const QueueGuard&) = delete;
    QueueGuard& operator=(const QueueGuard&) = delete;
    ~QueueGuard() {
        for (int key : keys_) {
            remove_queue(key);
            const int id = msgget(key, 0);
            if (id >= 0) msgctl(id, IPC_RMID, nullptr);
        }
        for (int id : ids_) msgctl(id, IPC_RMID, nullptr);
    }
    int key() {
        keys_.push_back(fresh_key());
        return keys_.back();
    }
    int private_queue() {
        const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        EXPECT_GE(id, 0);
        ids_.push_back(id);
        return id;
    }

private:
    std::vector<int> keys_;
    std::vector<int> ids_;
};

// A raw message: a type word and a text of any length.
struct RawMessage {
    explicit RawMessage(std::size_t text, unsigned char fill = 0, long type = 1)
        : bytes(sizeof(long) + text, fill) {
        std::memcpy(bytes.data(), &type, sizeof type);
    }
    std::size_t text_size() const { return bytes.size() - sizeof(long); }
    std::vector<unsigned char> bytes;
};

int put(int id, const RawMessage& m) { return msgsnd(id, m.bytes.data(), m.text_size(), IPC_NOWAIT); }

int put_by_key(int key, const RawMessage& m) {
    const int id = msgget(key, IPC_CREAT | 0666);
    EXPECT_GE(id, 0);
    return put(id, m);
}

unsigned long queued(int id) {
    msqid_ds ds{};
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    return ds.msg_qnum;
}

// Leaves room in the queue for exactly one record.
void room_for_one(int id) {
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_qbytes = PRINTER_MSG_TEXT_SIZE;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
}

// The key as the module's lines write it: in decimal, as arq_conf.dat does.
std::string key_text(int key) { return std::to_string(key); }

const char* const CACHE_FULL = "ERRO: Falta espaco para fila de mensagens adicional. [Maximo: 20]\n";

// ---- the key cache ----

TEST(QueueCache, SecondReceiveAsksTheSystemNoMore) {
    QueueGuard guard;
    const int key = guard.key();
    ASSERT_EQ(put_by_key(key, RawMessage(PRINTER_MSG_TEXT_SIZE, 'A')), 0);
    static printer_msg m;
    ASSERT_EQ(receive_request(key, &m, RECORD), 1);
    EXPECT_EQ(m.payload[0], 'A');

    // Replace the queue behind the cache's back: a receive that asked the
    // system would find the new queue and its message.
    ASSERT_EQ(msgctl(msgget(key, 0), IPC_RMID, nullptr), 0);
    ASSERT_EQ(put_by_key(key, RawMessage(PRINTER_MSG_TEXT_SIZE, 'B')), 0);
    EXPECT_EQ(receive_request(key, &m, RECORD), 0);
    EXPECT_EQ(m.payload[0], 'A');

    // Removing the key frees its slot: the next receive asks again.
    EXPECT_EQ(remove_queue(key), 0);  // the cached queue was already gone
    ASSERT_EQ(receive_request(key, &m, RECORD), 1);
    EXPECT_EQ(m.payload[0], 'B');
    EXPECT_EQ(remove_queue(key), 1);
    EXPECT_LT(msgget(key, 0), 0);
}

TEST(QueueCache, TwentyKeysFillItAndRemovalMakesRoom) {
    QueueGuard guard;
    static printer_msg m;
    std::vector<int> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back(guard.key());
        ASSERT_EQ(put_by_key(keys.back(), RawMessage(10, static_cast<unsigned char>(i))), 0);
        ASSERT_EQ(receive_request(keys.back(), &m, RECORD), 1) << "key " << i;
    }
    // The twenty-first key's queue holds a message that must stay there.
    const int extra = guard.key();
    ASSERT_EQ(put_by_key(extra, RawMessage(10, 0x77)), 0);
    {
        StderrCapture err;
        EXPECT_EQ(receive_request(extra, &m, RECORD), 0);
        EXPECT_EQ(err.text(), CACHE_FULL);
    }
    EXPECT_EQ(queued(msgget(extra, 0)), 1u);

    // The twenty still resolve, without a word.
    {
        StderrCapture err;
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(put_by_key(keys[static_cast<std::size_t>(i)], RawMessage(10, static_cast<unsigned char>(i + 100))), 0);
            ASSERT_EQ(receive_request(keys[static_cast<std::size_t>(i)], &m, RECORD), 1);
            EXPECT_EQ(m.reply_queue & 0xFF, i + 100);
        }
        EXPECT_EQ(err.text(), "");
    }

    // Freeing a slot in the middle makes room for the extra key.
    ASSERT_EQ(remove_queue(keys[7]), 1);
    ASSERT_EQ(put_by_key(extra, RawMessage(10, 0x78)), 0);
    {
        StderrCapture err;
        EXPECT_EQ(receive_request(extra, &m, RECORD), 1);
        EXPECT_EQ(m.reply_queue & 0xFF, 0x77);
        EXPECT_EQ(queued(msgget(extra, 0)), 1u);
        for (std::size_t i = 8; i < 20; ++i) {
            ASSERT_EQ(put_by_key(keys[i], RawMessage(10, 0x55)), 0);
            ASSERT_EQ(receive_request(keys[i], &m, RECORD), 1) << "key " << i;
        }
        EXPECT_EQ(err.text(), "");
    }
}

// A refused msgget takes no slot, so the same key is asked for again. The
// refusal needs an unprivileged process facing a queue that is not its own.
TEST(QueueCache, RefusedMsggetLeavesTheSlotFree) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a queue that another user may not open";
    QueueGuard guard;
    const int key = guard.key();
    std::vector<int> others;
    for (int i = 0; i < 20; ++i) others.push_back(guard.key());
    const int id = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);

    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    char log_name[] = "/tmp/dralixd_ipc_child_XXXXXX";
    const int log_fd = mkstemp(log_name);
    ASSERT_GE(log_fd, 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Findings go to the exit status, one bit each.
        int failures = 0;
        dup2(log_fd, STDERR_FILENO);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(0x80);
        static printer_msg cm;
        if (receive_request(key, &cm, RECORD) != 0) failures |= 1;
        if (write(ready[1], "r", 1) != 1) failures |= 4;
        // Twenty other keys still fit: the refused one took no slot.
        for (int other : others) {
            const int oid = msgget(other, IPC_CREAT | 0666);
            RawMessage one(10, 1);
            if (oid < 0 || put(oid, one) != 0 || receive_request(other, &cm, RECORD) != 1) failures |= 2;
        }
        remove_queue(others[0]);  // room for the refused key once it is allowed
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) failures |= 4;
        if (receive_request(key, &cm, RECORD) != 1 || cm.payload[0] != 'K') failures |= 8;
        _exit(failures);
    }
    close(go[0]);
    close(ready[1]);
    // Once the child has met the refusal, open the queue to everyone and
    // hand it to the child's account (made by root, it is then its own).
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.mode = 0666;
    ds.msg_perm.uid = 65534;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_EQ(put(id, RawMessage(PRINTER_MSG_TEXT_SIZE, 'K')), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "finding bits (1 refused receive, 2 others, 4 pipes, 8 second ask)";

    std::string log(4096, '\0');
    log.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(log_fd, log.data(), log.size(), 0))));
    close(log_fd);
    unlink(log_name);
    EXPECT_EQ(log, "ERRO: Falha acesso fila de mensagens [" + key_text(key) + ": " + std::strerror(EACCES) + "]\n");
}

// A queue its account closed (as a stopping daemon does) keeps its key and
// refuses every other account; the same account's next start opens it
// again with the setting's mode, also without root's rights over queues.
TEST(QueueLifecycle, ClosedQueueIsReopenedByItsOwnAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as an account without root's rights";
    QueueGuard guard;
    const int key = guard.key();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const gid_t g = 65534;
        if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(65534) != 0) _exit(100);
        make_queue(key);
        const int id = msgget(key, 0);
        if (id < 0) _exit(1);
        if (close_queue(key) != 1) _exit(2);
        msqid_ds ds{};
        if (msgctl(id, IPC_STAT, &ds) != 0 || (ds.msg_perm.mode & 0777) != 0400) _exit(3);
        // The system refuses the setting's rights on the closed queue...
        if (msgget(key, IPC_CREAT | 0666) != -1 || errno != EACCES) _exit(4);
        // ...and the module takes it up again, the same queue.
        forget_queue_key(key);
        if (open_queue(key) != id) _exit(5);
        if (msgctl(id, IPC_STAT, &ds) != 0 || (ds.msg_perm.mode & 0777) != 0666) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

TEST(QueueCache, KeyZeroIsRefusedWithoutWaiting) {
    static printer_msg m;
    StderrCapture err;
    EXPECT_EQ(receive_request(0, &m, RECORD), 0);
    EXPECT_EQ(remove_queue(0), 0);
    const std::string text = err.text();
    EXPECT_EQ(text.rfind("ERRO: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// ---- sending and receiving records ----

TEST(QueueRecords, SendSetsTypeOneAndCarriesTheWholeRecord) {
    QueueGuard guard;
    const int id = guard.private_queue();
    static printer_msg m;
    m.mtype = 77;
    m.reply_queue = 0x01020304;
    for (int i = 0; i < DRALIX_PAYLOAD_MAX; ++i) m.payload[i] = static_cast<unsigned char>(i * 7);
    m.payload_len = 1200;
    m.result_code = 1002;
    ASSERT_EQ(send_record(id, &m, RECORD), 1);
    EXPECT_EQ(m.mtype, 1);

    RawMessage got(4096);
    const ssize_t n = msgrcv(id, got.bytes.data(), got.text_size(), 0, IPC_NOWAIT);
    ASSERT_EQ(n, PRINTER_MSG_TEXT_SIZE);
    long type = 0;
    std::memcpy(&type, got.bytes.data(), sizeof type);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(std::memcmp(got.bytes.data() + sizeof(long), &m.reply_queue, PRINTER_MSG_TEXT_SIZE), 0);
}

TEST(QueueRecords, ShortRequestLeavesTheRestOfTheRecord) {
    QueueGuard guard;
    const int key = guard.key();
    RawMessage shorter(100, 0x11, 5);
    ASSERT_EQ(put_by_key(key, shorter), 0);
    static printer_msg m;
    std::memset(&m, 0xAA, sizeof m);
    ASSERT_EQ(receive_request(key, &m, RECORD), 1);
    EXPECT_EQ(m.mtype, 5);
    const auto* text = reinterpret_cast<const unsigned char*>(&m) + sizeof(long);
    EXPECT_TRUE(std::all_of(text, text + 100, [](unsigned char b) { return b == 0x11; }));
    EXPECT_TRUE(std::all_of(text + 100, text + PRINTER_MSG_TEXT_SIZE, [](unsigned char b) { return b == 0xAA; }));
}

TEST(QueueRecords, OversizedMessageIsTakenCutAndTheQueueMovesOn) {
    QueueGuard guard;
    const int key = guard.key();
    ASSERT_EQ(put_by_key(key, RawMessage(2000, 0x22, 3)), 0);
    ASSERT_EQ(put_by_key(key, RawMessage(PRINTER_MSG_TEXT_SIZE, 0x33, 4)), 0);
    struct {
        printer_msg m;
        unsigned char after[1000];
    } guarded{};
    std::memset(guarded.after, 0xEE, sizeof guarded.after);
    ASSERT_EQ(receive_request(key, &guarded.m, RECORD), 1);
    EXPECT_EQ(guarded.m.mtype, 3);
    EXPECT_EQ(guarded.m.payload[1199], 0x22);
    EXPECT_EQ(guarded.m.result_code, 0x22222222);
    EXPECT_TRUE(std::all_of(std::begin(guarded.after), std::end(guarded.after), [](unsigned char b) { return b == 0xEE; }));
    ASSERT_EQ(receive_request(key, &guarded.m, RECORD), 1);
    EXPECT_EQ(guarded.m.mtype, 4);
    EXPECT_EQ(guarded.m.payload[0], 0x33);
}

TEST(QueueRecords, SendToARemovedQueueFailsAtOnce) {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    static printer_msg m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_record(id, &m, RECORD), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(QueueRecords, SendWaitsForRoomOnAFullQueue) {
    QueueGuard guard;
    const int id = guard.private_queue();
    room_for_one(id);
    static printer_msg m;
    std::memset(&m, 0, sizeof m);
    m.payload[0] = 'a';
    ASSERT_EQ(send_record(id, &m, RECORD), 1);
    std::thread client([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        RawMessage got(PRINTER_MSG_TEXT_SIZE);
        EXPECT_EQ(msgrcv(id, got.bytes.data(), got.text_size(), 0, 0), PRINTER_MSG_TEXT_SIZE);
        EXPECT_EQ(got.bytes[sizeof(long) + 4], 'a');
    });
    m.payload[0] = 'b';
    EXPECT_EQ(send_record(id, &m, RECORD), 1);
    client.join();
    RawMessage got(PRINTER_MSG_TEXT_SIZE);
    ASSERT_EQ(msgrcv(id, got.bytes.data(), got.text_size(), 0, IPC_NOWAIT), PRINTER_MSG_TEXT_SIZE);
    EXPECT_EQ(got.bytes[sizeof(long) + 4], 'b');
}

// Takes the full bound (1 s): a reply queue nobody reads.
TEST(QueueRecordsSlow, SendDropsTheReplyWhenTheQueueStaysFull) {
    QueueGuard guard;
    const int id = guard.private_queue();
    room_for_one(id);
    static printer_msg m;
    ASSERT_EQ(send_record(id, &m, RECORD), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send_record(id, &m, RECORD), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(queued(id), 1u);
}

}  // namespace
