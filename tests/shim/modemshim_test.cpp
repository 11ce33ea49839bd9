// Tests of the modem-line shim, preloaded into this test process: modem
// lines on a pty, the DTR/RTS log and the injected failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty_line.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// A pty pair and a scratch folder, with the shim's environment cleared.
class ShimTest : public ::testing::Test {
protected:
    // The shim takes its settings from the environment, and a setenv made by one test outlives it
    // in this process. Each test therefore starts with all four names removed.
    void SetUp() override {
        for (const char* name : {"MODEMSHIM_CTS_FILE", "MODEMSHIM_CTS", "MODEMSHIM_LOG", "MODEMSHIM_FAIL"}) {
            unsetenv(name);
        }
    }
    // A helper that returns a value cannot use ASSERT_*, so a refused ioctl is recorded as a
    // failure and the bits come back as 0.
    int modem_bits() {
        int bits = 0;
        EXPECT_EQ(ioctl(slave_, TIOCMGET, &bits), 0) << strerror(errno);
        return bits;
    }
    static void write_file(const fs::path& path, const std::string& text) { test_support::write_file(path, text); }
    static std::vector<std::string> read_lines(const fs::path& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Holding the slave gives the tests a descriptor to call ioctl on; slave() would otherwise be
    // -1.
    static test_support::pty_options held_slave() {
        test_support::pty_options o;
        o.raw = false;
        o.hold_slave = true;
        return o;
    }

    // The order of these members matters: slave_ is read from line_, and dir_ from scratch_. line_
    // keeps ownership of the descriptor, so a test must not close slave_.
    test_support::pty_line line_{held_slave()};
    const int slave_ = line_.slave();
    test_support::scratch_dir scratch_{"modemshim"};
    const fs::path dir_ = scratch_.path();
};

TEST_F(ShimTest, CtsFollowsTheFileWhileTheProgramRuns) {
    const fs::path cts = dir_ / "cts";
    // Only the file changes between the reads below, so the shim has to look at it again on every
    // TIOCMGET. A value cached at the first call would fail the second check.
    setenv("MODEMSHIM_CTS_FILE", cts.c_str(), 1);
    write_file(cts, "1");
    // DSR is expected to move together with CTS: both bits on for "1", both off for "0".
    EXPECT_EQ(modem_bits() & (TIOCM_CTS | TIOCM_DSR), TIOCM_CTS | TIOCM_DSR);
    write_file(cts, "0");
    EXPECT_EQ(modem_bits() & (TIOCM_CTS | TIOCM_DSR), 0);
    // A trailing newline, as a shell's echo writes it, must not change the meaning.
    write_file(cts, "1\n");
    EXPECT_NE(modem_bits() & TIOCM_CTS, 0);
}

TEST_F(ShimTest, CtsFromVariableAndDefaultOn) {
    // With neither the file nor the variable set, CTS reads as on.
    EXPECT_NE(modem_bits() & TIOCM_CTS, 0);
    setenv("MODEMSHIM_CTS", "0", 1);
    EXPECT_EQ(modem_bits() & TIOCM_CTS, 0);
    // The file, when named, wins over the variable.
    const fs::path cts = dir_ / "cts";
    write_file(cts, "1");
    setenv("MODEMSHIM_CTS_FILE", cts.c_str(), 1);
    EXPECT_NE(modem_bits() & TIOCM_CTS, 0);
}

// Walks the two outputs through clear, set and replace. TIOCMBIC and TIOCMBIS touch only the bits
// they are given, while TIOCMSET replaces both: setting DTR alone turns RTS off.
TEST_F(ShimTest, DtrAndRtsChangesAreKeptAndLogged) {
    const fs::path log = dir_ / "lines.log";
    setenv("MODEMSHIM_LOG", log.c_str(), 1);
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    int both = TIOCM_DTR | TIOCM_RTS;
    ASSERT_EQ(ioctl(slave_, TIOCMBIC, &both), 0);
    ASSERT_EQ(ioctl(slave_, TIOCMBIS, &rts), 0);
    EXPECT_EQ(modem_bits() & both, TIOCM_RTS);
    ASSERT_EQ(ioctl(slave_, TIOCMSET, &dtr), 0);
    EXPECT_EQ(modem_bits() & both, TIOCM_DTR);
    ASSERT_EQ(ioctl(slave_, TIOCMBIS, &both), 0);

    const std::string pid = " pid=" + std::to_string(getpid());
    // One entry for each of the four changes, in call order, giving the state after the change.
    // The two TIOCMGET reads made in between must leave no entry, since the whole log is compared.
    const std::vector<std::string> expected = {
        "DTR=0 RTS=0" + pid + " op=TIOCMBIC",
        "DTR=0 RTS=1" + pid + " op=TIOCMBIS",
        "DTR=1 RTS=0" + pid + " op=TIOCMSET",
        "DTR=1 RTS=1" + pid + " op=TIOCMBIS",
    };
    EXPECT_EQ(read_lines(log), expected);
}

TEST_F(ShimTest, InjectedFailuresHitTerminalsOnly) {
    // The list names ioctl requests, yet tcflush and tcsetattr must fail as well: they reach the
    // terminal as TCFLSH and TCSETS.
    setenv("MODEMSHIM_FAIL", "TIOCMBIC,TCFLSH,TCSETS", 1);
    int dtr = TIOCM_DTR;
    errno = 0;
    EXPECT_EQ(ioctl(slave_, TIOCMBIC, &dtr), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(tcflush(slave_, TCIFLUSH), -1);
    EXPECT_EQ(errno, EIO);
    termios t{};
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(tcsetattr(slave_, TCSANOW, &t), -1);
    EXPECT_EQ(errno, EIO);
    // Requests not in the list still work, and so do the other variants.
    EXPECT_EQ(ioctl(slave_, TIOCMBIS, &dtr), 0);
    // TCSADRAIN goes out as TCSETSW, a different request from the listed TCSETS, so it must
    // succeed.
    EXPECT_EQ(tcsetattr(slave_, TCSADRAIN, &t), 0);

    // A pipe keeps its own answer: no emulation and no injected failure.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int bits = 0;
    errno = 0;
    // TIOCMBIC is still on the failure list here, so ENOTTY instead of EIO shows that the kind of
    // descriptor decides first.
    EXPECT_EQ(ioctl(fds[0], TIOCMBIC, &bits), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fds[0], TIOCMGET, &bits), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fds[0]);
    close(fds[1]);
}

// The first list holds names that merely contain TIOCMGET, once at the front and once at the end,
// and must not match. The second has the exact name after a comma and must.
TEST_F(ShimTest, ListItemsMatchWholeNames) {
    setenv("MODEMSHIM_FAIL", "TIOCMGETX,XTIOCMGET", 1);
    EXPECT_NE(modem_bits() & TIOCM_CTS, 0);
    setenv("MODEMSHIM_FAIL", "TCFLSH,TIOCMGET", 1);
    int bits = 0;
    EXPECT_EQ(ioctl(slave_, TIOCMGET, &bits), -1);
    EXPECT_EQ(errno, EIO);
}

}  // namespace
