// System V message queue access for printer_msg records, with a per-process
// cache of the identifiers found by key.
#include "ipc.h"

#include "log.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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
// A request queue of a daemon that is stopping: readable by its owner
// alone, so that no client can put a request on it while its workers
// answer what waits there; removed once they have.
constexpr int CLOSED_QUEUE_MODE = DRALIX_CLOSED_QUEUE_MODE;  // dralix.h
// A reply queue that stays full (a client that died or never reads) must
// not stall the printer for every other client: the reply is dropped after
// this long (a waiting client's own queue is never full).
constexpr auto SEND_FULL_WAIT = std::chrono::seconds(1);
// Pause between tries on a full queue: short against the wait, long
// enough not to spin.
constexpr auto SEND_RETRY_PAUSE = std::chrono::milliseconds(20);
// A queue the system refuses for now is looked at again this often.
constexpr std::time_t REFUSED_RETRY_SECONDS = 1;
// The service's account, whose queues are another daemon's to any other
// account, and the program's name as the system shows its processes.
constexpr const char* SERVICE_ACCOUNT = "dralixd";
constexpr const char* SERVICE_PROGRAM = "dralixd";

struct queue_slot {
    std::int32_t queue_key;
    std::int32_t queue_id;
};

std::array<queue_slot, QUEUE_CACHE_SLOTS> queues;
// Set until the first open_queue of the process clears the cache.
bool cache_needs_init = true;

// Text size handed to the system: the record less its type word, and never
// more than the record holds.
std::size_t text_size(int size) {
    const std::size_t s = static_cast<std::size_t>(size) - sizeof(long);
    return s < static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE) ? s : static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE);
}

bool size_usable(int size) { return size >= static_cast<int>(sizeof(long)); }

// The key as the messages print it: in decimal, as arq_conf.dat writes it.
long key_text(int key) { return static_cast<long>(key); }

// The worker's stop flag (ipc_set_stop_flag): the module's waits end once
// it is set.
const volatile std::sig_atomic_t* stop_flag = nullptr;

bool stopping() { return stop_flag != nullptr && *stop_flag != 0; }

bool group_access() {
    static const bool group = [] {
        const char* v = std::getenv(QUEUE_ACCESS_ENV);
        return v != nullptr && std::strcmp(v, "group") == 0;
    }();
    return group;
}

int queue_mode() { return group_access() ? GROUP_QUEUE_MODE : QUEUE_MODE; }

// Where the module's lines go: a sink set by the worker, else standard error.
ipc_line_sink line_sink = nullptr;

void say(const char* line) {
    if (line_sink != nullptr) {
        line_sink(line);
    } else {
        log_line(line);
    }
}

enum class queue_owner { ours, other, unknown };

// The account of a queue of the key that is not acceptable: the owner when
// it is not this account, else the creator when it is neither this account
// nor root; -1 when both are acceptable.
long foreign_account(const msqid_ds& info) {
    const uid_t self = geteuid();
    if (info.msg_perm.uid != self) return static_cast<long>(info.msg_perm.uid);
    if (info.msg_perm.cuid != self && info.msg_perm.cuid != 0) return static_cast<long>(info.msg_perm.cuid);
    return -1;
}

// Whether the queue has the setting's mode (and, for "group", the
// service's group).
bool setting_mode(const msqid_ds& info) {
    return (info.msg_perm.mode & MODE_BITS) == static_cast<unsigned>(queue_mode()) &&
           (!group_access() || info.msg_perm.gid == getegid());
}

// The name of an account, or "" when it has none.
std::string account_name(long uid) {
    if (uid < 0) return {};
    const passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return pw != nullptr && pw->pw_name != nullptr ? std::string(pw->pw_name) : std::string();
}

