// Tests of the shared test support where a fault would weaken every test
// built on it: the log reader's idea of a well-formed line, the frame's
// check byte, and child processes that must not outlive their object.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "eventually.h"
#include "quorbit_log.h"
#include "scratch_dir.h"
#include "stx_frame.h"

namespace {

using namespace std::chrono_literals;

// One line for the parser and what should come of it: `date` and `time` are the separator
// characters it is told to expect, and the last three fields count only when `well_formed` is
// true.
struct LogCase {
    const char* line;
    char date;
    char time;
    bool well_formed;
    bool has_prefix;
    const char* prefix;
    const char* message;
};

// The dotted line stands here twice: it passes with '.' for both separators and fails with '/' and
// ':'. A line starting with " - " has a prefix that is empty, so `has_prefix` cannot be told from
// `prefix` alone.
const LogCase kLogCases[] = {
    {"01/02/2026 - 03:04:05:  hello", '/', ':', true, false, "", "hello"},
    {"COM1 - 01/02/2026 - 03:04:05:  Porta", '/', ':', true, true, "COM1", "Porta"},
    {" - 01/02/2026 - 03:04:05:  ", '/', ':', true, true, "", ""},
    {"01.02.2026 - 03.04.05.  dots", '.', '.', true, false, "", "dots"},
    {"01.02.2026 - 03.04.05.  dots", '/', ':', false, false, "", ""},
    {"LONGER - 01/02/2026 - 03:04:05:  x", '/', ':', false, false, "", ""},
    {"01/02/2026 - 03:04:05: one blank", '/', ':', false, false, "", ""},
    {"1/02/2026 - 03:04:05:  short day", '/', ':', false, false, "", ""},
};

TEST(QuorbitLog, LinesTakenApart) {
    for (const LogCase& c : kLogCases) {
        const auto lines = test_support::parse_quorbit_log(std::string(c.line) + "\r\n", c.date, c.time);
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].well_formed, c.well_formed) << c.line;
        // A malformed line must still come back as an entry with its text, but its other fields
        // are left unchecked.
        if (!c.well_formed) continue;
        EXPECT_EQ(lines[0].has_prefix, c.has_prefix) << c.line;
        EXPECT_EQ(lines[0].prefix, c.prefix) << c.line;
        EXPECT_EQ(lines[0].message, c.message) << c.line;
        // Date, dash with blanks, time and colon make 10 + 3 + 8 + 1 = 22 characters, so 23 leaves
        // room for just one of the two blanks.
        EXPECT_EQ(lines[0].stamp.size(), 23u) << c.line;
    }
}

TEST(QuorbitLog, SplitsAtCrLfOnlyAndKeepsALastLineWithoutIt) {
    const auto lines = test_support::parse_quorbit_log("01/02/2026 - 03:04:05:  a\nb\r\n01/02/2026 - 03:04:05:  c");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "a\nb");
    EXPECT_EQ(lines[1].message, "c");
}

TEST(StxFrame, CheckByteIsTheXorFromStxToEtx) {
    // 02^20 = 22, three times ^30 gives 12, and ^03 gives 11 (hex).
    EXPECT_EQ(test_support::stx_frame(" 000"), std::string("\x02 000\x03\x11", 7));
    EXPECT_EQ(test_support::stx_frame(""), std::string("\x02\x03\x01", 3));
    EXPECT_EQ(test_support::stx_frame("", 0xFF), std::string("\x02\x03\xFE", 3));
}

TEST(ChildProcess, OutputEnvironmentAndExitStatus) {
    test_support::scratch_dir dir;
    test_support::spawn_options o;
    o.argv = {"/bin/sh", "-c", "echo \"$ADDED-${REMOVED:-gone}\"; pwd; exit 3"};
    o.cwd = dir.path();
    o.env = {"ADDED=here"};
    o.unset = {"REMOVED"};
    o.stdout_pipe = true;
    // Set here so that the child would inherit it: "gone" in the output then proves that `unset`
    // took it out.
    setenv("REMOVED", "still", 1);
    test_support::child_process child(o);
    unsetenv("REMOVED");
    const auto status = child.finish(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test_support::exit_code(*status), 3);
    EXPECT_EQ(child.output(), "here-gone\n" + dir.path().string() + "\n");
}

TEST(ChildProcess, TheGroupDiesWithTheObject) {
    test_support::scratch_dir dir;
    pid_t leftover = -1;
    {
        test_support::spawn_options o;
        // The leader leaves a child behind in its group and ends.
        o.argv = {"/bin/sh", "-c", "sleep 600 & echo $!"};
        o.stdout_pipe = true;
        test_support::child_process child(o);
        // Waiting for the newline ensures the whole pid has arrived before it is parsed.
        ASSERT_TRUE(child.wait_for_output("\n", 60s));
        leftover = std::stoi(child.output());
        // With the leader gone, only a kill aimed at the group can still reach the sleep.
        ASSERT_TRUE(child.wait_exit(60s).has_value());
        EXPECT_EQ(kill(leftover, 0), 0) << "the leftover still runs while the object lives";
    }
    // Killed: gone, or a zombie where nobody reaps orphans.
    const auto dead = [&] {
        // The leftover is a grandchild, so waitpid cannot ask after it. In "42 (sleep) Z 1" the
        // state stands two characters past the last ')'; searching from the end copes with a name
        // that itself holds a ')'.
        const std::string stat = test_support::read_file("/proc/" + std::to_string(leftover) + "/stat");
        const std::size_t end = stat.rfind(')');
        return stat.empty() || (end != std::string::npos && stat.substr(end + 2, 1) == "Z");
    };
    EXPECT_TRUE(test_support::eventually(dead, 60s));
}

TEST(ChildProcess, FinishKillsARunThatOutlastsItsBound) {
    test_support::spawn_options o;
    // exec puts sleep in the shell's place, so the process under test is the long run itself.
    o.argv = {"/bin/sh", "-c", "exec sleep 600"};
    test_support::child_process child(o);
    EXPECT_FALSE(child.finish(200ms).has_value());
    EXPECT_FALSE(child.alive());
}

TEST(ChildProcess, AProgramThatCannotRunExitsWith127) {
    test_support::spawn_options o;
    // The failed start shows as an exit status, not as an exception from the constructor.
    o.argv = {"/nonexistent/program"};
    test_support::child_process child(o);
    const auto status = child.wait_exit(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(test_support::exit_code(*status), 127);
}

}  // namespace
