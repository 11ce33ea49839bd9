// dralixctl check on small configuration files: each finding with its line
// number and its weight, and the exit status of the installed command.
#include "check.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct expected {
    int line;
    bool refused;
    std::string part;  // a piece of the finding's text
};

struct check_case {
    const char* name;
    std::string text;
    std::vector<expected> findings;  // exactly these, in this order
};

// Builds n entries that differ in name and key but share /dev/null at 9600, so neither duplicates
// nor clashing settings add findings. Entry 61 reads "p61 40061 /dev/null m 9600"; with n = 62 the
// only findings left are those for entries 61 and 62.
std::string big_file_of_entries(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) {
        text += "p" + std::to_string(i) + " " + std::to_string(40000 + i) + " /dev/null m 9600\n";
    }
    return text;
}

// Gives each test a private folder and one configuration file in it. Tests that loosen the
// folder's mode set it back to 0700 themselves, since SetUp runs once per test and not once per
// case.
class CheckFiles : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time out of each other's folders.
    // Tests within one process reuse the path, which works because TearDown removes it after each.
    fs::path dir = fs::temp_directory_path() / ("dralixctl-check-" + std::to_string(getpid()));
    // Modes set whatever the umask: a file others may write is a finding.
    void SetUp() override {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Replaces the same file on each call, so only the last text written is on disk. The stream is
    // a temporary that closes at the end of its statement, so the text is complete before a caller
    // has the file checked. Rewriting keeps the owner of an existing file; only the mode is set
    // afresh.
    fs::path write(const std::string& text) {
        const fs::path p = dir / "arq_conf.dat";
        std::ofstream(p, std::ios::binary) << text;
        // Mode 0644 gives write permission to the owner alone, so the cases about contents get no
        // extra finding about who may change the file.
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
        return p;
    }
};

