// Access to the System V message queues that carry printer_msg records.
//
// Request queues are found by key and created when missing (mode 0666, so
// that clients under any account can use them; see QUEUE_ACCESS_ENV); the identifier found for a
// key is cached in the process (20 keys at most), so the system is asked
// once per key. Replies go to a queue by identifier, never by key. Every
// call takes the record's full size (sizeof(printer_msg)) and hands the
// system that size less the message type word. A daemon that stops closes
// its request queues to clients (close_queue) and answers what waits in
// them, but keeps them, so that a client learns at once that no daemon
// serves the key and no other account can take the key before the next
// start, which opens them again. Only a key no entry uses any more has its
// queue removed (remove_closed_queue). Keys are printed in decimal, as
// arq_conf.dat writes them.
#pragma once

#include "dralix_msg.h"

#include <csignal>

// The queue-access setting, read from the environment once per process.
// Unset (or any other value): request queues are made with mode 0666.
// "group": mode 0660 with the process's group, so that only the service's
// account and the members of its group reach them. In either setting a
// queue of the key that exists already gets that mode (and group) when
// this account owns it and this account or root made it, and is refused
// when another account owns or made it (its creator keeps an owner's
// rights over it), with "ERRO: Fila de mensagens de outro usuario
// recusada, remova com ipcrm -q %d [%ld: uid %ld (%s)]" (queue, key, the
// other account and its name, left out when it has none), or, when that
// account is the service's (dralixd) or one a dralixd runs under, "ERRO:
// Fila de mensagens de outro usuario recusada, pertence a outro dralixd
// [%ld: uid %ld (%s)]": a live daemon's queue is never to be removed.
// The setting is the daemon's alone: no client reads it, and libdralix
// makes every reply queue 0600 and hands it to the service's account,
// whatever the setting.
constexpr const char* QUEUE_ACCESS_ENV = "DRALIX_QUEUE_ACCESS";

// The identifier of the key's request queue, made when missing, through
// the process's cache of 20 keys. Prints only when the key cannot be
// resolved: "ERRO: Falha acesso fila de mensagens [%ld: %s]" for key 0 or
// a queue the system refuses, "ERRO: Falta espaco para fila de mensagens
// adicional. [Maximo: 20]" when the cache is full; then returns -1.
int open_queue(int key);

// Drops the key from the cache (after its queue was removed).
void forget_queue_key(int key);

// How a reply left: on the queue, dropped after 1 s on a full queue, or
// refused by the system (no such queue, no permission).
enum class reply_sent { sent, dropped, refused };

// Puts the record on the queue `queue_id` with its own mtype (1 when it
// holds none above 0). Waits while the queue is full, for 1 second at most:
// a reply queue that stays full (a client that died or never reads) must
// not stall the printer for its other clients, so the reply is then
// dropped; without `patient`, at once (a worker that is stopping waits on
// nobody). Prints nothing.
reply_sent send_reply(int queue_id, printer_msg* message, int size, bool patient = true);

// Takes the first message of the key's queue if one is there, without
// waiting, into a cleared record as wait_request does. Returns 1 when a
// message was taken, 0 when the queue is empty, does not exist or is
// another account's. Never creates or reopens a queue; prints nothing.
int take_waiting_request(int key, printer_msg* message, int size);

// Finds or creates the key's queue, as receive does, so that clients can
// reach the printer even while its port fails; prints nothing (a refusal
// is reported by the wait for requests). Key 0 is left alone.
void make_queue(int key);

// Closes the key's queue to clients: mode 0400, so that only its owner may
// still take what waits in it (a privileged client is not held back).
// Returns 1 when closed, 0 when there is no such queue of this account.
// The queue stays, holding its key: a later open_queue, make_queue or
// wait_request of this account opens it again (the setting's mode).
// Prints nothing.
int close_queue(int key);

// Removes the key's queue, found without creating it, and forgets the
// key: for a key no entry uses any more. Returns 1 when it was removed, 0
// otherwise. Prints nothing.
int remove_closed_queue(int key);

// 0 when the system says no queue has the identifier (removed, or never
// made); 1 otherwise, also for a queue this process may not inspect.
// Prints nothing.
int queue_exists(int queue_id);

// Where the module's lines go instead of standard error (one line, without
// its line end), e.g. to a worker's quiet log; nullptr: standard error.
using ipc_line_sink = void (*)(const char* line);
void ipc_set_line_sink(ipc_line_sink sink);

// The process's stop flag (set by its stop signal's handler; nullptr:
// none). Once it is set, a wait for a queue the system refuses (another
// account's, identifiers exhausted) ends within a second as interrupted,
// and send_reply waits on no full queue.
void ipc_set_stop_flag(const volatile std::sig_atomic_t* flag);

// Whether the key's request queue, as found by the last wait, is still this
// account's with the setting's mode (`unknown`: none is held now, the
// next wait looks for it). When it is not (its owner, creator or
// mode changed under the worker), prints "ERRO: Fila de mensagens de outro
// usuario recusada, ..." as above or "ERRO: Fila de mensagens alterada
// [%ld: modo %#o]" and forgets the queue, so that the next wait takes it
// up again (resetting the mode of a queue still ours) or refuses it.
enum class queue_check { intact, unknown, changed };
queue_check check_request_queue(int key);

// How a wait for a request ended.
enum class request_wait {
    taken,        // a request is in the record
    interrupted,  // a signal came first; the record is untouched
    queue_lost,   // the queue went away under the wait (line printed)
};

// The number of text bytes (after mtype) of the message that the last
// wait_request or take_waiting_request took: PRINTER_MSG_TEXT_SIZE for a
// whole record, less for a short one, PRINTER_MSG_TEXT_SIZE + 1 for one
// that was longer (and taken cut).
int last_text_size();

// Waits for the next request on the key's queue and takes it into
// `*message`, cleared first (the bytes a short message leaves out are 0,
// never the previous request's), riding out what may pass: a queue the system refuses for now
// is looked at again once a second without a message; key 0, which names
// no request queue, is reported once per process (as in open_queue) and then
// waited on for ever. A signal caught during the wait returns `interrupted`
// at once, so that the caller decides whether to wait again. A queue that
// is removed while it is waited on prints "ERRO: Falha leitura fila de
// mensagens [%ld: %s]" with the key and the system's text and returns
// `queue_lost`; a new queue for the key exists by then.
request_wait wait_request(int key, printer_msg* message, int size);
