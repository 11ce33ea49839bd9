// libdralix: one request to a dralixd printer queue, with a time-out and an
// outcome that always says whether the printer may have acted.
#include "dralix.h"

#include "commands.h"
#include "conf.h"
#include "paths.h"
#include "queue_list.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

using steady = std::chrono::steady_clock;

struct wake_msg {
    long mtype;
    char text[1];
};

// A request waiting in a blocking msgsnd on a thread of its own, so that it
// queues in the system's order with every other sender; the caller ends it
// at the deadline with pthread_cancel (msgsnd is a cancellation point).
struct send_job {
    int queue = -1;
    int reply_queue = -1;  // nudged with a wake-up when the send fails
    printer_msg m{};
    std::atomic<int> state{0};  // SEND_RUNNING, SEND_DONE, SEND_FAILED
    int err = 0;
    pthread_t thread{};
};
constexpr int SEND_RUNNING = 0;
constexpr int SEND_DONE = 1;
constexpr int SEND_FAILED = 2;

}  // namespace

struct dralix_client {
    int key = 0;
    int printer_queue = -1;
    std::atomic<int> reply_queue{-1};
    uid_t service = static_cast<uid_t>(-1);  // owner of the printer's queue, who gets the reply queue
    std::atomic<int> interrupted{0};
    send_job job;
    bool sending = false;  // job.thread runs or awaits its join

    // The time-out helper thread and what it shares with the waiting thread.
    std::thread timer;
    std::mutex lock;
    std::condition_variable wakeup;
    bool armed = false;
    bool fired = false;
    bool quit = false;
    steady::time_point deadline;
    // What the helper thread sleeps towards; a later deadline needs no
    // wake-up of the thread (back-to-back requests cost no thread switch).
    steady::time_point sleeping_until = steady::time_point::max();
};

namespace {

bool queue_gone(int err) { return err == EIDRM || err == EINVAL; }

// Whether the system's public list of queues shows the queue `id` with the
// mode a stopping daemon gives its queues (its owner's alone).
bool closed_queue(int id) {
    const auto q = listed_queue_by_id(id);
    return q && q->mode == DRALIX_CLOSED_QUEUE_MODE;
}

// The owner and creator of the queue `id` from the system's public list of
// queues, which every account may read (a queue may refuse IPC_STAT).
bool queue_owners(int id, uid_t& owner, uid_t& creator) {
    const auto q = listed_queue_by_id(id);
    if (!q) return false;
    owner = static_cast<uid_t>(q->owner);
    creator = static_cast<uid_t>(q->creator);
    return true;
}

// The service's account (service_account(), paths.h: a name or a user id).
// -1 when no such account exists.
uid_t service_uid() {
    const std::string account = service_account();
    const char* name = account.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(name, &end, 10);
    if (*name >= '0' && *name <= '9' && *end == '\0' && errno == 0) return static_cast<uid_t>(n);
    passwd pw{};
    passwd* found = nullptr;
    char buf[2048];
    if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return static_cast<uid_t>(-1);
    return found->pw_uid;
}

// Whether requests may go to a queue of this owner and creator: root's,
// the service's, or the client's own account's (which could do anything
// the client does). Any other account could answer a request with a false
// "served" and would read every request.
bool trusted_owners(uid_t owner, uid_t creator) {
    const uid_t service = service_uid();
    const uid_t self = geteuid();
    auto trusted = [&](uid_t u) { return u == 0 || u == self || (u == service && service != static_cast<uid_t>(-1)); };
    return trusted(owner) && trusted(creator);
}

// 0 when the client may send to the queue `id`, else why not: ENOENT for a
// queue closed by a stopping daemon, EPERM for a queue another account
// made or owns, the error of IPC_STAT (EACCES: not in the queue's group).
// `ds` gets the queue's state where it could be read.
int judge_queue(int id, msqid_ds& ds) {
    if (msgctl(id, IPC_STAT, &ds) == 0) return trusted_owners(ds.msg_perm.uid, ds.msg_perm.cuid) ? 0 : EPERM;
    const int err = errno;
    if (err != EACCES) return err;
    uid_t owner = 0, creator = 0;
    if (queue_owners(id, owner, creator) && !trusted_owners(owner, creator)) return EPERM;
    // A queue closed by a stopping daemon is refused to every client:
    // that is no daemon, not a missing right.
    return closed_queue(id) ? ENOENT : EACCES;
}

// Whether the queue `id` is a stopped daemon's, kept closed (mode 0400)
// until its next start: no daemon will take a request put there, even by a
// client (root) whose rights would let it.
bool closed_to_clients(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0 && (ds.msg_perm.mode & 0777) == DRALIX_CLOSED_QUEUE_MODE;
}

// False only when the reply queue is full (of messages the waiter has yet
// to look at).
bool send_wake(int queue) {
    if (queue < 0) return true;
    const wake_msg w{DRALIX_WAKE_MTYPE, {0}};
    return msgsnd(queue, &w, sizeof w.text, IPC_NOWAIT) == 0 || errno != EAGAIN;
}

// A reply queue open to the client and the service alone: made 0600 and
// handed to the service's account (the creator keeps an owner's rights);
// -1 with errno on failure.
int make_reply_queue(const dralix_client& c) {
    const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (id == -1 || c.service == geteuid()) return id;
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) == 0) {
        ds.msg_perm.uid = c.service;
        ds.msg_perm.mode = 0600;
        if (msgctl(id, IPC_SET, &ds) == 0) return id;
    }
    const int err = errno;
    msgctl(id, IPC_RMID, nullptr);
    errno = err;
    return -1;
}

