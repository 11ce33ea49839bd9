// Other local accounts in the dralixd tests. As root a test acts as any
// account by its plain user id (the kernel needs no passwd entry): a child
// process under the account, its one result handed back, the reply queues
// it made found and removed. Programs run as an account are in
// run_program.h.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dtest {

// Two client accounts in the daemon's group (root's, as the tests run as
// root), and one outside it. The tests that act as them share these ids and
// find their clients' reply queues by creator, so they take turns with each
// other (CTest's RESOURCE_LOCK local_accounts).
constexpr uid_t CLIENT_A = 64101;
constexpr uid_t CLIENT_B = 64102;
constexpr uid_t OUTSIDER = 64103;

// The daemon's environment for request queues open to its group alone.
inline const std::vector<std::string> GROUP_MODE = {"DRALIX_QUEUE_ACCESS=group"};

// An account: `uid` with the primary group `gid`, and a member of the
// daemon's group (this process's) too when `in_daemon_group`.
struct account {
    uid_t uid;
    gid_t gid;
    bool in_daemon_group;
};

// Makes this process `who`, for good (its groups, then its group and user
// ids); false when it could not. For a child just forked.
bool become(const account& who);

// fork() with the child made `who` (become): 0 in the child, the child's
// pid in the parent. A child that cannot take the account exits with 100.
pid_t start_child(const account& who);

// Starts `body` in a child process under `uid` (its own group `uid`; in the
// daemon's group too when `member`) and returns its pid. The body's return
// value is the child's exit status; 100 when it could not take the account.
template <class F>
pid_t start_as(uid_t uid, bool member, F body) {
    const pid_t pid = start_child(account{uid, static_cast<gid_t>(uid), member});
    if (pid == 0) _exit(body());
    return pid;
}

// The exit status of child `pid`, once it has ended (-1 when a signal ended it).
int exit_of(pid_t pid);

// A pipe from a child to the test: the child's result numbers, in order.
struct result_pipe {
    int fds[2] = {-1, -1};
    result_pipe();
    ~result_pipe();
    result_pipe(const result_pipe&) = delete;
    result_pipe& operator=(const result_pipe&) = delete;
    void put(long v) const;
    // The next number, -999 when the child ended without one.
    long get() const;
};

// The test's word to a child that waits for it: the child's wait() returns
// (true) once the test has opened the gate (open(), false when it could not).
struct gate {
    int fds[2] = {-1, -1};
    gate();
    ~gate();
    gate(const gate&) = delete;
    gate& operator=(const gate&) = delete;
    bool wait() const;
    bool open() const;
};

// The private reply queues (key 0) made by `uid`, from the system's list.
std::vector<int> queues_made_by(uid_t uid);

// A child under `uid` that a failed assertion could leave waiting: at the
// end of its scope it is killed and reaped, so that it neither outlives the
// test nor holds its output open, and the reply queues it could not remove
// itself are removed. exit_status() waits for it and releases the guard.
struct child_guard {
    uid_t uid;
    pid_t pid;
    ~child_guard();
    int exit_status();
};

}  // namespace dtest
