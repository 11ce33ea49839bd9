// Calls on dralixd's request queues that only tests make: take a request
// as a worker would, put a record on a queue, remove a queue. They go
// through the daemon's own key cache (ipc.h), so that the cache's limits
// show.
#pragma once

#include "dralix_msg.h"

namespace dtest {

// Takes the first message of the key's queue, whatever its type, into
// `*message`, waiting as long as the queue is empty; a longer message is
// taken cut to `size`. 1 when a message was taken, 0 when the key cannot be
// resolved (printed by open_queue) or the wait failed.
int receive_request(int key, printer_msg* message, int size);

// Sets mtype to 1 and sends as send_reply: 1 when the record is on the
// queue, 0 when it was dropped or refused.
int send_record(int queue_id, printer_msg* message, int size);

// Removes the key's queue and drops the key from the cache: 1 when it was
// removed, 0 when the key cannot be resolved or removal fails.
int remove_queue(int key);

}  // namespace dtest
