// System V message queue access for printer_msg records, with a per-process
// cache of the identifiers found by key.
#include "ipc.h"

#include "log.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// A worker uses one key; twenty leave room for other users of the module.
constexpr int QUEUE_CACHE_SLOTS = 20;
// Queues are found or created readable and writable by every local user,
// since clients run under their own accounts...
constexpr int QUEUE_MODE = 0666;
// ...unless DRALIX_QUEUE_ACCESS=group restricts them to the owner and the
// service's group.
constexpr int GROUP_QUEUE_MODE = 0660;
constexpr int MODE_BITS = 0777;
// A reply queue that stays full (a client that died or never reads) must
// not stall the printer for every other client: the reply is dropped after
// this long.
constexpr auto SEND_FULL_WAIT = std::chrono::seconds(10);
// Pause between tries on a full queue: short against the wait, long
// enough not to spin.
constexpr auto SEND_RETRY_PAUSE = std::chrono::milliseconds(20);
// A queue the system refuses for now is looked at again this often.
constexpr unsigned REFUSED_RETRY_SECONDS = 1;

struct queue_slot {
    std::int32_t queue_key;
    std::int32_t queue_id;
};

std::array<queue_slot, QUEUE_CACHE_SLOTS> queues;
int kneedinit = 1;

// Text size handed to the system: the record less its type word, and never
// more than the record holds.
std::size_t text_size(int size) {
    const std::size_t s = static_cast<std::size_t>(size) - sizeof(long);
    return s < static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE) ? s : static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE);
}

bool size_usable(int size) { return size >= static_cast<int>(sizeof(long)); }

// The key as the messages print it: its 32 bits in hexadecimal.
unsigned long key_hex(int key) { return static_cast<unsigned long>(static_cast<std::uint32_t>(key)); }

bool group_access() {
    static const bool group = [] {
        const char* v = std::getenv(QUEUE_ACCESS_ENV);
        return v != nullptr && std::strcmp(v, "group") == 0;
    }();
    return group;
}

int queue_mode() { return group_access() ? GROUP_QUEUE_MODE : QUEUE_MODE; }

enum class queue_owner { ours, other, unknown };

// With restricted access, a queue of the key must be this account's: one
// that another account made (or could still read) is refused. Ours gets the
// restricted mode and the service's group, also when it was made before.
queue_owner claim_queue(int id) {
    msqid_ds info{};
    if (msgctl(id, IPC_STAT, &info) != 0) return queue_owner::unknown;
    if (info.msg_perm.uid != geteuid()) return queue_owner::other;
    if ((info.msg_perm.mode & MODE_BITS) != GROUP_QUEUE_MODE || info.msg_perm.gid != getegid()) {
        info.msg_perm.mode = static_cast<unsigned short>((info.msg_perm.mode & ~MODE_BITS) | GROUP_QUEUE_MODE);
        info.msg_perm.gid = getegid();
        (void)msgctl(id, IPC_SET, &info);
    }
    return queue_owner::ours;
}

// msgget with the mode of the setting; with restricted access, a queue of
// another account is refused as if the system had refused it (EPERM).
int get_queue(int key) {
    const int id = msgget(static_cast<key_t>(key), IPC_CREAT | queue_mode());
    if (id < 0 || !group_access()) return id;
    if (claim_queue(id) == queue_owner::other) {
        errno = EPERM;
        return -1;
    }
    return id;
}

int find_slot(int key) {
    for (int i = 0; i < QUEUE_CACHE_SLOTS; ++i) {
        if (queues[static_cast<std::size_t>(i)].queue_key == key) return i;
    }
    return -1;
}

}  // namespace

int open_queue(int key) {
    if (kneedinit != 0) {
        queues.fill(queue_slot{0, 0});
        kneedinit = 0;
    }
    // Key 0 is IPC_PRIVATE to the system (a new queue on every call) and
    // the cache's free mark, so it names no request queue.
    if (key == 0) {
        log_printf("ERRO: Falha acesso fila de mensagens [%#lx: %s]", key_hex(key),
                     "chave 0 (IPC_PRIVATE) nao permitida");
        return -1;
    }
    int free_slot = -1;
    for (int i = 0; i < QUEUE_CACHE_SLOTS; ++i) {
        const queue_slot& slot = queues[static_cast<std::size_t>(i)];
        if (slot.queue_key == key) return slot.queue_id;
        if (slot.queue_key == 0) {
            free_slot = i;
            break;
        }
    }
    if (free_slot < 0) {
        log_printf("ERRO: Falta espaco para fila de mensagens adicional. [Maximo: %d]",
                     QUEUE_CACHE_SLOTS);
        return -1;
    }
    const int id = get_queue(key);
    if (id < 0) {
        if (errno == EPERM && group_access()) {
            msqid_ds info{};
            const int other = msgget(static_cast<key_t>(key), 0);
            const long owner = other >= 0 && msgctl(other, IPC_STAT, &info) == 0 ? static_cast<long>(info.msg_perm.uid) : -1;
            log_printf("ERRO: Fila de mensagens de outro usuario recusada [%#lx: uid %ld]", key_hex(key),
                         owner);
        } else {
            log_printf("ERRO: Falha acesso fila de mensagens [%#lx: %s]", key_hex(key),
                         std::strerror(errno));
        }
        return -1;
    }
    queues[static_cast<std::size_t>(free_slot)] = queue_slot{key, id};
    return id;
}