// Moves the client to a fresh reply queue so that a late reply to the old
// one is never taken for a later request's; the old one is removed.
void renew_reply_queue(dralix_client& c) {
    const int old = c.reply_queue.exchange(-1);
    if (old != -1) msgctl(old, IPC_RMID, nullptr);
    const int err = errno;
    c.reply_queue = make_reply_queue(c);
    errno = err;
}

void timer_main(dralix_client* c) {
    std::unique_lock<std::mutex> hold(c->lock);
    while (!c->quit) {
        if (!c->armed) {
            c->sleeping_until = steady::time_point::max();
            c->wakeup.wait(hold);
            continue;
        }
        if (steady::now() >= c->deadline) {
            if (send_wake(c->reply_queue)) {
                c->armed = false;
                c->fired = true;
            } else {
                // The waiter empties the queue; try again shortly.
                c->deadline = steady::now() + std::chrono::milliseconds(10);
            }
            continue;
        }
        c->sleeping_until = c->deadline;
        c->wakeup.wait_until(hold, c->deadline);
    }
}

// Blocks every signal in the calling thread while it lives, so that a
// thread it starts takes none of the host program's signals.
struct signals_blocked {
    sigset_t old{};
    signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;
};

bool start_timer(dralix_client& c) {
    if (c.timer.joinable()) return true;
    try {
        const signals_blocked quiet;
        c.timer = std::thread(timer_main, &c);
        return true;
    } catch (const std::system_error& e) {
        errno = e.code().value();
    } catch (...) {
        errno = ENOMEM;
    }
    return false;
}

void arm(dralix_client& c, steady::time_point deadline) {
    bool wake_thread = false;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        c.deadline = deadline;
        c.armed = true;
        c.fired = false;
        wake_thread = deadline < c.sleeping_until;
    }
    if (wake_thread) c.wakeup.notify_one();
}

// Stops the time-out; a wake-up it already sent is taken off the queue.
void disarm(dralix_client& c) {
    std::lock_guard<std::mutex> hold(c.lock);
    c.armed = false;
    if (c.fired) {
        wake_msg w;
        const int q = c.reply_queue;
        if (q != -1) msgrcv(q, &w, sizeof w.text, DRALIX_WAKE_MTYPE, IPC_NOWAIT | MSG_NOERROR);
        c.fired = false;
    }
}

bool timed_out(dralix_client& c) {
    std::lock_guard<std::mutex> hold(c.lock);
    return c.fired;
}

// Not an outcome: the request is on its way (SEND_PENDING: in a blocking
// msgsnd on the client's send thread), or the key's queue was found anew.
constexpr int SEND_PENDING = 1;
constexpr int SEND_AGAIN = 2;

