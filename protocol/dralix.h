/* dralix.h: the client side of dralixd, the check-printer daemon: the
 * request/reply record, the result codes, and libdralix, which sends one
 * request and always tells what became of it.
 *
 * Compiles as C11 and as C++. Link with -ldralix (pkg-config: dralix).
 *
 * A request goes to the printer's request queue (the key of its line in
 * arq_conf.dat); the printer's worker takes the first request in that queue,
 * whatever its message type, serves it and sends the completed record back
 * to the client's private reply queue, with mtype 1, or with
 * dralix_reply_mtype of the request when the request's mtype is a tag (see
 * DRALIX_MTYPE_TAG).
 *
 * Outcomes of dralix_request (negative outcomes are never result codes):
 *   DRALIX_REPLIED       *reply holds the reply record; what the printer did
 *                        is in reply->result_code (see dralix_result_fate).
 *   DRALIX_WITHDRAWN     the time-out passed (or dralix_interrupt was called)
 *                        before a worker took the request, and the library took
 *                        it back out of the printer's queue: it will never be
 *                        carried out, so it is safe to send again.
 *   DRALIX_IN_DOUBT      a worker took the request and no reply came in time:
 *                        the printer may have acted. The client moves to a
 *                        fresh reply queue, so a late reply is never taken for
 *                        the next request's. Ask the printer before repeating
 *                        anything that must not happen twice.
 *   DRALIX_NO_DAEMON     no daemon serves the printer: its request queue no
 *                        longer exists, or is closed because the daemon is
 *                        stopping, or the queue now under the key is not
 *                        the service's (see "Whose queue" below). A daemon
 *                        that stops (or whose supervisor is killed) answers
 *                        the requests waiting in its queues with 1008, so a
 *                        request sent then fails at once and is never
 *                        carried out later.
 *   DRALIX_SYSTEM_ERROR  a system call failed; errno tells which error.
 *
 * Each request carries a random tag as its message type (DRALIX_MTYPE_TAG),
 * and the library takes as the reply only a record of the type that the
 * daemon derives from the tag and the request's bytes (dralix_reply_mtype):
 * another account can neither guess a reply that the client accepts nor
 * put a decoy where the client's withdrawal would take it.
 *
 * The pledge: before a request goes out, the library puts a copy of it on
 * its own reply queue with mtype dralix_pledge_mtype of the request and the
 * printer's key. A worker carries out a tagged request (and an untagged one
 * whose reply queue not every account may write, unless the service's
 * account made and owns it) only after taking that copy off the reply
 * queue and finding it equal to the request and made for its own printer:
 * a request that names a reply queue its sender could not write gets
 * nothing, no copy of a request is carried out twice, and a request moved
 * to another printer's queue is not carried out there. A withdrawal takes the request back and then the pledge: once the
 * client holds its pledge again, no copy of the request, wherever it is, can
 * be carried out. Only a withdrawal that gets back both the request (a
 * record equal to the one sent) and the pledge says DRALIX_WITHDRAWN; a
 * fresh reply queue follows every withdrawal.
 *
 * Whose queue: the library sends requests only to a queue whose owner and
 * creator are both root, the service's account (set by the build, dralixd
 * unless configured otherwise) or the client's own account. Any account
 * may make a queue under a key that no daemon holds; such a queue would
 * read every request and could answer it with "served". dralix_open
 * refuses it (EPERM) and a request finds no daemon there; nothing is ever
 * sent to it. The environment variable DRALIX_SERVICE_ACCOUNT (an account's
 * name or number) names another service account; it is read only by a
 * program that runs with its own rights (not set-user-ID), since it only
 * widens whom that program itself trusts.
 *
 * Waiting: the calling thread blocks in msgrcv on its reply queue, so a reply
 * is taken the moment it arrives and the wait costs no processor time. The
 * time-out comes from a helper thread of the client (started by its first
 * request, ended by dralix_close) that sleeps until the deadline and then
 * puts a wake-up message on the client's own reply queue. The library
 * installs no signal handler and never polls. A request for a full printer
 * queue waits in a blocking msgsnd on a short-lived thread of its own, in
 * the system's line with every other sender, so senders that wait in
 * msgsnd cannot take every free place before it; at the deadline (or
 * dralix_interrupt) that thread is cancelled and the request, never put on
 * the queue, is withdrawn. The library's threads block every signal.
 *
 * Threads and processes: one client per thread; use a client from one thread
 * at a time, and open clients of their own in child processes after fork.
 * Signals caught by the host program do not end a wait (msgrcv is simply
 * resumed); a handler that wants to end it calls dralix_interrupt.
 *
 * Reply queue access: the reply queue is created with mode 0600 and handed
 * to the account that owns the printer's request queue (the service's
 * account), so that the system lets only that account and the client, its
 * creator, put records on it: no other account can put a false reply there.
 */
