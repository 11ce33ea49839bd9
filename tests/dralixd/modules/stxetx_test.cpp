// Tests of the STX/ETX link over a pty, with the test playing the check
// printer on the master side.
#include "stxetx.h"
#include "pty_printer.h"
#include "stderr_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ostream>
#include <thread>

namespace {

constexpr unsigned char ACK = 0x06;
constexpr unsigned char NAK = 0x15;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes 0x04 upwards, so that a data block holds no control byte.
Bytes pattern(int n) {
    Bytes b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0x04 + i % 200);
    return b;
}

// True when nobody holds the lock of the file at `path`.
bool port_free(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

class Link : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(inic_stxetx(printer.path(), B9600, 0), 1); }
    void TearDown() override { stop_stxetx(); }

    PtyPrinter printer;
};

// ---- sending ----

TEST_F(Link, SendsFrameWithBlockCheckByteOnRawLine) {
    Bytes seen;
    std::thread sim([&] {
        seen = printer.read(6);
        printer.send(Bytes{ACK});
    });
    const Bytes data = bytes_of("abc");
    const int ok = trans_stxetx(data.data(), 3, 10);
    sim.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(seen, (Bytes{0x02, 0x61, 0x62, 0x63, 0x03, 0x61}));

    termios t{};
    ASSERT_EQ(tcgetattr(printer.slave(), &t), 0);
    EXPECT_EQ(t.c_iflag & 0xFFFF, static_cast<tcflag_t>(IGNBRK));
    EXPECT_EQ(t.c_oflag & 0xFFFF, 0u);
    EXPECT_EQ(t.c_cflag & 0xFFFF, static_cast<tcflag_t>(B9600 | CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(t.c_lflag & 0xFFFF, 0u);
    EXPECT_EQ(t.c_cc[VTIME], 2);
    EXPECT_EQ(t.c_cc[VMIN], 0);
}

class LinkLength : public Link, public ::testing::WithParamInterface<int> {};

TEST_P(LinkLength, SendsOnlyLengthsOneTo1200) {
    const int length = GetParam();
    const bool valid = length >= 1 && length <= 1200;
    const Bytes data = pattern(1201);
    const Bytes expected = valid ? frame_of(std::span(data).first(static_cast<std::size_t>(length))) : Bytes{};
    Bytes seen;
    std::thread sim([&] {
        seen = valid ? printer.read(expected.size()) : printer.drain();
        if (valid) printer.send(Bytes{ACK});
    });
    const int ok = trans_stxetx(data.data(), length, 10);
    sim.join();
    EXPECT_EQ(ok, valid ? 1 : 0);
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Bounds, LinkLength, ::testing::Values(0, 1, 1200, 1201, -1));

struct AnswerCase {
    const char* label;
    Bytes answers;  // the printer's answer to each frame, in turn
    int result;
};

std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.label; }

class LinkAnswers : public Link, public ::testing::WithParamInterface<AnswerCase> {};

// Each refusal is followed by a stray ACK, and one waits before the call:
// only a flush before every attempt keeps them from being taken for the
// acknowledgement.
TEST_P(LinkAnswers, ResendsUntilAckThreeTimesAtMost) {
    const AnswerCase& c = GetParam();
    const Bytes data = bytes_of("!0001");
    const Bytes frame = frame_of(data);
    printer.send(Bytes{ACK});
    ASSERT_TRUE(printer.delivered());

    std::vector<Bytes> frames;
    std::thread sim([&] {
        for (unsigned char answer : c.answers) {
            frames.push_back(printer.read(frame.size()));
            if (answer == ACK) {
                printer.send(Bytes{ACK});
            } else {
                printer.send(Bytes{answer, ACK});
            }
        }
        frames.push_back(printer.drain());
    });
    const int ok = trans_stxetx(data.data(), static_cast<int>(data.size()), 10);
    sim.join();
    EXPECT_EQ(ok, c.result);
    ASSERT_EQ(frames.size(), c.answers.size() + 1);
    for (std::size_t i = 0; i < c.answers.size(); ++i) EXPECT_EQ(frames[i], frame) << "attempt " << i + 1;
    EXPECT_TRUE(frames.back().empty()) << "sent after the last answer";
}

INSTANTIATE_TEST_SUITE_P(Printer, LinkAnswers,
                         ::testing::Values(AnswerCase{"ack_first", {ACK}, 1},
                                           AnswerCase{"nak_three_times", {NAK, NAK, NAK}, 0},
                                           AnswerCase{"other_byte_refuses", {'?', ACK}, 1},
                                           AnswerCase{"nak_then_other_then_ack", {NAK, 0x00, ACK}, 1},
                                           AnswerCase{"other_bytes_three_times", {'x', 0x03, 0x15}, 0}),
                         [](const ::testing::TestParamInfo<AnswerCase>& name_of) { return std::string(name_of.param.label); });

// What the printer sends while the link waits for the acknowledgement of
// its frame. A frame it starts (STX) is the late answer to an earlier
// exchange: read to its end and dropped, it is no refusal, so the command
// never goes twice on its account, and the wait keeps its deadline. NAK
// and any other byte are refusals: the frame goes again.
struct AckWaitCase {
    const char* label;
    Bytes first;  // the printer's bytes after the first frame
    int frames;   // frames it receives in all (a second one is acknowledged)
    int result;
    Bytes before = {};  // sent before the call: the first part of a late answer
};

std::ostream& operator<<(std::ostream& os, const AckWaitCase& c) { return os << c.label; }

std::vector<AckWaitCase> ack_wait_cases() {
    auto then = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes late = frame_of(bytes_of(" 000"));
    // ACK and NAK inside a frame are its data, not answers.
    const Bytes late_controls = frame_of(Bytes{0x06, 0x15, 0x02, 0x06});
    return {
        {"late_frame_then_ack", then(late, {ACK}), 1, 1},
        {"late_frame_holding_ack_and_nak", then(late_controls, {ACK}), 1, 1},
        {"two_late_frames_then_ack", then(then(late, late), {ACK}), 1, 1},
        {"late_frame_bad_check_byte", then(frame_of(bytes_of(" 000"), 0x40), {ACK}), 1, 1},
        {"late_frame_then_nak", then(late, {NAK}), 2, 1},
        {"late_frame_then_silence", late, 1, 0},
        {"stray_byte", {'?'}, 2, 1},
        {"nak", {NAK}, 2, 1},
        // A late answer already half there when the attempt starts: the
        // start's discard must not leave its tail to be taken for a refusal.
        {"late_frame_cut_by_the_start", then(Bytes(late.begin() + 3, late.end()), {ACK}), 1, 1,
         Bytes(late.begin(), late.begin() + 3)},
        {"late_frame_cut_before_its_check_byte", Bytes{late.back(), ACK}, 1, 1, Bytes(late.begin(), late.end() - 1)},
    };
}

class LinkAckWait : public Link, public ::testing::WithParamInterface<AckWaitCase> {};

TEST_P(LinkAckWait, OnlyACommandFrameIsSentAgain) {
    const AckWaitCase& c = GetParam();
    const Bytes data = bytes_of("!0001");
    const Bytes frame = frame_of(data);
    if (!c.before.empty()) {
        printer.send(c.before);
        ASSERT_TRUE(printer.delivered());
    }
    std::vector<Bytes> frames;
    std::thread sim([&] {
        frames.push_back(printer.read(frame.size()));
        printer.send(c.first);
        if (c.frames == 2) {
            frames.push_back(printer.read(frame.size()));
            printer.send(Bytes{ACK});
        }
        frames.push_back(printer.drain(2500));
    });
    const int ok = trans_stxetx(data.data(), static_cast<int>(data.size()), 1);
    sim.join();
    EXPECT_EQ(ok, c.result);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames) + 1);
    for (int i = 0; i < c.frames; ++i) EXPECT_EQ(frames[static_cast<std::size_t>(i)], frame) << "frame " << i + 1;
    EXPECT_TRUE(frames.back().empty()) << "sent again";
}