extern "C" void* send_main(void* arg) {
    auto* j = static_cast<send_job*>(arg);
    int r = 0;
    do {
        r = msgsnd(j->queue, &j->m, PRINTER_MSG_TEXT_SIZE, 0);
    } while (r != 0 && errno == EINTR);
    // Sent or failed: a cancellation from now on is too late to matter.
    int ignored = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
    j->err = r == 0 ? 0 : errno;
    j->state.store(r == 0 ? SEND_DONE : SEND_FAILED);
    if (r != 0) send_wake(j->reply_queue);  // the caller waits on its reply queue
    return nullptr;
}

// What a failed msgsnd of the request means: SEND_AGAIN where a restarted
// daemon made the queue anew under the key (looked up once per request),
// else the outcome.
int judge_send_error(dralix_client& c, int err, bool& looked_again) {
    if (queue_gone(err)) {
        if (looked_again) return DRALIX_NO_DAEMON;
        looked_again = true;
        const int id = msgget(c.key, 0);
        msqid_ds ds{};
        // Only a queue the service made: anyone may take a key while no
        // daemon holds it.
        if (id == -1 || judge_queue(id, ds) != 0) return DRALIX_NO_DAEMON;
        c.printer_queue = id;
        return SEND_AGAIN;
    }
    if (err == EACCES) {
        // A stopping daemon closes its queue to clients before it
        // removes it: no daemon will take the request. A queue whose
        // rights were changed otherwise is refused like any other.
        if (closed_queue(c.printer_queue) || msgget(c.key, 0) == -1) return DRALIX_NO_DAEMON;
        errno = EACCES;
        return DRALIX_SYSTEM_ERROR;
    }
    errno = err;
    return DRALIX_SYSTEM_ERROR;
}

// Puts the request on the printer's queue: at once where it has room, else
// from the send thread, which waits in the system's line of senders.
// Returns DRALIX_REPLIED when it was sent, SEND_PENDING while the thread
// waits, else the outcome (nothing was sent).
int send_request(dralix_client& c, const printer_msg& m, bool& looked_again) {
    for (;;) {
        if (c.interrupted.exchange(0) != 0) return DRALIX_WITHDRAWN;
        if (closed_to_clients(c.printer_queue)) return DRALIX_NO_DAEMON;
        if (msgsnd(c.printer_queue, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0) return DRALIX_REPLIED;
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN) {
            const int judged = judge_send_error(c, err, looked_again);
            if (judged == SEND_AGAIN) continue;
            return judged;
        }
        send_job& j = c.job;
        j.queue = c.printer_queue;
        j.reply_queue = c.reply_queue;
        j.m = m;
        j.err = 0;
        j.state.store(SEND_RUNNING);
        int r = 0;
        {
            const signals_blocked quiet;
            r = pthread_create(&j.thread, nullptr, send_main, &j);
        }
        if (r != 0) {
            errno = r;
            return DRALIX_SYSTEM_ERROR;
        }
        c.sending = true;
        return SEND_PENDING;
    }
}

// Ends the send thread: at once when `cancel` (the deadline passed), else
// after its msgsnd returned. True when the request went out.
bool end_send(dralix_client& c, bool cancel) {
    if (!c.sending) return true;
    if (cancel && c.job.state.load() == SEND_RUNNING) pthread_cancel(c.job.thread);
    void* ret = nullptr;
    pthread_join(c.job.thread, &ret);
    c.sending = false;
    return ret != PTHREAD_CANCELED && c.job.state.load() == SEND_DONE;
}

// Takes the reply of type `type` if it is already there.
bool take_reply_now(dralix_client& c, long type, printer_msg* reply) {
    const int q = c.reply_queue;
    printer_msg m;
    while (q != -1 && msgrcv(q, &m, PRINTER_MSG_TEXT_SIZE, type, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        if (m.reply_queue == q) {
            *reply = m;
            return true;
        }
    }
    return false;
}

// A random tag for a request's mtype: no other account can guess it. Where
// requests are not tagged, a type unique to the reply queue.
long request_type(int reply_queue) {
    if (DRALIX_MTYPE_TAG == 0) return static_cast<long>(reply_queue) + 1;
    std::uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        r = static_cast<std::uint64_t>(steady::now().time_since_epoch().count()) * 6364136223846793005ULL ^
            static_cast<std::uint64_t>(getpid());
    }
    // (Tags whose other bits are below 4 were kept apart from the pledges'
    // types once; harmless, and older daemons still want it.)
    const auto rest = static_cast<long>(r & (static_cast<std::uint64_t>(DRALIX_MTYPE_TAG) - 1));
    return DRALIX_MTYPE_TAG | (rest > DRALIX_PLEDGE_UNTAGGED ? rest : rest + DRALIX_PLEDGE_UNTAGGED + 1);
}

