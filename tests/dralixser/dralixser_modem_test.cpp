// Tests of IniComm2's modem lines, run with the modem-line shim preloaded:
// DTR and RTS raised to select the check printer, and the failure when
// they cannot be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dralixser.h"
#include "child_process.h"
#include "scratch_dir.h"

namespace {

using SimProcess = test_support::child_process;

class DralixserModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("MODEMSHIM_FAIL");
        setenv("MODEMSHIM_LOG", log_path().c_str(), 1);
        sim_ = test_support::start_printer_sim(std::vector<std::string>{"--link", link(), "--mode", "check"});
    }
    void TearDown() override {
        unsetenv("MODEMSHIM_FAIL");
        unsetenv("MODEMSHIM_LOG");
    }
    std::string link() const { return (dir_ / "COM1").string(); }
    std::string log_path() const { return (dir_ / "lines.log").string(); }
    std::vector<std::string> log_lines() const {
        std::ifstream in(log_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // DTR and RTS as this process left them (the shim keeps them per process).
    int lines_up() const {
        int fd = open(link().c_str(), O_RDWR | O_NOCTTY);
        int bits = 0;
        ioctl(fd, TIOCMGET, &bits);
        close(fd);
        return bits & (TIOCM_DTR | TIOCM_RTS);
    }
    void lower_lines() const {
        int fd = open(link().c_str(), O_RDWR | O_NOCTTY);
        int both = TIOCM_DTR | TIOCM_RTS;
        ASSERT_EQ(ioctl(fd, TIOCMBIC, &both), 0) << "is the modem-line shim preloaded?";
        close(fd);
    }

    test_support::scratch_dir dir_;
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(DralixserModemTest, IniComm2RaisesDtrAndRts) {
    lower_lines();
    ASSERT_NE(IniComm2((link() + ":9600,n,8,1").c_str()), 0);
    EXPECT_EQ(lines_up(), TIOCM_DTR | TIOCM_RTS);
    const std::vector<std::string> lines = log_lines();
    ASSERT_FALSE(lines.empty());
    const std::string pid = " pid=" + std::to_string(getpid());
    EXPECT_EQ(lines.back(), "DTR=1 RTS=1" + pid + " op=TIOCMBIS");
    // The port works after the selection.
    EXPECT_NE(EnvComm("S"), 0);
    char area[DRALIXSER_AREA_SIZE];
    EXPECT_NE(RecComm(5, area), 0);
}

TEST_F(DralixserModemTest, IniComm2FailsWhenTheLinesCannotBeRaised) {
    setenv("MODEMSHIM_FAIL", "TIOCMBIS", 1);
    EXPECT_EQ(IniComm2((link() + ":9600,n,8,1").c_str()), 0);
    EXPECT_EQ(EnvComm("S"), 0) << "no port may stay open";
    // IniComm does not touch the lines, so it still opens.
    EXPECT_NE(IniComm((link() + ":9600,n,8,1").c_str()), 0);
    EXPECT_NE(EnvComm("S"), 0);
}

}  // namespace
