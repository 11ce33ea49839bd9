// Reads one queue's line of the system's public list of message queues.
#include "queue_list.h"

#include <cstdio>

namespace {

template <typename Match>
std::optional<listed_queue> find_listed(Match match) {
    std::FILE* f = std::fopen("/proc/sysvipc/msg", "re");
    if (f == nullptr) return std::nullopt;
    std::optional<listed_queue> found;
    char line[512];
    if (std::fgets(line, sizeof line, f) != nullptr) {  // the heading names the columns
        while (!found && std::fgets(line, sizeof line, f) != nullptr) {
            // key msqid perms cbytes qnum lspid lrpid uid gid cuid ...
            int key = 0, id = -1;
            unsigned mode = 0;
            unsigned long cbytes = 0, qnum = 0, uid = 0, gid = 0, cuid = 0;
            long lspid = 0, lrpid = 0;
            if (std::sscanf(line, "%d %d %o %lu %lu %ld %ld %lu %lu %lu", &key, &id, &mode, &cbytes, &qnum, &lspid,
                            &lrpid, &uid, &gid, &cuid) == 10 &&
                match(key, id)) {
                found = listed_queue{key, id, mode & 0777, uid, gid, cuid};
            }
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace

std::optional<listed_queue> listed_queue_by_id(int id) {
    return find_listed([id](int, int qid) { return qid == id; });
}

std::optional<listed_queue> listed_queue_by_key(int key) {
    if (key == 0) return std::nullopt;
    return find_listed([key](int k, int) { return k == key; });
}