// Moves the later used slots down so that every used slot stays before
// the free ones.
void forget_queue_key(int key) {
    const int i = find_slot(key);
    if (i < 0) return;
    for (int j = i; j + 1 < QUEUE_CACHE_SLOTS; ++j) {
        queues[static_cast<std::size_t>(j)] = queues[static_cast<std::size_t>(j + 1)];
    }
    queues[QUEUE_CACHE_SLOTS - 1] = queue_slot{0, 0};
}

namespace {

// Takes one message from the queue `id`; the system's error number, or 0.
int take_from(int id, printer_msg* message, int size) {
    // MSG_NOERROR: a message longer than the record is taken cut to its
    // size; refused, it would stay at the head of the queue for ever.
    return msgrcv(id, message, text_size(size), 0, MSG_NOERROR) >= 0 ? 0 : errno;
}

// Whether the system hands out the key's queue now, creating it when
// missing; asked past the cache, so that nothing is printed.
bool queue_obtainable(int key) { return get_queue(key) != -1; }

// Waits until the key's queue can be had; false when a signal came first.
bool await_queue(int key) {
    while (!queue_obtainable(key)) {
        if (sleep(REFUSED_RETRY_SECONDS) != 0) return false;
    }
    return true;
}

// Key 0 is reported once per process, however often it is waited on.
bool key0_reported = false;

}  // namespace

request_wait wait_request(int key, printer_msg* message, int size) {
    if (key == 0) {
        if (!key0_reported) {
            (void)open_queue(key);  // prints why key 0 is refused
            key0_reported = true;
        }
        pause();  // nothing will ever come: wait for a signal
        return request_wait::interrupted;
    }
    for (;;) {
        const int id = open_queue(key);
        if (id < 0) {
            // Refused for now (its line printed): look again quietly.
            if (!await_queue(key)) return request_wait::interrupted;
            continue;
        }
        const int err = size_usable(size) ? take_from(id, message, size) : EINVAL;
        if (err == 0) return request_wait::taken;
        if (err == EINTR) return request_wait::interrupted;
        if (queue_obtainable(key)) {
            // The queue went away (and is there anew): the cached
            // identifier is stale.
            log_printf("ERRO: Falha leitura fila de mensagens [%#lx: %s]", key_hex(key),
                         std::strerror(err));
            return request_wait::queue_lost;
        }
        if (!await_queue(key)) return request_wait::interrupted;
    }
}

reply_sent send_reply(int queue_id, printer_msg* message, int size) {
    if (!size_usable(size)) return reply_sent::refused;
    message->mtype = 1;
    const auto give_up = std::chrono::steady_clock::now() + SEND_FULL_WAIT;
    for (;;) {
        if (msgsnd(queue_id, message, text_size(size), IPC_NOWAIT) == 0) return reply_sent::sent;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return reply_sent::refused;
        if (std::chrono::steady_clock::now() >= give_up) return reply_sent::dropped;
        std::this_thread::sleep_for(SEND_RETRY_PAUSE);
    }
}

int take_waiting_request(int key, printer_msg* message, int size) {
    // Key 0 names no request queue (and was reported by the wait already).
    if (!size_usable(size) || key == 0) return 0;
    const int id = open_queue(key);
    if (id < 0) return 0;
    return msgrcv(id, message, text_size(size), 0, MSG_NOERROR | IPC_NOWAIT) >= 0 ? 1 : 0;
}

int queue_exists(int queue_id) {
    msqid_ds info{};
    if (msgctl(queue_id, IPC_STAT, &info) == 0) return 1;
    // Only "no such queue" means gone: a queue we may not inspect is there.
    return errno == EINVAL || errno == EIDRM ? 0 : 1;
}
