// A printer that misbehaves on the line: it disappears in the middle of an
// exchange and comes back on a new pty, or it answers with noise, refusals,
// bad block checks or half frames. The worker answers every request with
// the right code and goes on serving.
#include "tagged.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/msg.h>
#include <thread>

namespace dtest {
namespace {

// Every line of the daemon's error output begins with one of `allowed`.
std::string unexpected_lines(const std::string& err, std::initializer_list<std::string_view> allowed) {
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        bool ok = false;
        for (std::string_view a : allowed) ok = ok || line.starts_with(a);
        if (!ok) out += line + "\n";
    }
    return out;
}

struct vanish_case {
    const char* name;
    const char* where;       // --vanish-in
    int code;                // for the request during which the printer left
};

// Test names and failure messages show the case's name.
void PrintTo(const vanish_case& c, std::ostream* os) { *os << c.name; }

class VanishingPrinter : public ::testing::TestWithParam<vanish_case> {};

// The printer leaves in the middle of the second command and is back 1.5 s
// later on a new pty behind the same link: that request is answered with
// the failure, its worker ends, a new one (restarted while the link is
// missing, then once it is back) serves the next request. While the
// printer is away, a request is answered 1008 (it never reached the
// printer) and the client sends it again: each reaches the printer once.
TEST_P(VanishingPrinter, WorkerEndsAndItsReplacementServesAgain) {
    const vanish_case& c = GetParam();
    printer_rig r({"--echo", "--vanish-every", "2", "--vanish-for", "1500", "--vanish-in", c.where});
    const auto first = r.daemon->wait_workers(1);
    ASSERT_EQ(first.size(), 1u);

    // `C` waits 90 s for the reply: only the hang-up can end that wait early.
    const printer_msg requests[] = {tagged('C', 1, 1), tagged('C', 1, 2), tagged('C', 1, 3)};
    const int codes[] = {0, c.code, 0};
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(i);
        reply_queue replies;
        printer_msg request = requests[i];
        request.reply_queue = replies.id();
        ASSERT_EQ(msgsnd(msgget(r.key, 0), &request, PRINTER_MSG_TEXT_SIZE, 0), 0);
        auto reply = replies.wait(SOON);
        ASSERT_TRUE(reply.has_value()) << r.daemon->err_text();
        for (int retry = 0; i == 2 && reply && reply->result_code == DRALIX_PORT_FAILED && retry < 60; ++retry) {
            std::this_thread::sleep_for(200ms);
            ASSERT_EQ(msgsnd(msgget(r.key, 0), &request, PRINTER_MSG_TEXT_SIZE, 0), 0);
            reply = replies.wait(SOON);
            ASSERT_TRUE(reply.has_value()) << r.daemon->err_text();
        }
        EXPECT_EQ(mismatch(request, *reply, codes[i]), "");
        if (i == 1) {
            EXPECT_TRUE(eventually([&] { return r.daemon->workers() != first; })) << "the worker kept the dead line";
        }
        // No second reply to the same request.
        EXPECT_FALSE(replies.wait(200ms).has_value());
    }
    const auto last = r.daemon->wait_workers(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_NE(last, first);

    std::vector<std::string> sent;
    for (const printer_msg& q : requests) sent.push_back(recorded(q));
    EXPECT_EQ(r.sim->commands(), sent);
    EXPECT_EQ(unexpected_lines(r.daemon->fault_text(), {"ERRO: Falha abertura porta serial. [", "ERRO: comunicacoes [1:caixa1]",
                                                      "AVISO: comunicacoes restabelecidas [caixa1: ",
                                                      "ERRO: Tempo esgotado na troca com a impressora [caixa1: "}),
              "");
}

INSTANTIATE_TEST_SUITE_P(Faults, VanishingPrinter,
                         ::testing::Values(vanish_case{"AwaitingTheAck", "ack", DRALIX_NOT_DELIVERED},
                                           vanish_case{"InTheMiddleOfTheReply", "reply", DRALIX_NO_REPLY}),
                         [](const auto& c) { return std::string(c.param.name); });

struct line_fault {
    const char* name;
    std::vector<std::string> sim_args;
    int code;             // every request's result code
    std::size_t frames;   // command frames the printer receives per request
    bool times_out = false;  // each exchange waits out a time-out (logged)
};

// Test names and failure messages show the case's name.
void PrintTo(const line_fault& c, std::ostream* os) { *os << c.name; }

class FaultyPrinter : public ::testing::TestWithParam<line_fault> {};

// Three requests in a row, each answered with the fault's code by the same
// worker; the printer sees exactly the frames the link sends for it.
TEST_P(FaultyPrinter, EveryRequestGetsTheRightCodeAndTheWorkerGoesOn) {
    const line_fault& f = GetParam();
    std::vector<std::string> args = f.sim_args;
    args.push_back("--echo");
    printer_rig r(args);
    const auto workers = r.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);

    std::vector<std::string> expected_record;
    constexpr unsigned long REQUESTS = 3;
    for (unsigned long seq = 1; seq <= REQUESTS; ++seq) {
        SCOPED_TRACE(seq);
        // `g` with the digits 000: a reply time-out of 1 second.
        reply_queue replies;
        printer_msg request = tagged('g', 2, seq);
        request.reply_queue = replies.id();
        ASSERT_EQ(msgsnd(msgget(r.key, 0), &request, PRINTER_MSG_TEXT_SIZE, 0), 0);
        const auto reply = replies.wait(60s);
        ASSERT_TRUE(reply.has_value()) << r.daemon->err_text();
        EXPECT_EQ(mismatch(request, *reply, f.code), "");
        for (std::size_t i = 0; i < f.frames; ++i) expected_record.push_back(recorded(request));
    }
    EXPECT_EQ(r.daemon->workers(), workers);
    EXPECT_EQ(r.sim->commands(), expected_record);
    // Exchanges that ran out of time are logged: the first at once, the
    // others counted for the next line, a minute later.
    EXPECT_EQ(r.daemon->fault_text(),
              f.times_out ? "ERRO: Tempo esgotado na troca com a impressora [caixa1: 1 vezes]\n" : "");
}

const line_fault line_faults[] = {
    {"NoiseBeforeEachReply", {"--noise"}, 0, 1},
    {"OneBadBlockCheckThenAGoodOne", {"--bad-bcc", "1"}, 0, 1},
    {"OnlyNaks", {"--ack-byte", "15"}, DRALIX_NOT_DELIVERED, 3},
    {"JunkInPlaceOfTheAck", {"--ack-byte", "41"}, DRALIX_NOT_DELIVERED, 3},
    {"BadBlockCheckEveryTime", {"--bad-bcc", "3"}, DRALIX_NO_REPLY, 1},
    {"HalfFrames", {"--half-frame"}, DRALIX_NO_REPLY, 1, true},
    {"NoiseAndHalfFrames", {"--noise", "--half-frame"}, DRALIX_NO_REPLY, 1, true},
    {"AckButNoReply", {"--no-reply"}, DRALIX_NO_REPLY, 1, true},
    {"Silent", {"--no-ack"}, DRALIX_NOT_DELIVERED, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, FaultyPrinter, ::testing::ValuesIn(line_faults),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace dtest