INSTANTIATE_TEST_SUITE_P(Printer, LinkAckWait, ::testing::ValuesIn(ack_wait_cases()),
                         [](const ::testing::TestParamInfo<AckWaitCase>& name_of) { return std::string(name_of.param.label); });

// A printer that sends without end, from before the call: late frames one
// after another, one frame that never ends, or bytes outside any frame.
// Its bytes are never the command's acknowledgement, and the call ends
// within its deadline however they come.
struct FloodCase {
    const char* label;
    Bytes unit;  // sent again and again
};

std::ostream& operator<<(std::ostream& os, const FloodCase& c) { return os << c.label; }

class LinkFlood : public Link, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(LinkFlood, EndsWithinItsDeadline) {
    const Bytes data = bytes_of("!0001");
    std::atomic<bool> stop{false};
    std::atomic<bool> flood_done{false};
    // The flood ends by itself after 30 s, so that a link that never gives
    // up fails this test instead of hanging it.
    std::thread flood([&] {
        const auto flood_start = Clock::now();
        while (!stop && seconds_since(flood_start) < 30.0) printer.send(GetParam().unit);
        flood_done = true;
    });
    ASSERT_TRUE(printer.delivered());
    const auto start = Clock::now();
    const int ok = trans_stxetx(data.data(), static_cast<int>(data.size()), 1);
    const double elapsed = seconds_since(start);
    stop = true;
    // The flood's last write may wait for room on the line: read it away.
    while (!flood_done) {
        pollfd p{printer.slave(), POLLIN, 0};
        unsigned char junk[4096];
        if (poll(&p, 1, 50) > 0) (void)!::read(printer.slave(), junk, sizeof junk);
    }
    flood.join();
    EXPECT_EQ(ok, 0);
    // The deadline is 1 s, in whole seconds: at most 2 s, with room for a loaded machine.
    EXPECT_LT(elapsed, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Printer, LinkFlood,
                         ::testing::Values(FloodCase{"late_frames", frame_of(bytes_of(" 000"))},
                                           FloodCase{"endless_frame", Bytes{0x02, 'x', 'x', 'x', 'x', 'x', 'x', 'x'}},
                                           FloodCase{"bytes_outside_frames", bytes_of("xxxxxxxx")}),
                         [](const ::testing::TestParamInfo<FloodCase>& name_of) { return std::string(name_of.param.label); });

// The quiet wait drops a frame in progress: a pause inside the frame longer
// than the quiet time does not end the wait, its end (ETX and check byte)
// does, and silence after it.
TEST_F(Link, QuietWaitReadsAFrameInProgressToItsEnd) {
    const Bytes frame = frame_of(bytes_of(" 000 late answer"));
    const std::size_t cut = 6;
    std::atomic<bool> tail_sent{false};
    std::thread sim([&] {
        printer.send(Bytes(frame.begin(), frame.begin() + cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        tail_sent = true;
        printer.send(Bytes(frame.begin() + cut, frame.end()));
    });
    ASSERT_TRUE(printer.delivered());
    stxetx_drain(200, 10000);
    const bool ended_after_tail = tail_sent;
    sim.join();
    EXPECT_TRUE(ended_after_tail) << "the wait ended inside the frame";
    // Nothing of the frame is left to be read.
    const Bytes next = bytes_of("next");
    printer.send(frame_of(next));
    unsigned char got[32];
    int length = sizeof got;
    ASSERT_EQ(rec_stxetx(got, &length, 2), 1);
    EXPECT_EQ(Bytes(got, got + length), next);
    EXPECT_EQ(printer.read(1), Bytes{ACK});
}

// ---- receiving ----

struct ReceiveCase {
    const char* label;
    std::vector<Bytes> frames;  // sent one by one, each after the link answered the one before
    int capacity;
    int result;
    Bytes data;     // received data on success
    Bytes answers;  // the link's answers, in order
};

std::vector<ReceiveCase> receive_cases() {
    const Bytes abc = bytes_of("abc");
    const Bytes b31 = pattern(31);
    const Bytes b32 = pattern(32);
    const Bytes inner = bytes_of("a\x02" "b");
    Bytes noisy = bytes_of("\x06\x15zz\x03");
    const Bytes inner_frame = frame_of(inner);
    noisy.insert(noisy.end(), inner_frame.begin(), inner_frame.end());
    return {
        {"good_frame", {frame_of(abc)}, 32, 1, abc, {ACK}},
        {"capacity_32_takes_31", {frame_of(b31)}, 32, 1, b31, {ACK}},
        {"capacity_32_refuses_32_without_nak", {frame_of(b32)}, 32, 0, {}, {}},
        {"empty_frame", {Bytes{0x02, 0x03, 0x01}}, 32, 1, {}, {ACK}},
        {"noise_before_stx_and_stx_as_data", {noisy}, 32, 1, inner, {ACK}},
        {"bad_check_byte_then_good", {frame_of(abc, 0x40), frame_of(abc)}, 256, 1, abc, {NAK, ACK}},
        {"bad_check_byte_three_times", {frame_of(abc, 1), frame_of(abc, 2), frame_of(abc, 0x80)}, 256, 0, {}, {NAK, NAK, NAK}},
    };
}

std::ostream& operator<<(std::ostream& os, const ReceiveCase& c) { return os << c.label; }

class LinkReceive : public Link, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(LinkReceive, AcceptsOnlyGoodFramesWithinCapacity) {
    const ReceiveCase& c = GetParam();
    Bytes answers;
    std::thread sim([&] {
        for (const Bytes& f : c.frames) {
            printer.send(f);
            const Bytes a = printer.read(1, 1500);
            answers.insert(answers.end(), a.begin(), a.end());
            if (a.empty()) break;
        }
        const Bytes rest = printer.drain();
        answers.insert(answers.end(), rest.begin(), rest.end());
    });
    Bytes dest(1200, ' ');
    int length = c.capacity;
    const int ok = rec_stxetx(dest.data(), &length, 5);
    sim.join();
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(answers, c.answers);
    if (c.result == 1) {
        ASSERT_EQ(length, static_cast<int>(c.data.size()));
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), dest.begin()));
        EXPECT_TRUE(std::all_of(dest.begin() + length, dest.end(), [](unsigned char b) { return b == ' '; }));
    } else {
        EXPECT_EQ(length, c.capacity);
        EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](unsigned char b) { return b == ' '; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Printer, LinkReceive, ::testing::ValuesIn(receive_cases()),
                         [](const ::testing::TestParamInfo<ReceiveCase>& name_of) { return std::string(name_of.param.label); });

TEST_F(Link, CapacityOutsideOneTo1200ReadsNothing) {
    printer.send(frame_of(bytes_of("xyz")));
    ASSERT_TRUE(printer.delivered());
    Bytes dest(1200, ' ');
    for (int capacity : {0, 1201, -5}) {
        int length = capacity;
        EXPECT_EQ(rec_stxetx(dest.data(), &length, 1), 0) << capacity;
        EXPECT_EQ(length, capacity);
    }
    // The frame is still there for a valid capacity.
    int length = 1200;
    std::thread sim([&] { EXPECT_EQ(printer.read(1), Bytes{ACK}); });
    EXPECT_EQ(rec_stxetx(dest.data(), &length, 1), 1);
    sim.join();
    EXPECT_EQ(length, 3);
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 3), bytes_of("xyz"));
}