TEST_F(CheckFiles, FindingsByLine) {
    // A regular file where a device is expected.
    std::ofstream(dir / "plain") << "x";
    const std::string plain = (dir / "plain").string();
    const std::string long_line = "p9 30009 /dev/null m 9600 " + std::string(5000, 'x') + "\n";
    // The entries after a refused one are there to show that reading stopped: in the rejected
    // speed case the third line repeats key 30002, and in the duplicate name case it has key 0, a
    // finding by itself in the "key zero" case. /dev/null and /dev/zero serve as two different
    // character devices that exist on the machine. Where one line gives several findings, their
    // order counts too: the two cut names come before the refusal of the name they now share.
    const std::vector<check_case> cases = {
        {"clean file", "# till printers\n\np0 30001 /dev/null m 9600\np1 30002 /dev/zero m 4800 #dtroff\n", {}},
        {"short line skipped", "p0 30001 /dev/null m\np1 30002 /dev/null m 9600\n",
         {{1, false, "skipped: 4 words"}}},
        {"rejected speed refuses the file and stops the reading",
         "p0 30001 /dev/null m 9600\np1 30002 /dev/null m 300\np2 30002 /dev/null m 9600\n",
         {{2, true, "speed \"300\""}}},
        {"duplicate key on two devices", "p0 30001 /dev/null m 9600\np1 30001 /dev/zero m 9600\n",
         {{2, true, "key 30001 already used by p0 on line 1 for /dev/null: the daemon refuses"}}},
        {"duplicate key on one device", "p0 30001 /dev/null m 9600\np1 30001 /dev/null m 9600\n",
         {{2, false, "key 30001 already used by p0 on line 1: both workers take requests from one queue"}}},
        {"duplicate name refuses the file and stops the reading",
         "p0 30001 /dev/null m 9600\np0 30002 /dev/zero m 9600\np2 0 /dev/null m 9600\n",
         {{2, true, "name p0 already used on line 1: the daemon refuses one name for two printers"}}},
        {"names equal once cut to 16",
         "ABCDEFGHIJKLMNOPfront 30001 /dev/null m 9600\nABCDEFGHIJKLMNOPback 30002 /dev/zero m 9600\n",
         {{1, false, "name cut to 16"}, {2, false, "name cut to 16"}, {2, true, "name ABCDEFGHIJKLMNOP already used on line 1"}}},
        {"hexadecimal key", "p0 0x7533 /dev/null m 9600\n",
         {{1, false, "\"0x7533\" is not a plain decimal number: read as 0, which names no queue"}}},
        {"key with a tail", "p0 30001a /dev/null m 9600\n", {{1, false, "\"30001a\" is not a plain decimal number: read as 30001"}}},
        {"key zero", "p0 0 /dev/null m 9600\n", {{1, false, "key reads as 0"}}},
        {"missing device", "p0 30001 /dev/no-such-tty m 9600\n", {{1, false, "/dev/no-such-tty: No such file"}}},
        {"not a character device", "p0 30001 " + plain + " m 9600\n", {{1, false, "is not a character device"}}},
        {"shared device, other speed", "p0 30001 /dev/null m 9600\np1 30002 /dev/null m 4800\n",
         {{2, false, "shared with p0 on line 1 at 9600, here at 4800"}}},
        {"shared device, other DTR option", "p0 30001 /dev/null m 9600\np1 30002 /dev/null m 9600 #dtroff\n",
         {{2, false, "here at 9600 #dtroff"}}},
        {"shared device, same settings", "p0 30001 /dev/null m 9600\np1 30002 /dev/null m 9600\n", {}},
        {"shared device, other probe interval", "p0 30001 /dev/null m 9600 #probe=30\np1 30002 /dev/null m 9600\n", {}},
        {"misspelt DTR option", "p0 30001 /dev/null m 9600 #dtr0ff\np1 30002 /dev/zero m 9600 #DTROFF\n",
         {{1, false, "\"#dtr0ff\" is not the DTR option"}, {2, false, "\"#DTROFF\" is not the DTR option"}}},
        {"DTR option as seventh word", "p0 30001 /dev/null m 9600 extra #dtroff\n",
         {{1, false, "only the sixth can be the DTR option"}}},
        {"name cut", "averyveryverylongname 30001 /dev/null m 9600\n",
         {{1, false, "name cut to 16 characters: \"averyveryverylon\""}}},
        {"long device whole", "p0 30001 /dev/serial/by-id/" + std::string(200, 'd') + " m 9600\n",
         {{1, false, "/dev/serial/by-id/" + std::string(200, 'd') + ": No such file"}}},
        {"device past PATH_MAX", "p0 30001 /dev/" + std::string(4200, 'd') + " m 9600\n",
         {{1, false, "device longer than 4095 characters (PATH_MAX): cut"}, {1, false, "File name too long"}}},
        {"device servers: names, addresses and bracketed IPv6, never looked up here",
         "p0 30001 tcp://caixa-3.loja.lan:4001 m 9600\np1 30002 rfc2217://192.0.2.10:4001 m 9600 #dtroff\n"
         "p2 30003 rfc2217://[2001:db8::1]:4001 m 9600\np3 30004 rfc2217://printer-in-the-back-office.loja.lan:4001 m 9600\n",
         {{1, false, "speed 9600 is not applied on tcp:// (the device server keeps its own line speed); rfc2217:// "
                     "applies it"}}},
        {"device servers: near misses read as file paths",
         "p0 30001 TCP://192.0.2.10:4001 m 9600\np1 30002 tcp:/192.0.2.10:4001 m 9600\n"
         "p2 30003 Rfc2217:192.0.2.10:4001 m 9600\np3 30004 tcpx://192.0.2.10:4001 m 9600\n",
         {{1, false, "device TCP://192.0.2.10:4001 is read as a file path: did you mean tcp://192.0.2.10:4001?"},
          {2, false, "device tcp:/192.0.2.10:4001 is read as a file path: did you mean tcp://192.0.2.10:4001?"},
          {3, false, "did you mean rfc2217://192.0.2.10:4001?"},
          {4, false, "device tcpx://192.0.2.10:4001: No such file or directory"}}},
        {"device servers: malformed words",
         "p0 30001 tcp://printer m 9600\np1 30002 rfc2217://::1:4001 m 9600\np2 30003 tcp://h:70000 m 9600\n",
         {{1, false, "device tcp://printer: no port: the worker cannot connect"},
          {2, false, "IPv6 address without brackets"},
          {3, false, "port is not 1 to 65535"}}},
        {"device servers: shared endpoint at another speed",
         "p0 30001 tcp://192.0.2.10:4001 m 9600\np1 30002 tcp://192.0.2.10:4001 m 4800\n",
         {{1, false, "speed 9600 is not applied on tcp://"},
          {2, false, "speed 4800 is not applied on tcp://"},
          {2, false, "shared with p0 on line 1 at 9600, here at 4800"}}},
        {"word cut at 95", "p0 30001 /dev/null " + std::string(100, 'm') + " 9600\n",
         {{1, false, "word 4 is cut to 95 characters"}}},
        {"line longer than the reader's piece", long_line,
         {{1, false, "longer than 4607 characters"}, {1, false, "word 6 is cut to 95"},
          {1, false, "continues a line longer than 4607"}, {1, false, "skipped: 1 word,"}}},
        {"entries past the 60th", big_file_of_entries(62), {{61, false, "past the 60th"}, {62, false, "past the 60th"}}},
        {"no entry", "# nothing yet\n", {{0, true, "no printer entry"}}},
        {"empty file", "", {{0, true, "no printer entry"}}},
    };
    // Cases are independent, as each rewrites the file, but a wrong number of findings ends the
    // whole test and leaves the later cases unrun.
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = write(c.text);
        const std::vector<check_finding> got = check_conf(p.c_str());
        // The count is asserted before the loop because the loop uses one index for both lists; a
        // finding too many or too few would otherwise run past the end of the shorter one or go
        // unnoticed.
        ASSERT_EQ(got.size(), c.findings.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(got[i].text);
            EXPECT_EQ(got[i].line, c.findings[i].line);
            EXPECT_EQ(got[i].refused, c.findings[i].refused);
            EXPECT_NE(got[i].text.find(c.findings[i].part), std::string::npos);
        }
    }
}