// Whether a dralixd process runs under the account `uid` (its workers show
// as "dralixd: NAME" in ps, but keep the program's name).
bool daemon_runs_as(long uid) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (!found) {
        const dirent* e = readdir(proc);
        if (e == nullptr) break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string path = std::string("/proc/") + e->d_name + "/status";
        std::FILE* f = std::fopen(path.c_str(), "re");
        if (f == nullptr) continue;
        char line[256];
        bool named = false;
        long real = -1;
        long effective = -1;
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Name:", 5) == 0) {
                char name[32] = "";
                named = std::sscanf(line + 5, "%31s", name) == 1 && std::strcmp(name, SERVICE_PROGRAM) == 0;
                if (!named) break;
            } else if (std::sscanf(line, "Uid: %ld %ld", &real, &effective) == 2) {
                break;
            }
        }
        std::fclose(f);
        found = named && effective == uid && static_cast<pid_t>(std::atol(e->d_name)) != getpid();
    }
    closedir(proc);
    return found;
}

// The line of a queue of the key that another account owns or made, naming
// that account. A queue of the service's account, or of an account a
// dralixd runs under, is another daemon's: removing it would hand its key
// to whoever takes it first, so the line says whose it is instead.
void say_foreign(int id, int key, long account) {
    const std::string name = account_name(account);
    char who[96];
    if (name.empty()) {
        std::snprintf(who, sizeof who, "uid %ld", account);
    } else {
        std::snprintf(who, sizeof who, "uid %ld (%s)", account, name.c_str());
    }
    char line[256];
    if (name == SERVICE_ACCOUNT || daemon_runs_as(account)) {
        std::snprintf(line, sizeof line, "ERRO: Fila de mensagens de outro usuario recusada, pertence a outro dralixd [%ld: %s]",
                      key_text(key), who);
    } else {
        std::snprintf(line, sizeof line,
                      "ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q %d [%ld: %s]", id,
                      key_text(key), who);
    }
    say(line);
}

// A queue of the key must be this account's and made by it or by root:
// one that another account made keeps that account's rights (the creator
// may read, answer, change or remove it) and is refused. Ours gets the
// setting's mode (and the service's group), also when it was made before
// or changed since.
queue_owner claim_queue(int id) {
    msqid_ds info{};
    if (msgctl(id, IPC_STAT, &info) != 0) return queue_owner::unknown;
    if (foreign_account(info) >= 0) return queue_owner::other;
    if (!setting_mode(info)) {
        info.msg_perm.mode = static_cast<unsigned short>((info.msg_perm.mode & ~MODE_BITS) | queue_mode());
        if (group_access()) info.msg_perm.gid = getegid();
        (void)msgctl(id, IPC_SET, &info);
    }
    return queue_owner::ours;
}

// The key's queue when it is one this account closed (mode 0400, made by
// it or root), its mode put back to the setting's; -1 with EACCES
// otherwise.
int reopen_closed_queue(int key) {
    const int id = msgget(static_cast<key_t>(key), 0);
    msqid_ds info{};
    if (id < 0 || msgctl(id, IPC_STAT, &info) != 0) {
        errno = EACCES;
        return -1;
    }
    if (foreign_account(info) >= 0) {
        errno = EPERM;
        return -1;
    }
    if ((info.msg_perm.mode & MODE_BITS) != static_cast<unsigned>(CLOSED_QUEUE_MODE)) {
        errno = EACCES;
        return -1;
    }
    return claim_queue(id) == queue_owner::ours ? id : -1;
}

