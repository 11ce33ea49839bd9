// The system's public list of message queues (/proc/sysvipc/msg), which
// every account may read, also for a queue it may not ask itself (IPC_STAT
// needs read permission): whose a queue is, its group and its mode.
#pragma once

#include <optional>

struct listed_queue {
    int key = 0;
    int id = -1;
    unsigned mode = 0;       // the permission bits
    unsigned long owner = 0;
    unsigned long group = 0;
    unsigned long creator = 0;
};

// The queue of identifier `id`, or of key `key` (not 0: private queues
// share it), as the list shows it; nothing when it is not there or the list
// cannot be read.
std::optional<listed_queue> listed_queue_by_id(int id);
std::optional<listed_queue> listed_queue_by_key(int key);
