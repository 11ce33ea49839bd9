// Local accounts against each other and against the daemon's queues: a
// member of the service's group that forges replies for another member's
// request, queues made or changed by other accounts, and a runtime folder
// that is not the daemon's own. Needs root, to act as the accounts (plain
// user ids: the kernel needs no passwd entry). What other accounts try
// against the pledge is in tests/dralixd/pledge.
#include "accounts.h"
#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dtest {
namespace {

// The daemon's ERRO lines, without its notices.
std::string errors_of(const daemon_run& d) {
    std::istringstream in(d.err_text());
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("AVISO: ", 0) != 0) out += line + "\n";
    }
    return out;
}

// The account's name as the daemon's lines give it after its uid, "" for
// an account without one.
std::string account_suffix(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw != nullptr ? std::string(" (") + pw->pw_name + ")" : std::string();
}

// Writes `dir` full.
void fill_up(const fs::path& dir) {
    std::ofstream fill(dir / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
}

// Client A asks a slow printer; meanwhile B, a member too, forges a reply
// on A's reply queue and gets the daemon to write a record of its choosing
// there. A's outcome is the printer's, and the printer ran A's request.
TEST(HostileAccounts, AMemberCannotForgeAnotherMembersReply) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    printer_rig r({"--reply-for", "$= 017", "--delay", "3000"}, "", GROUP_MODE);
    const int key = r.key;
    result_pipe a_result;
    const pid_t a = start_as(CLIENT_A, true, [&] {
        dralix_client* c = dralix_open(key);
        if (c == nullptr) return 2;
        printer_msg reply{};
        const int outcome = dralix_request(c, "$A-real", 7, 0, 60'000, &reply);
        a_result.put(outcome == DRALIX_REPLIED ? reply.result_code : 10000 - outcome);
        dralix_close(c);
        return 0;
    });
    std::vector<int> a_queues;
    ASSERT_TRUE(eventually([&] { return (a_queues = queues_made_by(CLIENT_A)).size() == 1; }));
    const int a_queue = a_queues[0];
    ASSERT_TRUE(eventually([&] { return r.sim->commands().size() == 1; })) << "A's request is at the printer";

    const pid_t b = start_as(CLIENT_B, true, [&] {
        int failures = 0;
        // Straight onto A's reply queue: the system refuses it.
        printer_msg forged = make_request("!forged");
        forged.reply_queue = a_queue;
        forged.result_code = 0;
        for (long type : {1L, 2L, static_cast<long>(a_queue) + 1}) {
            forged.mtype = type;
            if (msgsnd(a_queue, &forged, PRINTER_MSG_TEXT_SIZE, IPC_NOWAIT) == 0 || errno != EACCES) ++failures;
        }
        // Through the daemon: a letter without an exchange comes back as
        // sent, with the type its own request decides.
        const int requests = msgget(key, 0);
        forged.payload[0] = 'A';
        for (long type : {1L, static_cast<long>(a_queue) + 1, DRALIX_MTYPE_TAG | 12345L}) {
            forged.mtype = type;
            if (msgsnd(requests, &forged, PRINTER_MSG_TEXT_SIZE, 0) != 0) ++failures;
        }
        return failures;
    });
    EXPECT_EQ(exit_of(b), 0);
    EXPECT_EQ(exit_of(a), 0);
    EXPECT_EQ(a_result.get(), 17) << "A got the printer's status for its own request";
    const auto commands = r.sim->commands();
    ASSERT_EQ(commands.size(), 1u);
    const unsigned char sent[17] = {'$', 'A', '-', 'r', 'e', 'a', 'l'};  // the letter's 17 bytes
    EXPECT_EQ(commands[0], to_hex(sent, sizeof sent));
}

// A queue of the key made by another account is refused, whoever owns it
// now (its creator keeps an owner's rights over it), in either setting:
// one line, and the printer shows as failing.
TEST(HostileAccounts, QueuesMadeByOthersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    for (const bool group : {true, false}) {
        SCOPED_TRACE(group ? "group" : "default");
        scratch_dir links;
        queue_keys keys;
        const int key = keys.add();
        // Made by an outsider and handed to root, the service's account here.
        const pid_t made = start_as(OUTSIDER, false, [key] {
            const int id = msgget(key, IPC_CREAT | 0666);
            msqid_ds ds{};
            if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) return 1;
            ds.msg_perm.uid = 0;
            return msgctl(id, IPC_SET, &ds) == 0 ? 0 : 2;
        });
        ASSERT_EQ(exit_of(made), 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}},
                     group ? GROUP_MODE : std::vector<std::string>{});
        const std::string line = "ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q " +
                                 std::to_string(msgget(key, 0)) + " [" + std::to_string(key) + ": uid " +
                                 std::to_string(OUTSIDER) + account_suffix(OUTSIDER) + "]\n";
        ASSERT_TRUE(eventually([&] { return errors_of(d) == line; })) << d.err_text();
        const fs::path state = d.dir() / "dralixd.run" / "caixa1.state";
        EXPECT_TRUE(eventually([&] { return read_file(state).find("phase=failing") != std::string::npos; }))
            << read_file(state);
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(errors_of(d), line);
    }
}

