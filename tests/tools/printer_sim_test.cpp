// Tests of printer-sim driven through its link as a host would drive a
// printer: frames, acknowledgements, replies, faults and the record file.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pty_line.h"
#include "stx_frame.h"
#include "child_process.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using SerialClient = test_support::line_client;
using SimProcess = test_support::child_process;
using test_support::stx_frame;
using test_support::read_file;

constexpr char kAck = '\x06';
constexpr char kNak = '\x15';

class PrinterSimTest : public ::testing::Test {
protected:
    std::string link() const { return (dir_ / "COM1").string(); }
    std::string record() const { return (dir_ / "record.txt").string(); }

    std::unique_ptr<SimProcess> start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--link", link(), "--record", record()});
        return test_support::start_printer_sim(args);
    }

    test_support::scratch_dir dir_;
};

TEST_F(PrinterSimTest, CheckFrameIsAcknowledgedAnsweredAndRecorded) {
    auto sim = start({"--mode", "check"});
    SerialClient host(link());
    EXPECT_FALSE(std::filesystem::exists(record())) << "created only with its first line";
    host.write(stx_frame("abc"));
    EXPECT_EQ(host.read(1), std::string(1, kAck));
    EXPECT_EQ(host.read(7), stx_frame(" 000"));
    host.write(std::string(1, kAck));
    // A second command on the same line gets its own exchange.
    host.write(stx_frame("V"));
    EXPECT_EQ(host.read(1), std::string(1, kAck));
    EXPECT_EQ(host.read(7), stx_frame(" 000"));
    host.write(std::string(1, kAck));
    EXPECT_EQ(sim->stop(), 0);
    EXPECT_EQ(read_file(record()), "616263\n56\n");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
}

TEST_F(PrinterSimTest, CheckBadBlockCheckIsRefusedThenResendAccepted) {
    auto sim = start({"--mode", "check", "--reply", "R\\x01\\x02"});
    SerialClient host(link());
    std::string bad = stx_frame("xyz");
    bad.back() = static_cast<char>(bad.back() ^ 0x55);
    host.write("\x7f\x7f" + bad);  // bytes before the STX are skipped
    EXPECT_EQ(host.read(1), std::string(1, kNak));
    host.write(stx_frame("xyz"));
    EXPECT_EQ(host.read(1), std::string(1, kAck));
    EXPECT_EQ(host.read(7), stx_frame("R\x01\x02"));
    sim->stop();
    EXPECT_EQ(read_file(record()), "78797a\n");
}

TEST_F(PrinterSimTest, CheckReplyChosenByFirstDataByte) {
    auto sim = start({"--mode", "check", "--reply-for", "V=ver 1.0", "--reply-for", "\\x41=ok\\x02ay"});
    SerialClient host(link());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"V", "ver 1.0"}, {"A12", "ok\x02" "ay"}, {"Z", " 000"}, {"", " 000"}};
    for (const auto& [command, reply] : cases) {
        host.write(stx_frame(command));
        EXPECT_EQ(host.read(1), std::string(1, kAck)) << command;
        EXPECT_EQ(host.read(reply.size() + 3), stx_frame(reply)) << command;
        host.write(std::string(1, kAck));
    }
}

TEST_F(PrinterSimTest, CheckBadReplyBlockCheckIsResentAfterNak) {
    auto sim = start({"--mode", "check", "--bad-bcc", "1"});
    SerialClient host(link());
    for (int command = 0; command < 2; ++command) {  // the count restarts per command
        host.write(stx_frame("S"));
        EXPECT_EQ(host.read(1), std::string(1, kAck));
        std::string first = host.read(7);
        ASSERT_EQ(first.size(), 7u);
        EXPECT_EQ(first.substr(0, 6), stx_frame(" 000").substr(0, 6));
        EXPECT_NE(first.back(), stx_frame(" 000").back());
        host.write(std::string(1, kNak));
        EXPECT_EQ(host.read(7), stx_frame(" 000"));
        host.write(std::string(1, kAck));
    }
}

TEST_F(PrinterSimTest, CheckReplyIsSentAtMostThreeTimes) {
    auto sim = start({"--mode", "check", "--bad-bcc", "5"});
    SerialClient host(link());
    host.write(stx_frame("S"));
    EXPECT_EQ(host.read(1), std::string(1, kAck));
    for (int send = 0; send < 3; ++send) {
        EXPECT_EQ(host.read(7).size(), 7u);
        host.write(std::string(1, kNak));
    }
    EXPECT_EQ(host.read(1, 500ms), "");
}

