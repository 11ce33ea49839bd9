// Tests of the driver library against the simulated check printer: the
// frames it sends, the replies it takes, and how it fails.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dralixser.h"
#include "child_process.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using test_support::read_file;
using SimProcess = test_support::child_process;

// Drives the driver library's calls against a simulator process that plays the check printer
// behind a symlink in a scratch folder. A test opens the port with open(), or with start() and its
// own IniComm, then sends with EnvComm and takes the answer with receive(). The calls after
// IniComm are given no handle, so they depend on the port the last IniComm left open. Commands
// that reach the simulator can be read back through record() as one line of lowercase hex each.
class DralixserTest : public ::testing::Test {
protected:
    std::string link() const { return (dir_ / "COM1").string(); }
    std::string config() const { return link() + ":9600,n,8,1"; }
    std::string record() const { return read_file(dir_ / "record.txt"); }

    // The assignment starts the new simulator before it destroys the old one, so a test that opens
    // more than once first stops or resets the simulator it has.
    void start(std::vector<std::string> args) {
        args.insert(args.begin(), {"--link", link(), "--record", (dir_ / "record.txt").string(), "--mode", "check"});
        sim_ = test_support::start_printer_sim(args);
    }
    // Starts the simulator and opens the library's port on it.
    void open(std::vector<std::string> args = {}) {
        start(std::move(args));
        ASSERT_NE(IniComm(config().c_str()), 0);
    }
    // RecComm's result and, on success, the text in the area.
    std::pair<int, std::string> receive(int timeout_seconds) {
        // The '#' filling shows whether RecComm wrote to the area. The text is built only on
        // success, because after a failure the area need not hold a closing zero.
        area_.fill('#');
        int result = RecComm(timeout_seconds, area_.data());
        return {result, result != 0 ? std::string(area_.data()) : std::string()};
    }

    test_support::scratch_dir dir_;
    std::unique_ptr<SimProcess> sim_;
    std::array<char, DRALIXSER_AREA_SIZE> area_{};
};

TEST_F(DralixserTest, CommandFramesCarryTheTextUnchanged) {
    open();
    struct Case {
        const char* command;
        const char* recorded;
    };
    // A hex escape ends at the first character that is no hex digit, so "\xE9t\xE9" is the three
    // bytes E9, 74, E9 and is recorded as "e974e9".
    constexpr std::array cases = {
        Case{"abc", "616263"},
        Case{"V", "56"},
        Case{"\xE9t\xE9", "e974e9"},
        Case{"\x02x\x7f", "02787f"},  // an STX inside the data is data
    };
    std::string expected;
    for (const Case& c : cases) {
        EXPECT_NE(EnvComm(c.command), 0) << c.recorded;
        // Each reply is taken before the next command goes out, so no round can read the answer to
        // an earlier one.
        EXPECT_EQ(receive(5), std::make_pair(1, std::string(" 000"))) << c.recorded;
        expected += std::string(c.recorded) + "\n";
    }
    EXPECT_EQ(record(), expected);
}

TEST_F(DralixserTest, ReplyTextComesBackZeroTerminated) {
    // The doubled backslash hands the simulator the characters \x00 to turn into a byte itself; a
    // real zero would end the command-line argument at "ab".
    open({"--reply-for", "V=V1.02 000", "--reply", "ab\\x00cd"});
    ASSERT_NE(EnvComm("V"), 0);
    EXPECT_EQ(receive(5), std::make_pair(1, std::string("V1.02 000")));
    // A zero byte in the data ends the text.
    ASSERT_NE(EnvComm("S"), 0);
    EXPECT_EQ(receive(5), std::make_pair(1, std::string("ab")));
}

TEST_F(DralixserTest, EmptyReplyFrameIsAnEmptyText) {
    open({"--reply", ""});
    ASSERT_NE(EnvComm("S"), 0);
    // The area began as '#', so an empty text proves that RecComm wrote a zero into its first
    // byte.
    EXPECT_EQ(receive(5), std::make_pair(1, std::string()));
}

TEST_F(DralixserTest, NoiseBeforeTheReplyIsSkipped) {
    open({"--noise", "--reply", "noisy"});
    ASSERT_NE(EnvComm("S"), 0);
    EXPECT_EQ(receive(5), std::make_pair(1, std::string("noisy")));
}

TEST_F(DralixserTest, ReplyWithBadBlockCheckIsRefusedUntilGoodOrThreeTimes) {
    struct Case {
        const char* bad_sends;
        int result;
    };
    // One or two bad copies still leave a good one within three tries; with three bad ones RecComm
    // gives up and returns 0.
    constexpr std::array cases = {Case{"1", 1}, Case{"2", 1}, Case{"3", 0}};
    for (const Case& c : cases) {
        open({"--bad-bcc", c.bad_sends, "--reply", "checked"});
        ASSERT_NE(EnvComm("S"), 0);
        auto [result, text] = receive(5);
        EXPECT_EQ(result, c.result) << c.bad_sends;
        if (result != 0) {
            EXPECT_EQ(text, "checked");
        } else {
            EXPECT_EQ(area_[0], '#') << "the area is written only on success";
        }
        // Ends this simulator before the next round puts another one behind the same link.
        sim_.reset();
    }
}