#ifndef DRALIX_H
#define DRALIX_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define DRALIX_STATIC_ASSERT(e, m) static_assert(e, m)
#else
#define DRALIX_STATIC_ASSERT(e, m) _Static_assert(e, m)
#endif

#define DRALIX_PAYLOAD_MAX 1200

/* The record. The system's message type word is a long (8 bytes on x86-64);
 * the 1212 bytes after it are the message text the queues carry. Packed to
 * 4 so that the record holds no padding. Native byte order. */
#pragma pack(push, 4)
struct printer_msg {
    long mtype;                                /* 1 in every reply */
    int32_t reply_queue;                       /* identifier (not key) of the client's reply queue */
    unsigned char payload[DRALIX_PAYLOAD_MAX]; /* payload[0] is the command letter */
    int32_t payload_len;                       /* bytes to send for C, R, X, Z, l; reply length where copied back */
    int32_t result_code;                       /* set by the daemon, see below */
};
#pragma pack(pop)

/* Size of the message text handed to msgsnd/msgrcv. */
#define PRINTER_MSG_TEXT_SIZE 1212

DRALIX_STATIC_ASSERT(offsetof(struct printer_msg, reply_queue) == sizeof(long), "reply_queue follows mtype");
DRALIX_STATIC_ASSERT(offsetof(struct printer_msg, payload) == sizeof(long) + 4, "payload offset");
DRALIX_STATIC_ASSERT(offsetof(struct printer_msg, payload_len) == sizeof(long) + 1204, "payload_len offset");
DRALIX_STATIC_ASSERT(offsetof(struct printer_msg, result_code) == sizeof(long) + 1208, "result_code offset");
DRALIX_STATIC_ASSERT(sizeof(struct printer_msg) == sizeof(long) + PRINTER_MSG_TEXT_SIZE, "no padding");

/* Result codes. 0 to 171 are the printer's own statuses (0, 1, 2, 5-14,
 * 16-28, 31, 40, 42, 43, 50-52, 60, 73, 74, 84, 85, 91-94, 97, 111, 150, 155,
 * 171); 0 is also success for the commands that return data. Letters without
 * a printer exchange (and unknown letters) come back with the result code
 * that was sent. */
#define DRALIX_NO_REPLY 1000        /* no valid reply frame received */
#define DRALIX_NOT_DELIVERED 1001   /* frame not acknowledged, or length outside 1..1200 */
#define DRALIX_BAD_STATUS 1002      /* printer status not in the known list */
#define DRALIX_NOT_FOUND 1007       /* printer name not in the configuration */
#define DRALIX_PORT_FAILED 1008     /* worker could not open its port for the request */
#define DRALIX_CONF_UNREADABLE 1009 /* configuration file cannot be opened or read */

/* What a result code says happened to the request:
 *   DRALIX_FATE_NOT_REACHED     never reached the printer: 1007, 1008, 1009,
 *                               and 1001 for a length the link refuses
 *                               (C, R, X, Z, l with payload_len outside 1..1200);
 *   DRALIX_FATE_DONE            the printer answered: its statuses and 1002;
 *   DRALIX_FATE_MAY_HAVE_ACTED  the frame went out but no good answer came:
 *                               1000, 1001 after sending, any other code. */
#define DRALIX_FATE_NOT_REACHED 0
#define DRALIX_FATE_DONE 1
#define DRALIX_FATE_MAY_HAVE_ACTED 2