TEST_F(PrinterSimTest, CheckAckByteReplacesAckAndNoReplyFollows) {
    auto sim = start({"--mode", "check", "--ack-byte", "15"});
    SerialClient host(link());
    for (int send = 0; send < 3; ++send) {
        host.write(stx_frame("abc"));
        EXPECT_EQ(host.read(1), std::string(1, kNak));
    }
    EXPECT_EQ(host.read(1, 500ms), "");
    sim->stop();
    EXPECT_EQ(read_file(record()), "616263\n616263\n616263\n");
}

TEST_F(PrinterSimTest, CheckSilentAndReplylessPrinters) {
    {
        auto sim = start({"--mode", "check", "--no-ack"});
        SerialClient host(link());
        host.write(stx_frame("abc"));
        EXPECT_EQ(host.read(1, 500ms), "");
    }
    {
        auto sim = start({"--mode", "check", "--no-reply"});
        SerialClient host(link());
        host.write(stx_frame("abc"));
        EXPECT_EQ(host.read(1), std::string(1, kAck));
        EXPECT_EQ(host.read(1, 500ms), "");
    }
}

TEST_F(PrinterSimTest, CheckNoiseAndHalfFrame) {
    {
        auto sim = start({"--mode", "check", "--noise", "--reply", "abcd"});
        SerialClient host(link());
        host.write(stx_frame("n"));
        EXPECT_EQ(host.read(1), std::string(1, kAck));
        EXPECT_EQ(host.read(4 + 7), std::string("\xFF\x00\x7E\x41", 4) + stx_frame("abcd"));
    }
    {
        auto sim = start({"--mode", "check", "--half-frame", "--reply", "abcd"});
        SerialClient host(link());
        host.write(stx_frame("h"));
        EXPECT_EQ(host.read(1), std::string(1, kAck));
        EXPECT_EQ(host.read(10, 1000ms), "\x02" "ab");
    }
}

TEST_F(PrinterSimTest, CheckDelayHoldsTheReplyNotTheAck) {
    auto sim = start({"--mode", "check", "--delay", "600"});
    SerialClient host(link());
    host.write(stx_frame("d"));
    EXPECT_EQ(host.read(1), std::string(1, kAck));
    auto acked = std::chrono::steady_clock::now();
    EXPECT_EQ(host.read(7), stx_frame(" 000"));
    EXPECT_GE(std::chrono::steady_clock::now() - acked, 400ms);
}

TEST_F(PrinterSimTest, CheckEchoRepliesWithTheCommandData) {
    auto sim = start({"--mode", "check", "--echo", "--reply-for", "V=v1"});
    SerialClient host(link());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Cid-0042", " 000Cid-0042"}, {"V", "v1V"}};
    for (const auto& [command, reply] : cases) {
        host.write(stx_frame(command));
        EXPECT_EQ(host.read(1), std::string(1, kAck)) << command;
        EXPECT_EQ(host.read(reply.size() + 3), stx_frame(reply)) << command;
        host.write(std::string(1, kAck));
    }
}

// Every second command the printer leaves the line: the host's side hangs
// up, the link goes away, and a new pty comes back at the same path.
TEST_F(PrinterSimTest, CheckVanishHangsUpAndComesBackAtTheSameLink) {
    struct vanish_case {
        const char* where;
        std::string before_hangup;  // what the host reads of the vanishing command
    };
    const vanish_case cases[] = {
        {"ack", ""},
        {"reply", std::string(1, kAck) + "\x02 0"},
    };
    for (const vanish_case& c : cases) {
        SCOPED_TRACE(c.where);
        std::filesystem::remove(record());
        auto sim = start({"--mode", "check", "--vanish-every", "2", "--vanish-for", "1500", "--vanish-in", c.where});
        {
            SerialClient host(link());
            host.write(stx_frame("a"));
            EXPECT_EQ(host.read(1), std::string(1, kAck));
            EXPECT_EQ(host.read(7), stx_frame(" 000"));
            host.write(std::string(1, kAck));
            host.write(stx_frame("b"));
            EXPECT_EQ(host.read(10), c.before_hangup);  // then the hang-up ends the read
            pollfd p{host.fd(), 0, 0};
            EXPECT_EQ(poll(&p, 1, 5000), 1);
            EXPECT_NE(p.revents & POLLHUP, 0);
        }
        // Gone for a while, then back on a new pty.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
        bool back = false;
        for (int i = 0; i < 200 && !back; ++i) {
            std::this_thread::sleep_for(50ms);
            back = std::filesystem::is_symlink(link());
        }
        ASSERT_TRUE(back);
        SerialClient host(link());
        host.write(stx_frame("c"));
        EXPECT_EQ(host.read(1), std::string(1, kAck));
        EXPECT_EQ(host.read(7), stx_frame(" 000"));
        host.write(std::string(1, kAck));
        EXPECT_EQ(sim->stop(), 0);
        EXPECT_EQ(read_file(record()), "61\n62\n63\n");
    }
}

