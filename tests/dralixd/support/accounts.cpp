// Other local accounts in the dralixd tests.
#include "accounts.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <sstream>

namespace dtest {

// Lets a root test act as other local accounts: start_child forks, the child takes its identity
// through become, and the parent later reaps it with exit_of or child_guard. The order in become
// matters: the extra group is read before setgid changes it, and setuid comes last because the
// other two calls need root's rights.
bool become(const account& who) {
    std::vector<gid_t> groups{who.gid};
    if (who.in_daemon_group) groups.push_back(getegid());
    return setgroups(groups.size(), groups.data()) == 0 && setgid(who.gid) == 0 && setuid(who.uid) == 0;
}

pid_t start_child(const account& who) {
    // Pending stdio text is written before the fork, so the child holds no copy that it could
    // print a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0 && !become(who)) _exit(100);
    return pid;
}

int exit_of(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

result_pipe::result_pipe() { EXPECT_EQ(pipe(fds), 0); }

result_pipe::~result_pipe() {
    close(fds[0]);
    close(fds[1]);
}

void result_pipe::put(long v) const { (void)!write(fds[1], &v, sizeof v); }

long result_pipe::get() const {
    long v = -999;
    return read(fds[0], &v, sizeof v) == sizeof v ? v : -999;
}

gate::gate() { EXPECT_EQ(pipe(fds), 0); }

gate::~gate() {
    close(fds[0]);
    close(fds[1]);
}

// Each open() writes one byte and each wait() takes one, so an open() made before the child waits
// is not lost.
bool gate::wait() const {
    char word = 0;
    return read(fds[0], &word, 1) == 1;
}

bool gate::open() const { return write(fds[1], "x", 1) == 1; }

std::vector<int> queues_made_by(uid_t uid) {
    std::vector<int> ids;
    std::istringstream in(test_support::read_file("/proc/sysvipc/msg"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        long key = 0, id = 0, perms = 0, cbytes = 0, qnum = 0, lspid = 0, lrpid = 0, owner = 0, gid = 0, cuid = 0;
        f >> key >> id >> perms >> cbytes >> qnum >> lspid >> lrpid >> owner >> gid >> cuid;
        if (f && static_cast<uid_t>(cuid) == uid && key == 0) ids.push_back(static_cast<int>(id));
    }
    return ids;
}

child_guard::~child_guard() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process it may.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // Only after the reaping can the child make no further queue.
        for (int id : queues_made_by(uid)) msgctl(id, IPC_RMID, nullptr);
    }
}

int child_guard::exit_status() {
    const int status = exit_of(pid);
    pid = -1;
    return status;
}

}  // namespace dtest