TEST_F(Link, SilentPrinterFailsAfterMoreThanTheTimeout) {
    Bytes dest(32, ' ');
    int length = 32;
    const auto start = Clock::now();
    EXPECT_EQ(rec_stxetx(dest.data(), &length, 1), 0);
    const double elapsed = seconds_since(start);
    EXPECT_GT(elapsed, 1.0);
    EXPECT_LT(elapsed, 3.5);  // about 2.2 at most, with room for a loaded machine
    EXPECT_EQ(length, 32);
    EXPECT_EQ(stxetx_port_lost(), 0);
    EXPECT_TRUE(printer.drain(100).empty());
}

// ---- losing the port ----

// Without a deadline, only the hang-up can end these waits; the alarm turns
// a wait that never ends into a failed test instead of a stuck one.
class LinkHangUp : public Link {
protected:
    void SetUp() override {
        Link::SetUp();
        alarm(60);
    }
    void TearDown() override {
        alarm(0);
        Link::TearDown();
    }
};

// The line hangs up before the receive starts (its reads then return
// nothing at once), or while a read waits (that read fails).
class LinkHangUpReceive : public LinkHangUp, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkHangUpReceive, WithoutDeadlineEndsAndReportsThePortLost) {
    const bool during_wait = GetParam();
    if (!during_wait) printer.hang_up();
    std::thread sim([&] {
        if (!during_wait) return;
        printer.send(bytes_of("\x02" "ab"));  // a frame cut off by the hang-up
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        printer.hang_up();
    });
    Bytes dest(32, ' ');
    int length = 32;
    const auto start = Clock::now();
    EXPECT_EQ(rec_stxetx(dest.data(), &length, 0), 0);
    sim.join();
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(stxetx_port_lost(), 1);
    EXPECT_EQ(length, 32);