TEST_F(PrinterSimTest, FiscalReplySplitIntoChunksWithGaps) {
    auto sim = start({"--mode", "fiscal", "--reply", "ABCDEFGH\\r\\n", "--split", "2,3", "--gap", "400"});
    SerialClient host(link());
    host.write("CMD");
    std::vector<std::string> chunks;
    for (std::string chunk; !(chunk = host.read_until_silence(200ms, 2000ms)).empty();) chunks.push_back(chunk);
    EXPECT_EQ(chunks, (std::vector<std::string>{"AB", "CDE", "FGH\r\n"}));
}

TEST_F(PrinterSimTest, FiscalCommandsRecordedAcrossReopens) {
    auto sim = start({"--mode", "fiscal", "--cmd-gap", "50", "--reply", "ok"});
    for (std::string command : {std::string("\x1b" "A1", 3), std::string("Z\0z", 3)}) {
        SerialClient host(link());  // each command on a fresh open, as the relay does
        host.write(command);
        EXPECT_EQ(host.read(2), "ok");
    }
    sim->stop();
    EXPECT_EQ(read_file(record()), "1b4131\n5a007a\n");
}

TEST_F(PrinterSimTest, FiscalSilentAndBabble) {
    {
        auto sim = start({"--mode", "fiscal", "--silent"});
        SerialClient host(link());
        host.write("X");
        EXPECT_EQ(host.read(1, 500ms), "");
    }
    {
        auto sim = start({"--mode", "fiscal", "--reply", "R", "--babble", "400"});
        SerialClient host(link());
        host.write("X");
        // No long gap until the babble ends, then silence. Bytes come every
        // 2 ms; the silence that ends the read is far longer, so a simulator
        // held up by a loaded machine does not end it early.
        std::string got = host.read_until_silence(250ms);
        ASSERT_GT(got.size(), 10u);
        EXPECT_EQ(got.substr(0, 11), "R0123456789");
        EXPECT_EQ(host.read(1, 300ms), "");
    }
}

TEST_F(PrinterSimTest, PaceSpreadsBytesOverTheLineTime) {
    // 60 bytes at 1200 baud take 0.5 s on a real line.
    auto sim = start({"--mode", "fiscal", "--pace", "1200", "--reply", std::string(60, 'p')});
    SerialClient host(link());
    host.write("X");
    std::string first = host.read(1);
    auto start_time = std::chrono::steady_clock::now();
    std::string rest = host.read(59);
    EXPECT_EQ(first + rest, std::string(60, 'p'));
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 400ms);
}

// A paced byte reaches the host only once its last bit would have come
// over the wire; through a FIFO, bytes that follow each other come in
// bursts of the FIFO's size (or to the end of the run), each burst once
// its last byte has arrived. Check mode at 1200 baud: the ACK and a reply
// frame of 33 bytes follow each other without a pause.
TEST_F(PrinterSimTest, PacedBytesNeverArriveBeforeTheWireWouldBringThem) {
    constexpr auto kByte = std::chrono::microseconds(1'000'000 * 10 / 1200);
    struct Case {
        std::vector<std::string> fifo;
        int first_burst;  // bytes readable together when the first arrives, at least
    };
    const std::string data(30, 'r');
    for (const Case& c : {Case{{}, 1}, Case{{"--fifo", "16"}, 16}, Case{{"--fifo", "64"}, 34}}) {
        const std::string label = c.fifo.empty() ? "one by one" : "fifo " + c.fifo[1];
        std::vector<std::string> args = {"--mode", "check", "--pace", "1200", "--reply", data};
        args.insert(args.end(), c.fifo.begin(), c.fifo.end());
        auto sim = start(args);
        SerialClient host(link());
        const auto sent = std::chrono::steady_clock::now();
        host.write(stx_frame("abc"));
        EXPECT_EQ(host.read(1), std::string(1, kAck)) << label;
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kByte * c.first_burst) << label;
        int waiting = 0;
        ASSERT_EQ(ioctl(host.fd(), FIONREAD, &waiting), 0);
        EXPECT_GE(waiting + 1, c.first_burst) << label;
        EXPECT_EQ(host.read(33), stx_frame(data)) << label;
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kByte * 34) << label;
        host.write(std::string(1, kAck));
        EXPECT_EQ(sim->stop(), 0) << label;
    }
}