// With --user, a device the daemon's account could not open is a warning;
// judged by owner, group and mode, so root may open anything. The advice
// names the device's group only where joining it would give read and
// write, and never root's group.
TEST_F(CheckFiles, DeviceTheAccountCannotOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
    // A group other than root's that nobody is not in.
    const group* other = nullptr;
    // Takes the first of these groups that exists with a gid other than 0. The pointer is cleared
    // after each unsuitable one, so that a fruitless search ends in nullptr and fails the
    // assertion below.
    for (const char* name : {"dialout", "daemon", "bin", "sys", "adm"}) {
        if ((other = getgrnam(name)) != nullptr && other->gr_gid != 0) break;
        other = nullptr;
    }
    ASSERT_NE(other, nullptr) << "no group to give a device to";
    // Name and gid are copied at once because getgrnam returns a pointer to storage that a later
    // group lookup may overwrite, and the checks below run in this same process.
    const std::string other_name = other->gr_name;
    const gid_t other_gid = other->gr_gid;
    struct device_case {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        std::string advice;  // "" when nobody may open it
    };
    // Mode and group together pick the advice. With 0660 and a group other than root's, joining
    // the group gives read and write, so it is offered. With 0640 the group may only read, and
    // with 0600 it gets nothing, so the advice is to give the device away instead. With 0666 the
    // account can open the device already and no finding is expected.
    const std::vector<device_case> devices = {
        {"group root, 0660", 0, 0, 0660,
         "(owner 0, group root, mode 0660): give the device to nobody, or to a group nobody is in with read and write"},
        {"another group, 0660", 0, other_gid, 0660,
         "(owner 0, group " + other_name + ", mode 0660): add nobody to group " + other_name +
             " or give the device to it"},
        {"another group that may only read, 0640", 0, other_gid, 0640,
         "mode 0640): give the device to nobody, or to a group nobody is in"},
        {"another account's pty, 0600", 64103, other_gid, 0600,
         "(owner 64103, group " + other_name + ", mode 0600): give the device to nobody, or to a group"},
        {"everyone's, 0666", 0, 0, 0666, ""},
    };
    for (const device_case& c : devices) {
        SCOPED_TRACE(c.what);
        const fs::path dev = dir / "d";
        // mknod fails on an existing path, so the node of the previous case has to go first. On
        // the first pass there is nothing to remove, which fs::remove does not treat as an error.
        fs::remove(dev);
        // Major 1, minor 3 is the null device on Linux: a real character device, so the check gets
        // past the question of its type, and opening it has no effect on hardware.
        ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << std::strerror(errno);
        ASSERT_EQ(chown(dev.c_str(), c.owner, c.group), 0);
        // The mode given to mknod is reduced by the umask, while chmod sets it exactly; the
        // expected text quotes the mode, so it must be exact.
        ASSERT_EQ(chmod(dev.c_str(), c.mode), 0);
        const fs::path p = write("p0 30001 " + dev.string() + " m 9600\n");
        const std::vector<check_finding> got = check_conf(p.c_str(), "nobody");
        if (c.advice.empty()) {
            // The message is evaluated only when the expectation fails, that is, when there is a
            // finding, so front() is not called on an empty list.
            EXPECT_TRUE(got.empty()) << got.front().text;
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got[0].refused);
        EXPECT_NE(got[0].text.find("the account nobody cannot open it " ), std::string::npos) << got[0].text;
        EXPECT_NE(got[0].text.find(c.advice), std::string::npos) << got[0].text;
        // Guards against advice to join root's group, which would read "group root or give the
        // device to it". The description "group root, mode 0660" in the first case does not match
        // this piece.
        EXPECT_EQ(got[0].text.find("group root or"), std::string::npos) << got[0].text;
        // Root may open anything.
        EXPECT_TRUE(check_conf(p.c_str(), "root").empty());
    }

    const fs::path dev = dir / "d";
    const fs::path p = write("p0 30001 " + dev.string() + " m 9600\np1 30002 /dev/null m 9600\n");
    ASSERT_EQ(chown(dev.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dev.c_str(), 0660), 0);
    const std::vector<check_finding> unknown = check_conf(p.c_str(), "no-such-account-here");
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].line, 0);
    EXPECT_NE(unknown[0].text.find("no account no-such-account-here: devices not checked for it"), std::string::npos);

    // The command takes the account by --user; as root its default is the
    // service's account where that exists.
    const std::string cmd = "'" DRALIXCTL_BIN "' -C '" + dir.string() + "' check --user nobody '" + p.string() + "' 2>&1";
    std::FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    // Reads until the command closes its end. Closing the pipe earlier could end the command by
    // SIGPIPE in the middle of its report and change the status examined below.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const int st = pclose(f);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "a warning only";
    EXPECT_NE(out.find(":1: warning: device " + dev.string() + ": the account nobody cannot open it"), std::string::npos)
        << out;
}