    // Every later exchange fails at once; a new opening clears the mark.
    const Bytes data = bytes_of("!");
    EXPECT_EQ(trans_stxetx(data.data(), 1, 0), 0);
    EXPECT_EQ(stxetx_port_lost(), 1);
    stop_stxetx();
    PtyPrinter replugged;
    ASSERT_EQ(inic_stxetx(replugged.path(), B9600, 0), 1);
    EXPECT_EQ(stxetx_port_lost(), 0);
}

INSTANTIATE_TEST_SUITE_P(When, LinkHangUpReceive, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& name_of) {
                             return std::string(name_of.param ? "during_wait" : "before_call");
                         });

TEST_F(LinkHangUp, SendWaitingForAckEndsAndReportsThePortLost) {
    const Bytes data = bytes_of("!0001");
    std::thread sim([&] {
        printer.read(data.size() + 3);
        printer.hang_up();
    });
    EXPECT_EQ(trans_stxetx(data.data(), static_cast<int>(data.size()), 0), 0);
    sim.join();
    EXPECT_EQ(stxetx_port_lost(), 1);
}

// ---- setting the port up ----

// The port's lock is held from the set-up to the release, and again from a
// take to the next release: only for an exchange, never while idle.
TEST(LinkSetup, HoldsThePortOnlyForAnExchange) {
    PtyPrinter printer;
    ASSERT_EQ(inic_stxetx(printer.path(), B4800, 0), 1);
    EXPECT_FALSE(port_free(printer.path()));
    stxetx_release();
    EXPECT_TRUE(port_free(printer.path()));
    // Another program may open the idle port beside this one.
    const int other = open(printer.path(), O_RDWR | O_NOCTTY);
    EXPECT_GE(other, 0);
    if (other >= 0) close(other);

    ASSERT_EQ(stxetx_take(B9600, 0), 1);
    EXPECT_FALSE(port_free(printer.path()));
    termios t{};
    ASSERT_EQ(tcgetattr(printer.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));  // the take's own speed
    stxetx_release();
    EXPECT_TRUE(port_free(printer.path()));

    ASSERT_EQ(stxetx_take(B1200, 0), 1);
    stop_stxetx();
    EXPECT_TRUE(port_free(printer.path()));
    stop_stxetx();  // a second close does nothing more
    EXPECT_EQ(stxetx_take(B9600, 0), 0);  // no port open
    ASSERT_EQ(inic_stxetx(printer.path(), B4800, 0), 1);
    stop_stxetx();
}