// Several links in one process: each is a printer of its own, all served
// at once and paced by the one clock (each line still takes its own wire
// time), and a stop removes every link.
TEST_F(PrinterSimTest, ManyLinksAreManyPrintersInOneProcess) {
    constexpr int kLinks = 4;
    std::vector<std::string> args = {"--mode", "check", "--echo", "--pace", "1200", "--record", record()};
    std::vector<std::string> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back((dir_ / ("P" + std::to_string(i))).string());
        args.insert(args.end(), {"--link", links.back()});
    }
    auto sim = test_support::start_printer_sim(args);
    std::vector<std::unique_ptr<SerialClient>> hosts;
    for (const std::string& l : links) hosts.push_back(std::make_unique<SerialClient>(l));
    // Every command goes out before any reply is read: the printers work
    // side by side. 40 reply bytes at 1200 baud take a third of a second.
    const std::string tail(30, 'r');
    for (int i = 0; i < kLinks; ++i) hosts[static_cast<std::size_t>(i)]->write(stx_frame(std::to_string(i) + tail));
    const auto start_time = std::chrono::steady_clock::now();
    for (int i = 0; i < kLinks; ++i) {
        const SerialClient& host = *hosts[static_cast<std::size_t>(i)];
        const std::string reply = stx_frame(" 000" + std::to_string(i) + tail);
        EXPECT_EQ(host.read(1), std::string(1, kAck)) << "link " << i;
        EXPECT_EQ(host.read(reply.size()), reply) << "link " << i;
        host.write(std::string(1, kAck));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 300ms);
    EXPECT_EQ(sim->stop(), 0);
    std::vector<std::string> recorded;
    std::istringstream lines(read_file(record()));
    for (std::string line; std::getline(lines, line);) recorded.push_back(line);
    EXPECT_EQ(recorded.size(), static_cast<std::size_t>(kLinks));
    for (const std::string& l : links) EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(l))) << l;
}

// The help text is made from the option table: the README is that text,
// and the manual page describes every option in it.
TEST(PrinterSimHelp, ReadmeIsTheHelpTextAndTheManualHasEveryOption) {
    std::string help;
    std::FILE* out = ::popen((test_support::printer_sim_path().string() + " --help").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) help.append(chunk, n);
    EXPECT_EQ(::pclose(out), 0);
    EXPECT_EQ(help, read_file(PRINTER_SIM_README));
    const std::string manual = read_file(PRINTER_SIM_MANUAL);
    std::istringstream words(help);
    int options = 0;
    for (std::string word; words >> word;) {
        if (word.rfind("--", 0) != 0 || word.size() < 3 || !std::isalpha(static_cast<unsigned char>(word[2]))) continue;
        while (!word.empty() && !std::isalnum(static_cast<unsigned char>(word.back()))) word.pop_back();
        std::string in_roff;
        for (char c : word) in_roff += c == '-' ? std::string("\\-") : std::string(1, c);
        ++options;
        EXPECT_NE(manual.find(in_roff), std::string::npos) << word << " is not in printer-sim.1";
    }
    EXPECT_GT(options, 20);
}

TEST_F(PrinterSimTest, LinkReplacesASymlinkButNotAFile) {
    std::filesystem::create_symlink("/nonexistent", link());
    {
        auto sim = start({"--mode", "fiscal"});
        EXPECT_TRUE(std::filesystem::is_symlink(link()));
        EXPECT_NE(std::filesystem::read_symlink(link()), "/nonexistent");
        EXPECT_EQ(sim->stop(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link())));
    std::ofstream(link()) << "keep";
    EXPECT_THROW(start({"--mode", "fiscal"}), std::runtime_error);
    EXPECT_EQ(read_file(link()), "keep");
}