/* Outcomes of dralix_request (see above). */
#define DRALIX_REPLIED 0
#define DRALIX_WITHDRAWN (-1)
#define DRALIX_IN_DOUBT (-2)
#define DRALIX_NO_DAEMON (-3)
#define DRALIX_SYSTEM_ERROR (-4)

/* The message types of dralixd's queues. A reply queue holds the types of
 * the first four rows, a request queue holds requests of any type:
 *   1                    DRALIX_REPLY_MTYPE: the reply to an untagged request
 *                        (the daemon also gives 1 to a reply whose request's
 *                        type was 0 or less).
 *   2                    DRALIX_WAKE_MTYPE: libdralix's wake-up of its own
 *                        waiting thread; no text worth reading.
 *   3                    DRALIX_PLEDGE_UNTAGGED: the pledge of an untagged
 *                        request (see below; it names its printer in its text).
 *   4 .. 2^62-1          DRALIX_PLEDGE_FIRST up: pledges of tagged requests,
 *                        of the type dralix_pledge_mtype derives from the
 *                        request's tag and the printer's key.
 *   2^62 and up          DRALIX_MTYPE_TAG set: a tagged request as it is sent,
 *                        and its reply, of the type dralix_reply_mtype derives
 *                        from the request.
 * Where a long has 32 bits there are no tags: requests carry any type, and
 * every pledge is untagged. */
#define DRALIX_REPLY_MTYPE 1L
#define DRALIX_WAKE_MTYPE 2L
#define DRALIX_PLEDGE_UNTAGGED 3L
#define DRALIX_PLEDGE_FIRST 4L

/* The mode of a request queue whose daemon has stopped: its owner's alone,
 * read only. The daemon keeps the key held so, until its next start; a
 * client takes such a queue for no daemon. */
#define DRALIX_CLOSED_QUEUE_MODE 0400

/* A request whose mtype has this bit set (and is above 0) is tagged: the
 * daemon replies with dralix_reply_mtype of the request as received, instead
 * of 1. Only where a long has 64 bits; elsewhere requests are not tagged and
 * replies carry 1. */
#if LONG_MAX > 0x7fffffffL
#define DRALIX_MTYPE_TAG (1L << 62)
#else
#define DRALIX_MTYPE_TAG 0L
#endif

/* Whether a request's mtype is a tag. */
static inline int dralix_mtype_tagged(long mtype) {
    return DRALIX_MTYPE_TAG != 0 && mtype > 0 && (mtype & DRALIX_MTYPE_TAG) != 0;
}

/* The mtype of the reply to `request` as it was sent: 1 for an untagged
 * request; for a tagged one, the tag mixed with an FNV-1a hash of the
 * record's text (everything after mtype), so that a record changed on its
 * way gets a reply of another type. The pledge alone already keeps a
 * changed or foreign request from being carried out; this type is kept as
 * a second, independent guard and because clients of every version take
 * their replies by it. */
static inline long dralix_reply_mtype(const struct printer_msg *request) {
    if (!dralix_mtype_tagged(request->mtype)) return DRALIX_REPLY_MTYPE;
    const unsigned char *text = (const unsigned char *)request + sizeof(long);
    uint64_t h = 14695981039346656037ULL;
    for (int i = 0; i < PRINTER_MSG_TEXT_SIZE; ++i) {
        h ^= text[i];
        h *= 1099511628211ULL;
    }
    const uint64_t low = ((uint64_t)request->mtype ^ h) & ((uint64_t)DRALIX_MTYPE_TAG - 1);
    return DRALIX_MTYPE_TAG | (long)(low != 0 ? low : 1);
}

/* The mtype of the pledge of `request`, as it is sent to the printer whose
 * request queue has the key `key`. For a tagged request, a type in the
 * pledge range made of the tag and the key, so that the worker of another
 * printer never finds the pledge: a request moved to another printer's
 * queue is not carried out there. For any other request,
 * DRALIX_PLEDGE_UNTAGGED; that pledge's text is the request's text
 * followed by the key (DRALIX_PLEDGE_UNTAGGED_SIZE bytes). Never the type
 * of a reply or a wake-up. */