TEST(LinkSetup, OpenFailure) {
    StderrCapture err;
    EXPECT_EQ(inic_stxetx("/nonexistent/ttyS9", B9600, 0), 0);
    EXPECT_EQ(err.text(), std::string("ERRO: Falha abertura porta serial. [/nonexistent/ttyS9: ") +
                              std::strerror(ENOENT) + "]\n");
    stop_stxetx();
}

// True once /proc/locks shows a process waiting for a lock (a "->" line).
bool someone_waits_for_a_lock() {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos) return true;
    }
    return false;
}

// A port whose lock another program holds is set up only once that program
// lets go; the set-up then holds the lock itself.
TEST(LinkSetup, PortTakenByAnotherWaitsForItsTurn) {
    PtyPrinter printer;
    const int holder = open(printer.path(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    StderrCapture err;
    std::atomic<int> result{-1};
    std::thread opener([&] { result = inic_stxetx(printer.path(), B9600, 0); });
    bool waited = false;
    for (int i = 0; i < 2000 && !waited; ++i) {
        waited = someone_waits_for_a_lock();
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waited);
    EXPECT_EQ(result.load(), -1);
    ASSERT_EQ(flock(holder, LOCK_UN), 0);
    opener.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), -1);  // the link holds it now
    stop_stxetx();
    EXPECT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    close(holder);
    EXPECT_EQ(err.text(), "");
}