// Whoever but root, the service's account and the account that runs the
// daemon may write the file or its folder is named: they could point a
// printer anywhere.
TEST_F(CheckFiles, OthersWhoMayChangeTheFile) {
    // One arrangement of owner and modes, with the accounts that count as the daemon's. Unlike the
    // tables above, `findings` holds whole texts, compared for equality and in order.
    struct writer_case {
        const char* what;
        mode_t file_mode;
        mode_t folder_mode;
        uid_t file_owner;       // changed only as root
        const char* account;    // --user, or nullptr
        const char* service;    // DRALIX_SERVICE_ACCOUNT, or nullptr
        std::vector<std::string> findings;
    };
    const std::string tail = ": only root and dralixd should change which printers the daemon serves";
    // The write bits decide who is named. In 0664 the group has one; in 0606 only the others do;
    // in 0777 both do, and only the wider "every account" is reported. The file's finding comes
    // before the folder's. Root's sticky folder passes although everyone may write to it, since
    // there only a file's owner, the folder's owner or root may rename or remove a file. For the
    // file given to uid 65534, mode 0644 still leaves its owner the right to write, which is
    // accepted once that account is named as the daemon's or the service's.
    const std::vector<writer_case> cases = {
        {"file and folder of root's alone", 0644, 0755, 0, nullptr, nullptr, {}},
        {"file writable by its group", 0664, 0700, 0, nullptr, nullptr,
         {"the file is writable by group root (mode 0664)" + tail}},
        {"file writable by every account", 0606, 0700, 0, nullptr, nullptr,
         {"the file is writable by every account (mode 0606)" + tail}},
        {"folder writable by every account", 0644, 0777, 0, nullptr, nullptr,
         {"its folder " + dir.string() + " is writable by every account (mode 0777)" + tail}},
        {"folder writable by its group and every account, file too", 0666, 0775, 0, nullptr, nullptr,
         {"the file is writable by every account (mode 0666)" + tail,
          "its folder " + dir.string() + " is writable by group root (mode 0775)" + tail}},
        {"sticky folder of root's", 0644, 01777, 0, nullptr, nullptr, {}},
        {"file of another account", 0644, 0700, 65534, nullptr, nullptr,
         {"the file is writable by its owner, uid 65534 (nobody) (mode 0644)" + tail}},
        {"file of the account that runs the daemon", 0644, 0700, 65534, "nobody", nullptr, {}},
        {"file of the service's account", 0644, 0700, 65534, nullptr, "nobody", {}},
    };
    for (const writer_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file_owner != 0 && geteuid() != 0) continue;  // needs root to give the file away
        const fs::path p = write("p0 30001 /dev/null m 9600\n");
        // The owner is set in each case, as rewriting the file would keep the owner given by the
        // case before.
        ASSERT_EQ(chown(p.c_str(), c.file_owner, 0), 0);
        ASSERT_EQ(chmod(p.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
        // The variable is set just before the check and removed straight after it, ahead of the
        // assertions, so a failing case cannot leave it behind for later cases or tests.
        if (c.service != nullptr) setenv("DRALIX_SERVICE_ACCOUNT", c.service, 1);
        const std::vector<check_finding> got = check_conf(p.c_str(), c.account);
        unsetenv("DRALIX_SERVICE_ACCOUNT");
        // Back to the private mode before the results are judged, so that a failed assertion does
        // not leave the folder open and the next case starts from 0700.
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        // Joined only for the failure message: when the counts differ, it shows which findings
        // were there.
        std::string texts;
        for (const check_finding& f : got) texts += f.text + "\n";
        ASSERT_EQ(got.size(), c.findings.size()) << texts;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].line, 0);
            EXPECT_FALSE(got[i].refused);
            EXPECT_EQ(got[i].text, c.findings[i]);
        }
    }
}

