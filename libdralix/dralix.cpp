// libdralix: one request to a dralixd printer queue, with a time-out and an
// outcome that always says whether the printer may have acted.
#include "dralix.h"

#include "commands.h"
#include "conf.h"
#include "paths.h"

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
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace {

using steady = std::chrono::steady_clock;

// The library's own wake-up messages on a reply queue carry this type (no
// reply ever does) and hold no text worth reading.
constexpr long WAKE_TYPE = 2;

struct wake_msg {
    long mtype;
    char text[1];
};

}  // namespace

struct dralix_client {
    int key = 0;
    int printer_queue = -1;
    std::atomic<int> reply_queue{-1};
    uid_t service = static_cast<uid_t>(-1);  // owner of the printer's queue, who gets the reply queue
    std::atomic<int> interrupted{0};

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
// mode a stopping daemon gives its queues (0400: its owner's alone).
bool closed_queue(int id) {
    std::FILE* f = std::fopen("/proc/sysvipc/msg", "re");
    if (f == nullptr) return false;
    char line[512];
    bool closed = false;
    if (std::fgets(line, sizeof line, f) != nullptr) {  // the heading
        while (std::fgets(line, sizeof line, f) != nullptr) {
            long long key = 0;
            int qid = -1;
            unsigned perms = 0;
            if (std::sscanf(line, "%lld %d %o", &key, &qid, &perms) == 3 && qid == id) {
                closed = (perms & 0777) == 0400;
                break;
            }
        }
    }
    std::fclose(f);
    return closed;
}

// Whether the queue `id` is a stopped daemon's, kept closed (mode 0400)
// until its next start: no daemon will take a request put there, even by a
// client (root) whose rights would let it.
bool closed_to_clients(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0 && (ds.msg_perm.mode & 0777) == 0400;
}

// False only when the reply queue is full (of messages the waiter has yet
// to look at).
bool send_wake(int queue) {
    if (queue < 0) return true;
    const wake_msg w{WAKE_TYPE, {0}};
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

bool start_timer(dralix_client& c) {
    if (c.timer.joinable()) return true;
    try {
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
        if (q != -1) msgrcv(q, &w, sizeof w.text, WAKE_TYPE, IPC_NOWAIT | MSG_NOERROR);
        c.fired = false;
    }
}

bool timed_out(dralix_client& c) {
    std::lock_guard<std::mutex> hold(c.lock);
    return c.fired;
}

// Puts the request on the printer's queue, waiting out a full queue in
// short sleeps until the deadline. Returns DRALIX_REPLIED when it was sent.
int send_request(dralix_client& c, printer_msg& m, steady::time_point deadline) {
    bool looked_again = false;
    long pause_ns = 1'000'000;
    for (;;) {
        if (c.interrupted.exchange(0) != 0) return DRALIX_WITHDRAWN;
        if (closed_to_clients(c.printer_queue)) return DRALIX_NO_DAEMON;
        if (msgsnd(c.printer_queue, &m, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0) return DRALIX_REPLIED;
        if (queue_gone(errno) && !looked_again) {
            // A restarted daemon may have made the queue anew under the key.
            looked_again = true;
            const int id = msgget(c.key, 0);
            if (id == -1) return DRALIX_NO_DAEMON;
            c.printer_queue = id;
            continue;
        }
        if (queue_gone(errno)) return DRALIX_NO_DAEMON;
        if (errno == EACCES) {
            // A stopping daemon closes its queue to clients before it
            // removes it: no daemon will take the request. A queue whose
            // rights were changed otherwise is refused like any other.
            if (closed_queue(c.printer_queue) || msgget(c.key, 0) == -1) return DRALIX_NO_DAEMON;
            errno = EACCES;
            return DRALIX_SYSTEM_ERROR;
        }
        if (errno != EAGAIN && errno != EINTR) return DRALIX_SYSTEM_ERROR;
        if (steady::now() >= deadline) return DRALIX_WITHDRAWN;  // never sent
        const timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        pause_ns = pause_ns < 10'000'000 ? pause_ns * 2 : 10'000'000;
    }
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
    // A tag whose other bits are below 4 would have no pledge type.
    const auto rest = static_cast<long>(r & (static_cast<std::uint64_t>(DRALIX_MTYPE_TAG) - 1));
    return DRALIX_MTYPE_TAG | (rest > DRALIX_PLEDGE_UNTAGGED ? rest : rest + DRALIX_PLEDGE_UNTAGGED + 1);
}

// Puts the request's pledge (dralix.h) on the client's own reply queue.
bool pledge(const printer_msg& request) {
    printer_msg p = request;
    p.mtype = dralix_pledge_mtype(&request);
    return msgsnd(request.reply_queue, &p, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0;
}

// Takes the request's pledge back off the reply queue: true when it was
// still there, so that no worker can carry out any copy of the request.
bool take_pledge_back(const printer_msg& request) {
    printer_msg p;
    return msgrcv(request.reply_queue, &p, PRINTER_MSG_TEXT_SIZE, dralix_pledge_mtype(&request),
                  IPC_NOWAIT | MSG_NOERROR) >= 0;
}

// The wait is over without a reply: take the request back if no worker
// took it yet, then the pledge. Only a record equal to the one sent counts
// as the request; a different one under its type was put there by another
// account. The request is withdrawn only when both came back: with its
// pledge back, no copy of the request can be carried out, and with the
// request back, not even by a daemon that asks for no pledge. Either way
// the client moves to a fresh reply queue, so that nothing carried out
// later finds a queue to answer.
int withdraw(dralix_client& c, const printer_msg& sent, long reply_type, printer_msg* reply) {
    printer_msg back;
    const bool taken = msgrcv(c.printer_queue, &back, PRINTER_MSG_TEXT_SIZE, sent.mtype, IPC_NOWAIT | MSG_NOERROR) >= 0;
    const bool gone = !taken && queue_gone(errno);
    const bool own = taken && std::memcmp(&back, &sent, sizeof back) == 0;
    const bool pledge_back = take_pledge_back(sent);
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
    if (!pledge(m)) return DRALIX_SYSTEM_ERROR;

    arm(c, deadline);
    const int sent = send_request(c, m, deadline);
    if (sent != DRALIX_REPLIED) {
        const int err = errno;
        disarm(c);
        (void)take_pledge_back(m);
        errno = err;
        return sent;
    }

    printer_msg got;
    const long pledge_type = dralix_pledge_mtype(&m);
    for (;;) {
        // Anything but the pledge, which stays for the worker to take.
        const ssize_t n = msgrcv(q, &got, PRINTER_MSG_TEXT_SIZE, pledge_type, MSG_NOERROR | MSG_EXCEPT);
        if (n >= 0 && got.mtype == reply_type && got.reply_queue == q) {
            disarm(c);
            // A daemon that asked for no pledge left it here.
            (void)take_pledge_back(m);
            *reply = got;
            return DRALIX_REPLIED;
        }
        if (n >= 0 && got.mtype != WAKE_TYPE) continue;  // not a reply to this request
        if (n < 0 && errno == EINTR && c.interrupted.load() == 0) continue;  // the host's signal
        if (n >= 0 && !timed_out(c) && c.interrupted.load() == 0) continue;  // a stale wake-up
        // Time-out, interruption, or the reply queue failed (removed from outside).
        c.interrupted = 0;
        disarm(c);
        return withdraw(c, m, reply_type, reply);
    }
}

}  // namespace

extern "C" {

struct dralix_client* dralix_open(int key) {
    const int id = msgget(key, 0);
    if (id == -1) return nullptr;
    msqid_ds ds{};
    if (msgctl(id, IPC_STAT, &ds) == -1) {
        // A queue closed by a stopping daemon is refused to every client:
        // that is no daemon, not a missing right.
        if (errno == EACCES && closed_queue(id)) errno = ENOENT;
        return nullptr;
    }
    // The closed queue of a stopped daemon, which keeps its key until its
    // next start: no daemon serves it, also for a client (root) whose
    // rights would let it put a request there.
    if ((ds.msg_perm.mode & 0777) == 0400) {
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