// A pledge as it is put on a reply queue: the request's text, and for an
// untagged request the printer's key after it (dralix.h).
struct pledge_msg {
    long mtype;
    unsigned char text[PRINTER_MSG_TEXT_SIZE];
    std::int32_t key;
};

// Puts the request's pledge for the printer of `key` on the client's own
// reply queue.
bool pledge(const printer_msg& request, int key) {
    pledge_msg p{};
    p.mtype = dralix_pledge_mtype(&request, key);
    std::memcpy(p.text, reinterpret_cast<const unsigned char*>(&request) + sizeof(long), sizeof p.text);
    p.key = key;
    const std::size_t size = p.mtype == DRALIX_PLEDGE_UNTAGGED ? DRALIX_PLEDGE_UNTAGGED_SIZE : PRINTER_MSG_TEXT_SIZE;
    return msgsnd(request.reply_queue, &p, size, IPC_NOWAIT) == 0;
}

// Takes the request's pledge back off the reply queue: true when it was
// still there, so that no worker can carry out any copy of the request.
bool take_pledge_back(const printer_msg& request, int key) {
    pledge_msg p;
    return msgrcv(request.reply_queue, &p, DRALIX_PLEDGE_UNTAGGED_SIZE, dralix_pledge_mtype(&request, key),
                  IPC_NOWAIT | MSG_NOERROR) >= 0;
}

// The wait is over without a reply: take the request back if no worker
// took it yet, then the pledge. Only a record equal to the one sent counts
// as the request; a different one under its type was put there by another
// account. The request is withdrawn only when both came back: with its
// pledge back, no copy of the request can be carried out, and with the
// request back, not even by a daemon that asks for no pledge. Either way
// the client moves to a fresh reply queue, so that nothing carried out
// later finds a queue to answer. `unsent`: the send thread was cancelled
// before its msgsnd returned, so the request never reached the queue; the
// pledge coming back is then enough (should the system have put it there
// all the same, a worker that took it finds no pledge).
int withdraw(dralix_client& c, const printer_msg& sent, long reply_type, printer_msg* reply, bool unsent = false) {
    printer_msg back;
    const bool taken = msgrcv(c.printer_queue, &back, PRINTER_MSG_TEXT_SIZE, sent.mtype, IPC_NOWAIT | MSG_NOERROR) >= 0;
    const bool gone = !taken && queue_gone(errno);
    const bool own = taken && std::memcmp(&back, &sent, sizeof back) == 0;
    const bool pledge_back = take_pledge_back(sent, c.key);
    if (unsent && !taken && pledge_back) return DRALIX_WITHDRAWN;
    if (own && pledge_back) {
        renew_reply_queue(c);
        return DRALIX_WITHDRAWN;
    }
    if (take_reply_now(c, reply_type, reply)) return DRALIX_REPLIED;
    renew_reply_queue(c);
    // No daemon took it: its queue is gone and the pledge was still here.
    return gone && pledge_back ? DRALIX_NO_DAEMON : DRALIX_IN_DOUBT;
}

