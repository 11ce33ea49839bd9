// A libdralix client in the tests: the client closed at the end of its
// scope, requests of text, and looks at queues. For the tests of the library
// (tests/libdralix) and of the pledge (tests/dralixd/pledge).
#pragma once

#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>

namespace dtest {

struct client_ptr {
    explicit client_ptr(dralix_client* c_) : c(c_) {}
    ~client_ptr() { dralix_close(c); }
    client_ptr(const client_ptr&) = delete;
    client_ptr& operator=(const client_ptr&) = delete;
    dralix_client* c;
};

inline std::string payload_text(const printer_msg& m) {
    const int n = m.payload_len >= 0 && m.payload_len <= DRALIX_PAYLOAD_MAX ? m.payload_len : 0;
    return std::string(reinterpret_cast<const char*>(m.payload), static_cast<std::size_t>(n));
}

inline int request_text(dralix_client* c, const std::string& bytes, int timeout_ms, printer_msg* reply) {
    return dralix_request(c, bytes.data(), static_cast<int>(bytes.size()), 0, timeout_ms, reply);
}

inline bool queue_exists(int id) {
    msqid_ds ds{};
    return msgctl(id, IPC_STAT, &ds) == 0;
}

inline msqid_ds stat_of(int id) {
    msqid_ds ds{};
    EXPECT_EQ(msgctl(id, IPC_STAT, &ds), 0) << std::strerror(errno);
    return ds;
}

// A printer queue nobody serves (the test plays the worker where needed).
struct unserved_queue {
    explicit unserved_queue(int mode = 0666) { id = msgget(key, IPC_CREAT | mode); }
    queue_keys keys;
    int key = keys.add();
    int id;
};

constexpr int LONG_WAIT_MS = 30'000;

// Neither running nor a zombie.
inline bool alive(pid_t pid) {
    const char state = test_support::process_state(pid);
    return state != '?' && state != 'Z';
}

}  // namespace dtest