TEST_F(DralixserTest, CommandRefusedThreeTimesFails) {
    for (const char* answer : {"15", "41"}) {  // NAK, then a byte that means nothing
        open({"--ack-byte", answer});
        EXPECT_EQ(EnvComm("abc"), 0) << answer;
        sim_->stop();
        // "616263" is "abc" in hex: three lines mean the command was sent once and repeated twice
        // before EnvComm gave up.
        EXPECT_EQ(record(), "616263\n616263\n616263\n") << answer;
        // The next round records to the same path, so the file is removed to keep its three lines
        // apart from these.
        std::filesystem::remove(dir_ / "record.txt");
    }
}

TEST_F(DralixserTest, SilentPrinterFailsRecCommAfterItsTimeOut) {
    open({"--no-reply"});
    ASSERT_NE(EnvComm("S"), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(2).first, 0);
    auto waited = std::chrono::steady_clock::now() - started;
    // Allows 100 ms less than the two seconds asked for, so that small timing differences do not
    // fail the test.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 30s);  // ended by its own time-out, not a hang
}

TEST_F(DralixserTest, TimeOutOfZeroTakesOneShortLook) {
    open({"--no-reply"});
    ASSERT_NE(EnvComm("S"), 0);
    EXPECT_EQ(receive(0).first, 0);
    // A negative time-out must end in failure just as zero does.
    EXPECT_EQ(receive(-5).first, 0);
    sim_.reset();

    // A reply already waiting is taken.
    open({"--reply", "there"});
    ASSERT_NE(EnvComm("S"), 0);
    // Gives the reply time to arrive, since a time-out of zero will not wait for it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(receive(0), std::make_pair(1, std::string("there")));
}

TEST_F(DralixserTest, BrokenOffFrameFails) {
    open({"--half-frame", "--reply", "abcdef"});
    ASSERT_NE(EnvComm("S"), 0);
    // The start of a reply without its end counts as a failure, not as a shorter text.
    EXPECT_EQ(receive(5).first, 0);
}

TEST_F(DralixserTest, RepliesUpTo4095BytesFit) {
    // 4095 characters and the closing zero fill 4096 bytes. The reply to "X" is one character
    // longer and must be refused, not cut.
    const std::string largest(4095, 'r');
    open({"--reply-for", "L=" + largest, "--reply-for", "X=" + largest + "x"});
    ASSERT_NE(EnvComm("L"), 0);
    EXPECT_EQ(receive(10), std::make_pair(1, largest));
    ASSERT_NE(EnvComm("X"), 0);
    EXPECT_EQ(receive(10).first, 0);
}

TEST_F(DralixserTest, EmptyCommandFailsAndSendsNothing) {
    open();
    EXPECT_EQ(EnvComm(""), 0);
    EXPECT_EQ(EnvComm(nullptr), 0);
    EXPECT_NE(EnvComm("ok"), 0);
    sim_->stop();
    // Only "ok" (6f 6b) is recorded, so neither refused call put anything on the line. Its success
    // also shows that the refusals left the port open.
    EXPECT_EQ(record(), "6f6b\n");
}

TEST_F(DralixserTest, OpeningFailures) {
    // Starts the simulator without opening the port, so the link exists and the last bad text
    // fails for its settings ("q" as parity), not for a missing device.
    start({});
    const std::string missing = (dir_ / "COM9").string();
    const std::vector<std::string> bad_configs = {
        "",
        ":9600,n,8,1",
        missing,
        missing + ":9600,n,8,1",
        link() + ":9600,q,8,1",
    };
    for (const std::string& text : bad_configs) {
        EXPECT_EQ(IniComm(text.c_str()), 0) << text;
        EXPECT_EQ(IniComm2(text.c_str()), 0) << text;
    }
    // Stands outside the loop because a std::string cannot hold a null pointer.
    EXPECT_EQ(IniComm(nullptr), 0);
    // Without a colon the port keeps its line settings and works.
    ASSERT_NE(IniComm(link().c_str()), 0);
    EXPECT_NE(EnvComm("a"), 0);
    EXPECT_EQ(receive(5).first, 1);
    // A failed IniComm leaves no port behind from before.
    EXPECT_EQ(IniComm(missing.c_str()), 0);
    EXPECT_EQ(EnvComm("a"), 0);
    // The port opened above worked, so these two failures show that the failed IniComm closed it.
    EXPECT_EQ(RecComm(1, area_.data()), 0);
}

TEST_F(DralixserTest, ConfigurationNamesADeviceInTheCurrentFolder) {
    start({});
    // The current folder belongs to the whole process and has to be put back for later tests. The
    // checks before that are EXPECT, since a failed ASSERT would return without restoring it.
    auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    EXPECT_NE(IniComm("COM1:9600,n,8,1"), 0);
    EXPECT_NE(EnvComm("rel"), 0);
    EXPECT_EQ(receive(5), std::make_pair(1, std::string(" 000")));
    std::filesystem::current_path(saved);
}

}  // namespace