// --owner, --group and --pty-mode give a service account the printer: the
// pty gets the owner, group and mode, the link the owner and group, and a
// printer that comes back after vanishing comes back with the same.
TEST_F(PrinterSimTest, OwnerGroupAndModeOfThePtyAndItsLink) {
    // As root, another account's; else this process's own (all a user may give).
    const passwd* other_user = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
    const uid_t uid = other_user != nullptr ? other_user->pw_uid : ::geteuid();
    const std::string user = other_user != nullptr ? "nobody" : std::string(::getpwuid(uid)->pw_name);
    const group* other_group = ::geteuid() == 0 ? ::getgrnam("nogroup") : nullptr;
    const gid_t gid = other_group != nullptr ? other_group->gr_gid : ::getegid();
    const std::string group_name = other_group != nullptr ? "nogroup" : std::string(::getgrgid(gid)->gr_name);
    struct access_case {
        const char* name;
        std::vector<std::string> args;
        uid_t uid;
        std::optional<gid_t> gid;    // nothing: the pty's as the system makes it, the link's this process's
        std::optional<mode_t> mode;  // nothing: as the system makes a pty
    };
    const access_case cases[] = {
        {"as made", {}, ::geteuid(), std::nullopt, std::nullopt},
        {"mode alone", {"--pty-mode", "0660"}, ::geteuid(), std::nullopt, 0660},
        {"names", {"--owner", user, "--group", group_name, "--pty-mode", "600"}, uid, gid, 0600},
        {"numbers", {"--owner", std::to_string(uid), "--group", std::to_string(gid), "--pty-mode", "0640"}, uid, gid,
         0640},
        {"group alone", {"--group", group_name, "--pty-mode", "0660"}, ::geteuid(), gid, 0660},
    };
    for (const access_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--mode", "check", "--vanish-every", "1", "--vanish-for", "200"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto sim = start(args);
        const auto expect_access = [&](const char* when) {
            SCOPED_TRACE(when);
            struct stat pty {}, lnk {};
            ASSERT_EQ(::stat(link().c_str(), &pty), 0);
            ASSERT_EQ(::lstat(link().c_str(), &lnk), 0);
            EXPECT_TRUE(S_ISCHR(pty.st_mode));
            EXPECT_EQ(pty.st_uid, c.uid);
            EXPECT_EQ(lnk.st_uid, c.uid);
            if (c.gid) {
                EXPECT_EQ(pty.st_gid, *c.gid);
                EXPECT_EQ(lnk.st_gid, *c.gid);
            } else {
                EXPECT_EQ(lnk.st_gid, ::getegid());
            }
            if (c.mode) {
                EXPECT_EQ(pty.st_mode & 07777, *c.mode);
            }
        };
        expect_access("first pty");
        {
            SerialClient host(link());
            host.write(stx_frame("a"));
            pollfd p{host.fd(), 0, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);  // the printer leaves: hang-up
        }
        bool back = false;
        for (int i = 0; i < 400 && !back; ++i) {
            std::this_thread::sleep_for(50ms);
            back = std::filesystem::is_symlink(link());
        }
        ASSERT_TRUE(back);
        expect_access("after coming back");
        EXPECT_EQ(sim->stop(), 0);
    }
}

TEST_F(PrinterSimTest, BadCommandLinesExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "check"},
        {"--link", link()},
        {"--link", link(), "--mode", "laser"},
        {"--link", link(), "--mode", "fiscal", "--delay", "soon"},
        {"--link", link(), "--mode", "fiscal", "--reply", "bad\\q"},
        {"--link", link(), "--mode", "check", "--ack-byte", "100"},
        {"--link", link(), "--mode", "fiscal", "--split", "2,0"},
        {"--link", link(), "--mode", "fiscal", "--frobnicate"},
        {"--link", link(), "--mode", "check", "--fifo", "16"},
        {"--link", link(), "--mode", "check", "--pace", "9600", "--fifo", "0"},
        {"--link", link(), "--mode", "check", "--owner", "no-such-account-here"},
        {"--link", link(), "--mode", "check", "--group", "no-such-group-here"},
        {"--link", link(), "--mode", "check", "--owner", ""},
        {"--link", link(), "--mode", "check", "--pty-mode", "1000"},
        {"--link", link(), "--mode", "check", "--pty-mode", "0668"},
        {"--link", link(), "--mode", "check", "--pty-mode", "rw"},
    };
    for (const auto& args : cases) {
        std::string command = test_support::printer_sim_path().string();
        for (const auto& a : args) command += " '" + a + "'";
        int status = std::system((command + " >/dev/null 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), 2) << command;
    }
}

}  // namespace