int do_request(dralix_client& c, printer_msg m, int timeout_ms, printer_msg* reply) {
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    if (c.reply_queue == -1) {
        c.reply_queue = make_reply_queue(c);
        if (c.reply_queue == -1) return DRALIX_SYSTEM_ERROR;
    }
    if (!start_timer(c)) return DRALIX_SYSTEM_ERROR;
    const int q = c.reply_queue;
    m.mtype = request_type(q);
    m.reply_queue = q;
    const long reply_type = dralix_reply_mtype(&m);
    if (!pledge(m, c.key)) return DRALIX_SYSTEM_ERROR;

    // Nothing was sent: the pledge comes back and the outcome stands.
    auto unsent = [&](int outcome) {
        const int err = errno;
        disarm(c);
        (void)take_pledge_back(m, c.key);
        errno = err;
        return outcome;
    };
    arm(c, deadline);
    bool looked_again = false;
    const int sent = send_request(c, m, looked_again);
    if (sent != DRALIX_REPLIED && sent != SEND_PENDING) return unsent(sent);

    printer_msg got;
    const long pledge_type = dralix_pledge_mtype(&m, c.key);
    for (;;) {
        // Anything but the pledge, which stays for the worker to take.
        const ssize_t n = msgrcv(q, &got, PRINTER_MSG_TEXT_SIZE, pledge_type, MSG_NOERROR | MSG_EXCEPT);
        if (n >= 0 && got.mtype == reply_type && got.reply_queue == q) {
            // A worker took the request, so its msgsnd has returned (the
            // cancellation only guards against a thread that never ends).
            (void)end_send(c, true);
            disarm(c);
            // A daemon that asked for no pledge left it here.
            (void)take_pledge_back(m, c.key);
            *reply = got;
            return DRALIX_REPLIED;
        }
        if (n >= 0 && got.mtype != DRALIX_WAKE_MTYPE) continue;  // not a reply to this request
        if (c.sending && c.job.state.load() == SEND_FAILED) {
            (void)end_send(c, false);
            const int judged = judge_send_error(c, c.job.err, looked_again);
            if (judged != SEND_AGAIN) return unsent(judged);
            const int again = send_request(c, m, looked_again);
            if (again != DRALIX_REPLIED && again != SEND_PENDING) return unsent(again);
            continue;
        }
        if (n < 0 && errno == EINTR && c.interrupted.load() == 0) continue;  // the host's signal
        if (n >= 0 && !timed_out(c) && c.interrupted.load() == 0) continue;  // a stale wake-up
        // Time-out, interruption, or the reply queue failed (removed from outside).
        c.interrupted = 0;
        disarm(c);
        const bool was_sending = c.sending;
        const bool went_out = end_send(c, true);
        return withdraw(c, m, reply_type, reply, was_sending && !went_out);
    }
}

}  // namespace