// msgget with the mode of the setting; a queue of another account is
// refused as if the system had refused it (EPERM).
int get_queue(int key) {
    int id = msgget(static_cast<key_t>(key), IPC_CREAT | queue_mode());
    // A queue this account closed when it stopped (0400) refuses the
    // setting's rights even to its owner: taken up again by identifier.
    if (id < 0 && errno == EACCES) id = reopen_closed_queue(key);
    if (id < 0) return id;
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
    if (cache_needs_init) {
        queues.fill(queue_slot{0, 0});
        cache_needs_init = false;
    }
    // Key 0 is IPC_PRIVATE to the system (a new queue on every call) and
    // the cache's free mark, so it names no request queue.
    char line[160];
    if (key == 0) {
        std::snprintf(line, sizeof line, "ERRO: Falha acesso fila de mensagens [%ld: %s]", key_text(key),
                      "chave 0 (IPC_PRIVATE) nao permitida");
        say(line);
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
        std::snprintf(line, sizeof line, "ERRO: Falta espaco para fila de mensagens adicional. [Maximo: %d]",
                      QUEUE_CACHE_SLOTS);
        say(line);
        return -1;
    }
    const int id = get_queue(key);
    if (id < 0) {
        if (errno == EPERM) {
            msqid_ds info{};
            const int other = msgget(static_cast<key_t>(key), 0);
            say_foreign(other, key, other >= 0 && msgctl(other, IPC_STAT, &info) == 0 ? foreign_account(info) : -1);
        } else {
            std::snprintf(line, sizeof line, "ERRO: Falha acesso fila de mensagens [%ld: %s]", key_text(key),
                          std::strerror(errno));
            say(line);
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

// Text bytes of the message last taken by take_whole.
int last_taken = 0;

// Takes one message from the queue `id` into a cleared record, so that a
// short message never leaves the previous request's bytes behind; one
// longer than the record is taken cut, and its size noted as one byte
// more than the record's text. The system's error number, or 0.
int take_whole(int id, printer_msg* message, int size, int flags) {
    struct {
        long mtype;
        unsigned char text[PRINTER_MSG_TEXT_SIZE + 1];
    } buffer;
    const std::size_t text = text_size(size);
    const ssize_t n = msgrcv(id, &buffer, text + 1, 0, MSG_NOERROR | flags);
    if (n < 0) return errno;
    std::memset(message, 0, sizeof(long) + text);
    message->mtype = buffer.mtype;
    const std::size_t kept = static_cast<std::size_t>(n) < text ? static_cast<std::size_t>(n) : text;
    std::memcpy(reinterpret_cast<unsigned char*>(message) + sizeof(long), buffer.text, kept);
    last_taken = static_cast<int>(n);
    return 0;
}

// Whether the system hands out the key's queue now, creating it when
// missing; asked past the cache, so that nothing is printed.
bool queue_obtainable(int key) { return get_queue(key) != -1; }

// Waits until the key's queue can be had; false once the process is asked
// to stop (the stop flag), looked at after every pause and every signal.
bool await_queue(int key) {
    for (;;) {
        if (stopping()) return false;
        if (queue_obtainable(key)) return true;
        const timespec pause{REFUSED_RETRY_SECONDS, 0};
        (void)nanosleep(&pause, nullptr);  // a signal ends it early: look again
    }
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
        const int err = size_usable(size) ? take_whole(id, message, size, 0) : EINVAL;
        if (err == 0) return request_wait::taken;
        if (err == EINTR) return request_wait::interrupted;
        if (queue_obtainable(key)) {
            // The queue went away (and is there anew): the cached
            // identifier is stale.
            char line[160];
            std::snprintf(line, sizeof line, "ERRO: Falha leitura fila de mensagens [%ld: %s]", key_text(key),
                          std::strerror(err));
            say(line);
            return request_wait::queue_lost;
        }
        // Refused now (its owner, creator or mode changed under the wait):
        // say why once, then wait for it quietly.
        forget_queue_key(key);
        if (open_queue(key) >= 0) continue;
        if (!await_queue(key)) return request_wait::interrupted;
    }
}

int last_text_size() { return last_taken; }

reply_sent send_reply(int queue_id, printer_msg* message, int size, bool patient) {
    if (!size_usable(size)) return reply_sent::refused;
    if (message->mtype <= 0) message->mtype = 1;
    const auto give_up = std::chrono::steady_clock::now() + (patient ? SEND_FULL_WAIT : std::chrono::seconds(0));
    for (;;) {
        if (msgsnd(queue_id, message, text_size(size), IPC_NOWAIT) == 0) return reply_sent::sent;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return reply_sent::refused;
        if (std::chrono::steady_clock::now() >= give_up || stopping()) return reply_sent::dropped;
        std::this_thread::sleep_for(SEND_RETRY_PAUSE);
    }
}

// The key's queue when it exists and is this account's, its state in
// `*info`; -1 otherwise. Neither creates nor changes a queue.
static int own_existing_queue(int key, msqid_ds* info) {
    if (key == 0) return -1;
    const int id = msgget(static_cast<key_t>(key), 0);
    if (id < 0) return id;
    if (msgctl(id, IPC_STAT, info) != 0 || info->msg_perm.uid != geteuid()) return -1;
    return id;
}

int take_waiting_request(int key, printer_msg* message, int size) {
    // Key 0 names no request queue (and was reported by the wait already).
    // A queue that does not exist holds nothing: it is not made here, so
    // that a stopping daemon never opens a closed queue again.
    if (!size_usable(size)) return 0;
    msqid_ds info{};
    const int id = own_existing_queue(key, &info);
    if (id < 0) return 0;
    return take_whole(id, message, size, IPC_NOWAIT) == 0 ? 1 : 0;
}

void make_queue(int key) {
    if (key != 0) (void)get_queue(key);
}

int close_queue(int key) {
    msqid_ds info{};
    const int id = own_existing_queue(key, &info);
    if (id < 0) return 0;
    info.msg_perm.mode = static_cast<unsigned short>((info.msg_perm.mode & ~MODE_BITS) | CLOSED_QUEUE_MODE);
    return msgctl(id, IPC_SET, &info) == 0 ? 1 : 0;
}

int remove_closed_queue(int key) {
    msqid_ds info{};
    const int id = own_existing_queue(key, &info);
    if (id < 0) return 0;
    forget_queue_key(key);
    return msgctl(id, IPC_RMID, nullptr) == 0 ? 1 : 0;
}

int queue_exists(int queue_id) {
    msqid_ds info{};
    if (msgctl(queue_id, IPC_STAT, &info) == 0) return 1;
    // Only "no such queue" means gone: a queue we may not inspect is there.
    return errno == EINVAL || errno == EIDRM ? 0 : 1;
}

void ipc_set_line_sink(ipc_line_sink sink) { line_sink = sink; }

void ipc_set_stop_flag(const volatile std::sig_atomic_t* flag) { stop_flag = flag; }

queue_check check_request_queue(int key) {
    const int slot = find_slot(key);
    if (slot < 0) return queue_check::unknown;  // not taken yet: the next wait looks at it
    const int id = queues[static_cast<std::size_t>(slot)].queue_id;
    msqid_ds info{};
    if (msgctl(id, IPC_STAT, &info) != 0) {
        // Gone (the wait finds the new one), or no longer ours to inspect.
        if (errno == EINVAL || errno == EIDRM) return queue_check::unknown;
        info.msg_perm.uid = static_cast<uid_t>(-1);
    }
    const long account = foreign_account(info);
    if (account < 0 && setting_mode(info)) return queue_check::intact;
    // Closed by a stop under way: not a change to undo.
    if (account < 0 && (info.msg_perm.mode & MODE_BITS) == static_cast<unsigned>(CLOSED_QUEUE_MODE)) {
        return queue_check::intact;
    }
    if (account >= 0) {
        say_foreign(id, key, account);
    } else {
        char line[160];
        std::snprintf(line, sizeof line, "ERRO: Fila de mensagens alterada [%ld: modo %#o]", key_text(key),
                      static_cast<unsigned>(info.msg_perm.mode & MODE_BITS));
        say(line);
    }
    forget_queue_key(key);  // the next wait takes it up again, or refuses it
    return queue_check::changed;
}
