// Access to the System V message queues that carry printer_msg records.
//
// Request queues are found by key and created when missing (mode 0666, so
// that clients under any account can use them; see QUEUE_ACCESS_ENV); the identifier found for a
// key is cached in the process (20 keys at most), so the system is asked
// once per key. Replies go to a queue by identifier, never by key. Every
// call takes the record's full size (sizeof(printer_msg)) and hands the
// system that size less the message type word. Queues outlive the daemon:
// nothing here removes one (the tests' support does, with forget_queue_key).
#pragma once

#include "dralix_msg.h"

// The queue-access setting, read from the environment once per process.
// Unset (or any other value): request queues are made with mode 0666.
// "group": mode 0660 with the process's group, so that only the service's
// account and the members of its group reach them; a queue of the key that
// exists already gets that mode and group when this account owns it, and
// is refused, with "ERRO: Fila de mensagens de outro usuario recusada
// [%#lx: uid %ld]" (key, owner), when another account does. Client
// programs read the same variable for their reply queues.
constexpr const char* QUEUE_ACCESS_ENV = "DRALIX_QUEUE_ACCESS";

// The identifier of the key's request queue, made when missing, through
// the process's cache of 20 keys. Prints only when the key cannot be
// resolved: "ERRO: Falha acesso fila de mensagens [%#lx: %s]" for key 0 or
// a queue the system refuses, "ERRO: Falta espaco para fila de mensagens
// adicional. [Maximo: 20]" when the cache is full; then returns -1.
int open_queue(int key);

// Drops the key from the cache (after its queue was removed).
void forget_queue_key(int key);

// How a reply left: on the queue, dropped after 10 s on a full queue, or
// refused by the system (no such queue, no permission).
enum class reply_sent { sent, dropped, refused };

// Sets `mtype` to 1 and puts the record on the queue `queue_id`. Waits
// while the queue is full, for 10 seconds at most: a reply queue that stays
// full (a client that died or never reads) must not stall the printer for
// its other clients, so the reply is then dropped. Prints nothing.
reply_sent send_reply(int queue_id, printer_msg* message, int size);

// Takes the first message of the key's queue if one is there, without
// waiting. Returns 1 when a message was taken, 0 when the queue is empty
// or cannot be had (printed as in open_queue; key 0 silently).
int take_waiting_request(int key, printer_msg* message, int size);

// 0 when the system says no queue has the identifier (removed, or never
// made); 1 otherwise, also for a queue this process may not inspect.
// Prints nothing.
int queue_exists(int queue_id);

// How a wait for a request ended.
enum class request_wait {
    taken,        // a request is in the record
    interrupted,  // a signal came first; the record is untouched
    queue_lost,   // the queue went away under the wait (line printed)
};

// Waits for the next request on the key's queue and takes it into
// `*message`, riding out what may pass: a queue the system refuses for now
// is looked at again once a second without a message; key 0, which names
// no request queue, is reported once per process (as in open_queue) and then
// waited on for ever. A signal caught during the wait returns `interrupted`
// at once, so that the caller decides whether to wait again. A queue that
// is removed while it is waited on prints "ERRO: Falha leitura fila de
// mensagens [%#lx: %s]" with the key and the system's text and returns
// `queue_lost`; a new queue for the key exists by then.
request_wait wait_request(int key, printer_msg* message, int size);