// A key whose queue is another account's: the daemon refuses that queue, so
// the file is refused, naming whose it is; advice to remove it only where no
// daemon of the service holds it.
TEST_F(CheckFiles, AKeyHeldByAnotherAccountsQueueIsRefused) {
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    const std::string me = pw->pw_name;  // the next lookup reuses pw's memory
    // The low 16 bits come from the process id, so parallel runs seldom meet: pid 70000 gives
    // 0x1170 and the key 0x44431170. The result stays positive in an int, so it can be written to
    // the file as a plain decimal number without a sign.
    const int key = 0x44430000 + (getpid() & 0xffff);
    // IPC_EXCL makes this fail if the key already has a queue, so the test does not change or
    // remove one that belongs to something else.
    const int id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0) << std::strerror(errno);
    // A System V queue outlives the process that made it. The destructor removes it on every
    // return from the test, including one caused by a failed assertion.
    struct queue_gone {
        int id;
        ~queue_gone() { msgctl(id, IPC_RMID, nullptr); }
    } gone{id};
    // Reads the queue's settings first because IPC_SET writes the group, the mode and the size
    // limit from the same structure; starting from zeros would change those as well as the owner.
    // A failed assertion in here returns from the lambda only, not from the test.
    const auto give_to = [&](uid_t uid) {
        msqid_ds ds{};
        ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
        ds.msg_perm.uid = uid;  // its creator (this account) may give it away and still remove it
        ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0) << std::strerror(errno);
    };
    struct key_case {
        const char* what;
        uid_t owner;
        const char* service;  // DRALIX_SERVICE_ACCOUNT, or nullptr
        std::vector<std::string> parts;  // of the one finding; none: accepted
    };
    const std::string qid = std::to_string(id);
    // The same foreign owner, uid 65534, appears twice, and only the variable differs: unset, the
    // owner is a stranger and the text gives the ipcrm command with the queue's id; set to
    // "nobody", the owner is the service's account and the queue is taken to be in use by another
    // daemon.
    const std::vector<key_case> cases = {
        {"the checking account's own queue", geteuid(), nullptr, {}},
        {"another account's", 65534, nullptr,
         {"key " + std::to_string(key) + " is held by the queue " + qid + " of uid 65534 (nobody)",
          "the daemon refuses it", "ipcrm -q " + qid}},
        {"the service's, another daemon's", 65534, "nobody",
         {"uid 65534 (nobody), the service's account", "cannot take it"}},
    };
    // Written once, as the file stays the same for all cases; only the queue's owner and the
    // variable change between them.
    const fs::path p = write("p1 " + std::to_string(key) + " /dev/null m 9600\n");
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.what);
        give_to(c.owner);
        if (c.service != nullptr) setenv("DRALIX_SERVICE_ACCOUNT", c.service, 1);
        const std::vector<check_finding> got = check_conf(p.c_str(), me.c_str());
        unsetenv("DRALIX_SERVICE_ACCOUNT");
        // Keeps only the findings about the queue, so that others, say about the file's owner, do
        // not upset the count. The pointers refer into `got`, which lives unchanged to the end of
        // this pass.
        std::vector<const check_finding*> held;
        for (const check_finding& f : got) {
            if (f.text.find("is held by") != std::string::npos) held.push_back(&f);
        }
        if (c.parts.empty()) {
            EXPECT_TRUE(held.empty());
            continue;
        }
        std::string texts;
        for (const check_finding& f : got) texts += f.text + "\n";
        ASSERT_EQ(held.size(), 1u) << texts;
        EXPECT_TRUE(held[0]->refused);
        EXPECT_EQ(held[0]->line, 1);
        for (const std::string& part : c.parts) EXPECT_NE(held[0]->text.find(part), std::string::npos) << held[0]->text;
        // Removing a queue that a daemon of the service holds would cut off its clients, so here
        // the text must not contain the command.
        if (std::string(c.what) == "the service's, another daemon's") {
            EXPECT_EQ(held[0]->text.find("ipcrm"), std::string::npos) << held[0]->text;
        }
    }
    // Takes the queue back before the guard removes it. If an assertion ended the test earlier,
    // the guard can still do so, because the creator keeps that right.
    give_to(geteuid());
}

