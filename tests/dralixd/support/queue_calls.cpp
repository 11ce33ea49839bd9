// The tests' calls on request queues, over the daemon's key cache.
#include "queue_calls.h"

#include "ipc.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstddef>

namespace dtest {
namespace {

// The record's size less the message type word, at most the record's text.
std::size_t text_size(int size) {
    const std::size_t s = static_cast<std::size_t>(size) - sizeof(long);
    return s < static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE) ? s : static_cast<std::size_t>(PRINTER_MSG_TEXT_SIZE);
}

}  // namespace

int receive_request(int key, printer_msg* message, int size) {
    if (size < static_cast<int>(sizeof(long))) return 0;
    const int id = open_queue(key);
    if (id < 0) return 0;
    // MSG_NOERROR: a longer message is taken cut, as the worker takes it.
    return msgrcv(id, message, text_size(size), 0, MSG_NOERROR) >= 0 ? 1 : 0;
}

int send_record(int queue_id, printer_msg* message, int size) {
    message->mtype = 1;  // as the daemon's send always did
    return send_reply(queue_id, message, size) == reply_sent::sent ? 1 : 0;
}

int remove_queue(int key) {
    const int id = open_queue(key);
    if (id < 0) return 0;
    if (msgctl(id, IPC_RMID, nullptr) != 0) {
        // A queue that is already gone leaves no identifier worth keeping.
        if (errno == EINVAL || errno == EIDRM) forget_queue_key(key);
        return 0;
    }
    forget_queue_key(key);
    return 1;
}

}  // namespace dtest