// A request queue changed under a running worker (owner, mode) is noticed
// within the check period (the quiet interval, 1 s here): one line, the
// printer failing; once it is put right, served again.
TEST(HostileAccounts, RequestQueueChangedUnderTheWorker) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the queue's owner";
    printer_rig r({}, "", {"DRALIXD_QUIET_INTERVAL=1"});
    ASSERT_EQ(r.ask(make_request("s")).result_code, 0);
    const int id = msgget(r.key, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.uid = OUTSIDER;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    const fs::path state = r.daemon->dir() / "dralixd.run" / "caixa1.state";
    ASSERT_TRUE(eventually([&] {
        return r.daemon->err_text().find("ERRO: Fila de mensagens de outro usuario recusada, remova com ipcrm -q ") != std::string::npos &&
               read_file(state).find("phase=failing") != std::string::npos;
    })) << r.daemon->err_text();
    ds.msg_perm.uid = 0;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_TRUE(eventually([&] { return read_file(state).find("phase=serving") != std::string::npos; }))
        << r.daemon->err_text();
    EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
    EXPECT_EQ(count_of(r.daemon->err_text(), "ERRO: "), 1u) << r.daemon->err_text();
    EXPECT_EQ(count_of(r.daemon->err_text(), "AVISO: comunicacoes restabelecidas [caixa1: "), 1u);

    // A mode changed by root: the daemon puts its own back, after one line.
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_perm.mode = 0600;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_TRUE(eventually([&] {
        return r.daemon->err_text().find("ERRO: Fila de mensagens alterada [") != std::string::npos;
    })) << r.daemon->err_text();
    EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0666u);
}

// A runtime folder of another account, or one others may write, is
// refused with one line naming it; the daemon serves on without state
// files and writes nothing there. Its own folder is never written through
// links left in it.
TEST(HostileAccounts, RuntimeFolderNotTheDaemonsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make another account's folder";
    struct folder_case {
        const char* what;
        uid_t owner;
        mode_t mode;
        const char* why;
    };
    const folder_case cases[] = {
        {"another account's", OUTSIDER, 0755, "pasta de outro usuario, uid 64103"},
        {"writable by others", 0, 01777, "gravavel por outros, modo 01777"},
    };
    for (const folder_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir links;
        scratch_dir run;
        queue_keys keys;
        const int key = keys.add();
        const fs::path dir = run.path() / "rt";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        sim_printer sim(links.path() / "p0", {});
        daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}},
                     {"RUNTIME_DIRECTORY=" + dir.string()});
        ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
        const printer_msg reply = exchange(key, make_request("s")).value_or(printer_msg{});
        EXPECT_EQ(reply.result_code, 0);
        EXPECT_EQ(errors_of(d), "ERRO: Pasta de execucao recusada [" + dir.string() + ": " + c.why + "]\n");
        EXPECT_TRUE(fs::is_empty(dir));
    }

    // The daemon's own folder with links planted in it (as a folder shared
    // before the daemon took it could hold): their targets stay untouched.
    scratch_dir links;
    scratch_dir run;
    queue_keys keys;
    const int key = keys.add();
    const fs::path dir = run.path() / "rt";
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    const fs::path target = run.path() / "target";
    std::ofstream(target) << "precious\n";
    fs::create_symlink(target, dir / "dralixd.pid");
    fs::create_symlink(target, dir / "caixa1.state.new");
    fs::create_symlink(target, dir / "caixa1.state");
    sim_printer sim(links.path() / "p0", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}}, {"RUNTIME_DIRECTORY=" + dir.string()});
    ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
    EXPECT_EQ(exchange(key, make_request("s")).value_or(printer_msg{}).result_code, 0);
    EXPECT_TRUE(eventually([&] { return read_file(dir / "caixa1.state").find("served_count=1") != std::string::npos; }));
    EXPECT_EQ(read_file(target), "precious\n");
    EXPECT_FALSE(fs::is_symlink(dir / "dralixd.pid"));
    EXPECT_EQ(errors_of(d), "");
}