// The folder exists but the file was not written, so opening it fails. That must come back as a
// single refusal and not as an empty list, which would read as a file without findings.
TEST_F(CheckFiles, UnreadableFileIsRefused) {
    const std::vector<check_finding> got = check_conf((dir / "missing.dat").c_str());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].refused);
    EXPECT_NE(got[0].text.find("cannot be read"), std::string::npos);
}

// The installed command: the report on standard output, and a status that
// is non-zero only for what the daemon refuses.
TEST_F(CheckFiles, CommandReportAndStatus) {
    // `folder_mode` comes last and has a default, so only the case about the folder has to give
    // it.
    struct run_case {
        const char* name;
        std::string text;
        int status;
        std::string report;
        mode_t folder_mode = 0700;
    };
    // The reports are compared whole, so the prefix, the order and the final count are all fixed,
    // down to the singular: one warning gives "0 errors, 1 warning", one error "1 error, 0
    // warnings". A finding without a line leaves the number out, as in "arq_conf.dat: error:". The
    // status follows the errors alone: 0 with a warning, 1 with an error.
    const std::vector<run_case> cases = {
        {"warnings only", "p0 30001 /dev/no-such-tty m 9600\n", 0,
         "arq_conf.dat:1: warning: device /dev/no-such-tty: No such file or directory\n"
         "arq_conf.dat: accepted, 0 errors, 1 warning\n"},
        {"refused speed", "p0 30001 /dev/null m 19200\n", 1,
         "arq_conf.dat:1: error: speed \"19200\" is not 1200, 2400, 4800 or 9600: the daemon refuses the file\n"
         "arq_conf.dat: refused, 1 error, 0 warnings\n"},
        {"no entry", "\n", 1, "arq_conf.dat: error: no printer entry: the daemon refuses to start\n"
                              "arq_conf.dat: refused, 1 error, 0 warnings\n"},
        {"duplicate name", "p0 30001 /dev/null m 9600\np0 30002 /dev/null m 9600\n", 1,
         "arq_conf.dat:2: error: name p0 already used on line 1: the daemon refuses one name for two printers\n"
         "arq_conf.dat: refused, 1 error, 0 warnings\n"},
        // The folder named whole, though the file was given by its bare name.
        {"folder writable by every account", "p0 30001 /dev/null m 9600\n", 0,
         "arq_conf.dat: warning: its folder " + dir.string() +
             " is writable by every account (mode 0777): only root and dralixd should change which printers the "
             "daemon serves\narq_conf.dat: accepted, 0 errors, 1 warning\n",
         0777},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        ASSERT_EQ(chmod(dir.c_str(), c.folder_mode), 0);
        // Run from inside the folder and without a file name, so the command has to find
        // arq_conf.dat by itself and the report shows the bare name. The && keeps it from checking
        // a file elsewhere if cd fails.
        const std::string cmd = "cd '" + dir.string() + "' && '" DRALIXCTL_BIN "' check 2>&1";
        std::FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int st = pclose(p);
        // A process ended by a signal has no exit status, and WEXITSTATUS would then give a
        // meaningless number, so a normal exit is asserted first.
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
        EXPECT_EQ(out, c.report);
        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
    }
}

}  // namespace