extern "C" {

struct dralix_client* dralix_open(int key) {
    const int id = msgget(key, 0);
    if (id == -1) return nullptr;
    msqid_ds ds{};
    if (const int refused = judge_queue(id, ds); refused != 0) {
        errno = refused;
        return nullptr;
    }
    // The closed queue of a stopped daemon, which keeps its key until its
    // next start: no daemon serves it, also for a client (root) whose
    // rights would let it put a request there.
    if ((ds.msg_perm.mode & 0777) == DRALIX_CLOSED_QUEUE_MODE) {
        errno = ENOENT;
        return nullptr;
    }

    auto* c = new (std::nothrow) dralix_client;
    if (c == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    c->key = key;
    c->printer_queue = id;
    c->service = ds.msg_perm.uid;
    c->reply_queue = make_reply_queue(*c);
    if (c->reply_queue == -1) {
        const int err = errno;
        delete c;
        errno = err;
        return nullptr;
    }
    return c;
}

int dralix_config_key(const char* printer_name, const char* conf_file, int* key) {
    if (printer_name == nullptr || key == nullptr) {
        errno = EINVAL;
        return DRALIX_CONF_UNREADABLE;
    }
    std::string default_file;
    if (conf_file == nullptr) {
        try {
            default_file = default_conf_file();
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            return DRALIX_CONF_UNREADABLE;
        }
        conf_file = default_file.c_str();
    }
    printer_conf entry{};
    int code = 0;
    conf_fault fault;
    errno = 0;
    if (dralix_get_config(printer_name, conf_file, &entry, &code, &fault) == 0) {
        const int err = errno;
        if (code == DRALIX_NOT_FOUND) return DRALIX_NOT_FOUND;
        // A file that is not a valid configuration, else the file's own
        // error where opening or reading failed.
        errno = fault.problem == conf_problem::bad_speed ? EINVAL : err != 0 ? err : EIO;
        return DRALIX_CONF_UNREADABLE;
    }
    *key = entry.queue_key;
    return 0;
}

struct dralix_client* dralix_open_name(const char* printer_name, const char* conf_file) {
    int key = 0;
    const int code = dralix_config_key(printer_name, conf_file, &key);
    if (code == DRALIX_NOT_FOUND) {
        errno = ENXIO;
        return nullptr;
    }
    if (code != 0) return nullptr;  // errno says why
    return dralix_open(key);
}

int dralix_request_msg(struct dralix_client* c, const struct printer_msg* request, int timeout_ms,
                       struct printer_msg* reply) {
    if (c == nullptr || request == nullptr || reply == nullptr || timeout_ms <= 0) {
        errno = EINVAL;
        return DRALIX_SYSTEM_ERROR;
    }
    return do_request(*c, *request, timeout_ms, reply);
}

int dralix_request(struct dralix_client* c, const void* payload, int payload_len, int result_code, int timeout_ms,
                   struct printer_msg* reply) {
    if (payload == nullptr || payload_len < 1 || payload_len > DRALIX_PAYLOAD_MAX) {
        errno = EINVAL;
        return DRALIX_SYSTEM_ERROR;
    }
    printer_msg m{};
    std::memcpy(m.payload, payload, static_cast<std::size_t>(payload_len));
    // A letter the daemon has no exchange for would come back untouched,
    // looking like success: refused here, before anything is sent. (The
    // raw call, dralix_request_msg, still sends any letter.)
    if (find_command(m.payload[0], m.payload[1]) == nullptr) {
        errno = EINVAL;
        return DRALIX_SYSTEM_ERROR;
    }
    m.payload_len = payload_len;
    m.result_code = result_code;
    return dralix_request_msg(c, &m, timeout_ms, reply);
}

void dralix_interrupt(struct dralix_client* c) {
    if (c == nullptr) return;
    c->interrupted = 1;
    const int err = errno;  // a signal handler leaves errno as it was
    send_wake(c->reply_queue.load());
    errno = err;
}

void dralix_close(struct dralix_client* c) {
    if (c == nullptr) return;
    if (c->timer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(c->lock);
            c->quit = true;
        }
        c->wakeup.notify_one();
        c->timer.join();
    }
    const int err = errno;
    if (c->reply_queue != -1) msgctl(c->reply_queue, IPC_RMID, nullptr);
    delete c;
    errno = err;
}

int dralix_reply_queue(const struct dralix_client* c) { return c != nullptr ? c->reply_queue.load() : -1; }

const char* dralix_strerror(int code) {
    switch (code) {
    case DRALIX_REPLIED: return "ok";
    case DRALIX_WITHDRAWN: return "no worker took the request in time; it was withdrawn and will not be carried out";
    case DRALIX_IN_DOUBT: return "the request was taken but no reply came in time; the printer may have acted";
    case DRALIX_NO_DAEMON: return "the printer's request queue does not exist (is dralixd running?)";
    case DRALIX_SYSTEM_ERROR: return "system error (see errno)";
    case DRALIX_NO_REPLY: return "no reply received from the printer";
    case DRALIX_NOT_DELIVERED:
        return "the printer did not acknowledge the request: in doubt, it may have acted (unless the link refused its length)";
    case DRALIX_BAD_STATUS: return "printer answered with an unknown status";
    case DRALIX_NOT_FOUND: return "printer name not in the configuration";
    case DRALIX_PORT_FAILED: return "the worker could not open the printer's port";
    case DRALIX_CONF_UNREADABLE: return "configuration file cannot be opened or read";
    default: return code > 0 && code < DRALIX_NO_REPLY ? "printer status" : "unknown code";
    }
}

int dralix_result_fate(const struct printer_msg* reply) {
    const int code = reply->result_code;
    switch (code) {
    case DRALIX_NOT_FOUND:
    case DRALIX_PORT_FAILED:
    case DRALIX_CONF_UNREADABLE: return DRALIX_FATE_NOT_REACHED;
    case DRALIX_BAD_STATUS: return DRALIX_FATE_DONE;
    case DRALIX_NOT_DELIVERED: {
        const unsigned char letter = reply->payload[0];
        const bool refused = reply->payload_len < 1 || reply->payload_len > DRALIX_PAYLOAD_MAX;
        return length_from_request(letter) && refused ? DRALIX_FATE_NOT_REACHED : DRALIX_FATE_MAY_HAVE_ACTED;
    }
    default: return code >= 0 && code <= PRINTER_STATUS_MAX ? DRALIX_FATE_DONE : DRALIX_FATE_MAY_HAVE_ACTED;
    }
}

}  // extern "C"