#define DRALIX_PLEDGE_UNTAGGED_SIZE (PRINTER_MSG_TEXT_SIZE + 4)
static inline long dralix_pledge_mtype(const struct printer_msg *request, int key) {
    if (!dralix_mtype_tagged(request->mtype)) return DRALIX_PLEDGE_UNTAGGED;
    /* An odd factor keeps distinct keys apart for one tag. */
    const uint64_t mixed =
        ((uint64_t)request->mtype ^ ((uint64_t)(uint32_t)key * 0x9E3779B97F4A7C15ULL)) & ((uint64_t)DRALIX_MTYPE_TAG - 1);
    return (long)(mixed >= (uint64_t)DRALIX_PLEDGE_FIRST ? mixed : mixed + (uint64_t)DRALIX_PLEDGE_FIRST);
}

struct dralix_client;

/* A client of the printer whose request queue has this key, with a private
 * reply queue. NULL with errno set on failure: ENOENT when there is no such
 * queue (nothing is created) or it is closed by a daemon that is stopping,
 * EACCES when this account may not use it (it is not in the queue's
 * group), EPERM when the queue was made by or belongs to an account other
 * than root, the service's and the caller's own: no daemon serves it, and
 * the library sends it nothing (see "Whose queue" above). */
struct dralix_client *dralix_open(int key);

/* The same for a printer named in a configuration file, looked up as the
 * daemon does; NULL conf_file means the installed service's file,
 * $DRALIX_CONF_DIR/arq_conf.dat when that variable is set, else
 * /etc/dralixd/arq_conf.dat. NULL with errno ENXIO when the name is not
 * among the entries, EINVAL for a file that is not a valid configuration,
 * the error of opening or reading the file (ENOENT when there is none), or
 * dralix_open's error. Prints nothing. */
struct dralix_client *dralix_open_name(const char *printer_name, const char *conf_file);

/* Looks the printer up by name in a configuration file, as dralixd reads
 * it (NULL conf_file: /etc/dralixd/arq_conf.dat), and puts its queue key in
 * *key. Returns 0 when found, DRALIX_NOT_FOUND when the name is not among
 * the entries, DRALIX_CONF_UNREADABLE when the file cannot be opened or
 * read (errno tells why: ENOENT for a missing file) or is not a valid
 * configuration (errno EINVAL). Lets a caller tell these apart from a
 * printer that has no request queue. (Since libdralix 1.1.) */
int dralix_config_key(const char *printer_name, const char *conf_file, int *key);

/* Sends one request: payload_len bytes of payload (1 to 1200; payload[0] is
 * the command letter; the rest of the record's payload is zero), with
 * payload_len and result_code in the record, and waits at most timeout_ms
 * (above 0) for the reply. Returns an outcome; DRALIX_SYSTEM_ERROR with
 * EINVAL for bad arguments, including a command letter that is not in the
 * daemon's command table (listed in libdralix(3)): nothing is sent. */
int dralix_request(struct dralix_client *c, const void *payload, int payload_len, int result_code,
                   int timeout_ms, struct printer_msg *reply);

/* The same for a whole record prepared by the caller (any letter, any
 * payload_len, any fill); the library sets its mtype and reply_queue. A
 * letter outside the command table is sent as it is: the daemon sends the
 * record back untouched, without a printer exchange. */
int dralix_request_msg(struct dralix_client *c, const struct printer_msg *request, int timeout_ms,
                       struct printer_msg *reply);

/* Ends the wait of the client's request in progress (or makes the next one
 * end before sending): the request is withdrawn if no worker took it yet,
 * else the outcome is DRALIX_IN_DOUBT. Async-signal-safe: meant for a signal
 * handler of the host program. */
void dralix_interrupt(struct dralix_client *c);

/* Removes the client's reply queue and frees it. NULL is allowed. */
void dralix_close(struct dralix_client *c);

/* The identifier of the client's current reply queue, -1 if it has none. */
int dralix_reply_queue(const struct dralix_client *c);

/* One line of text for an outcome or a result code; never NULL. */
const char *dralix_strerror(int code);

/* DRALIX_FATE_* for the result code of a reply record. */
int dralix_result_fate(const struct printer_msg *reply);

#ifdef __cplusplus
}
#endif

#endif