// A runtime folder on a 64 KiB tmpfs of its own, unmounted at the end.
struct small_tmpfs {
    scratch_dir base;
    fs::path dir = base.path() / "rt";
    bool mounted = mkdir(dir.c_str(), 0750) == 0 &&
                   mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0750") == 0;
    ~small_tmpfs() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

// A runtime folder that fills up: state writes fail with one line at most
// once an interval, and the failure lines of a missing device stay quiet.
TEST(HostileAccounts, FullRuntimeFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    small_tmpfs run;
    if (!run.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const fs::path dir = run.dir;
    // Fill it.
    fill_up(dir);
    queue_keys keys;
    const int key = keys.add();
    const std::string missing = (run.base.path() / "gone").string();
    daemon_run d(std::vector<conf_line>{{"caixa9", key, missing}},
                 {"RUNTIME_DIRECTORY=" + dir.string(), "DRALIXD_QUIET_INTERVAL=3600"});
    // The worker fails once a second; several restarts later:
    std::this_thread::sleep_for(5s);
    const std::string err = d.err_text();
    EXPECT_EQ(count_of(err, "ERRO: comunicacoes [1:caixa9]"), 1u) << err;
    EXPECT_LE(count_of(err, "ERRO: Falha gravacao arquivo de estado ["), 2u) << err;
}

// A runtime folder that fills up under a serving daemon: the state files
// are still kept true (a new worker's pid, the requests served), so that
// status shows what the printer does, with one line about the failed
// writes per interval.
TEST(HostileAccounts, StateStaysTrueOnAFullRuntimeFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    small_tmpfs run;
    if (!run.mounted) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    const fs::path dir = run.dir;
    scratch_dir links;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(links.path() / "p0", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}},
                 {"RUNTIME_DIRECTORY=" + dir.string(), "DRALIXD_QUIET_INTERVAL=3600"});
    const fs::path state = dir / "caixa1.state";
    ASSERT_TRUE(eventually([&] { return read_file(state).find("phase=serving") != std::string::npos; }))
        << d.err_text();
    fill_up(dir);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchange(key, make_request("s")).value_or(printer_msg{}).result_code, 0);
    }
    EXPECT_TRUE(eventually([&] { return read_file(state).find("served_count=3\n") != std::string::npos; }))
        << read_file(state);

    const auto workers = d.workers();
    ASSERT_EQ(workers.size(), 1u);
    kill(workers[0], SIGKILL);
    pid_t next = -1;
    ASSERT_TRUE(eventually([&] {
        const auto now = d.workers();
        if (now.size() != 1 || now[0] == workers[0]) return false;
        next = now[0];
        return true;
    }, 20s));
    EXPECT_TRUE(eventually([&] {
        const std::string text = read_file(state);
        return text.find("pid=" + std::to_string(next) + "\n") != std::string::npos &&
               text.find("phase=serving") != std::string::npos;
    })) << read_file(state);
    EXPECT_EQ(count_of(d.err_text(), "ERRO: Falha gravacao arquivo de estado ["), 1u) << d.err_text();
}

}  // namespace
}  // namespace dtest