TEST(LinkSetup, SettingsFailureLeavesNoPortOpen) {
    char path[] = "/tmp/dralixd_notatty_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    StderrCapture err;
    EXPECT_EQ(inic_stxetx(path, B2400, 0), 0);
    EXPECT_EQ(err.text(), std::string("ERRO: Falha ao configurar porta serial [") + path +
                              "]. [ioctl(TCSETAF:2400): " + std::strerror(ENOTTY) + "]\n");
    EXPECT_TRUE(port_free(path));
    unlink(path);
}

// Run as its own test with the modem-line shim preloaded and told to fail
// TIOCMBIC; skipped without it.
TEST(LinkSetupShim, DtrFailureLeavesNoPortOpen) {
    const char* fail = std::getenv("MODEMSHIM_FAIL");
    if (fail == nullptr || std::string(fail) != "TIOCMBIC") GTEST_SKIP() << "needs the modem-line shim";
    PtyPrinter printer;
    StderrCapture err;
    EXPECT_EQ(inic_stxetx(printer.path(), B9600, 4), 0);
    EXPECT_EQ(err.text(), std::string("ERRO: Falha desativando DTR da porta serial [") + printer.path() +
                              "]. [ioctl(TIOCMBIC:TIOCM_DTR): " + std::strerror(EIO) + "]\n");
    EXPECT_TRUE(port_free(printer.path()));

    // Once the request works, the same port opens with DTR cleared.
    char log_path[] = "/tmp/dralixd_modem_log_XXXXXX";
    const int log_fd = mkstemp(log_path);
    ASSERT_GE(log_fd, 0);
    setenv("MODEMSHIM_LOG", log_path, 1);
    unsetenv("MODEMSHIM_FAIL");
    EXPECT_EQ(inic_stxetx(printer.path(), B9600, 4), 1);
    stop_stxetx();
    unsetenv("MODEMSHIM_LOG");
    std::string log(4096, '\0');
    log.resize(static_cast<std::size_t>(std::max<ssize_t>(0, pread(log_fd, log.data(), log.size(), 0))));
    close(log_fd);
    unlink(log_path);
    EXPECT_EQ(log.rfind("DTR=0 RTS=1 ", 0), 0u) << log;
}

}  // namespace
