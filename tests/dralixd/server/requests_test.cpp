// Requests through the installed dralixd to a simulated check printer: the
// bytes each letter sends, what comes back in the record, and the result
// codes of a misbehaving printer.
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <sys/msg.h>

namespace dtest {
namespace {

using rig = printer_rig;

// One rig serves the whole table, so the printer's command list grows from letter to letter. Each
// pass therefore notes the count beforehand and expects exactly one more frame, which also catches
// a silent resend.
TEST(Requests, EachLetterSendsItsBytesAndFillsTheReply) {
    rig r({});
    for (const letter_case& c : letter_cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)));
        const letter_exchange x = expected_exchange(c);
        const std::size_t before = r.sim->commands().size();

        const printer_msg reply = r.ask(x.request);

        const auto commands = r.sim->commands();
        ASSERT_EQ(commands.size(), before + 1);
        EXPECT_EQ(commands.back(), x.printer_gets);
        EXPECT_EQ(reply.mtype, 1);
        EXPECT_EQ(reply.result_code, 0);
        EXPECT_EQ(reply.payload_len, x.reply.payload_len);
        // The whole payload is compared, not just payload_len bytes, so a stray write behind the
        // reply data fails too.
        EXPECT_EQ(to_hex(reply.payload, sizeof reply.payload), to_hex(x.reply.payload, sizeof x.reply.payload));
    }
}

TEST(Requests, RTerminatesItsDataAndWaitsByItsDigits) {
    rig r({});
    printer_msg request = patterned('R', 10);
    // The three digits sit right behind the letter, in payload bytes 1 to 3.
    std::memcpy(request.payload + 1, "030", 3);
    printer_msg sent = request;
    sent.payload[10] = 0;

    const printer_msg reply = r.ask(request);

    ASSERT_EQ(r.sim->commands().size(), 1u);
    EXPECT_EQ(r.sim->commands()[0], to_hex(sent.payload, 10));
    EXPECT_EQ(reply.result_code, 0);
    EXPECT_EQ(reply.payload_len, 4);
    EXPECT_EQ(std::memcmp(reply.payload, " 000", 4), 0);
    // The 4-byte reply covers bytes 0 to 3 only, so this zero is the terminator set behind the 10
    // data bytes of the request. Byte 11 still holding the request's value shows that nothing past
    // the terminator was touched.
    EXPECT_EQ(reply.payload[10], 0);
    EXPECT_EQ(reply.payload[11], request.payload[11]);
}

TEST(Requests, LengthsOutsideTheFrameLimitsSendNothing) {
    rig r({});
    // Both lengths fail before a frame goes out: the result is 1001, payload_len comes back
    // unchanged and the printer's command list stays empty.
    for (int len : {0, 1201}) {
        printer_msg request = patterned('X', len);
        const printer_msg reply = r.ask(request);
        EXPECT_EQ(reply.result_code, 1001) << len;
        EXPECT_EQ(reply.payload_len, len);
    }
    EXPECT_TRUE(r.sim->commands().empty());
}

TEST(Requests, LettersOutsideTheTableComeBackAsSent) {
    rig r({});
    constexpr unsigned char outside[] = {'A', '*', '0', 'r', ' ', 'u', 0x80, 0xFF};
    for (unsigned char letter : outside) {
        printer_msg request = patterned(letter, 77);
        request.mtype = 9;
        // An odd value that must survive: a worker that set any result for an unknown letter would
        // overwrite it.
        request.result_code = 4242;
        const printer_msg reply = r.ask(request);
        printer_msg expected = request;
        expected.mtype = 1;
        // Taken from the reply itself, so the comparison leaves this field out; mtype is the one
        // field expected to change, from 9 to 1.
        expected.reply_queue = reply.reply_queue;
        EXPECT_EQ(std::memcmp(&reply, &expected, sizeof reply), 0) << int(letter);
    }
    EXPECT_TRUE(r.sim->commands().empty());
}

// A message shorter than the record is no request: it is not served from
// what the previous request left in the worker's record, and gets nothing.
TEST(Requests, AShortRequestIsNotServed) {
    rig r({});
    reply_queue first_client;
    // A complete, valid request that names first_client as its reply queue. If a short message
    // were served from these leftovers, its answer would land in that queue.
    printer_msg first = patterned('!', 55);
    first.reply_queue = first_client.id();
    // With flag 0 msgget only opens a queue that exists, so the rig must be up before this call.
    const int request_queue = msgget(r.key, 0);
    ASSERT_EQ(msgsnd(request_queue, &first, PRINTER_MSG_TEXT_SIZE, 0), 0);
    // Takes the first answer off the queue, so that anything found there later can only come from
    // a short message.
    ASSERT_TRUE(first_client.wait(SOON).has_value());

    printer_msg second{};
    second.mtype = 1;
    second.reply_queue = first_client.id();
    second.payload[0] = '!';
    for (std::size_t text_len : {std::size_t{0}, std::size_t{4}, std::size_t{4 + 2}}) {
        ASSERT_EQ(msgsnd(request_queue, &second, text_len, 0), 0) << text_len;
    }
    // Served after the short ones: by then they have been dealt with.
    EXPECT_EQ(r.ask(patterned('!')).result_code, 0);
    // A brief wait is enough, because the full request sent after the short ones has already been
    // answered.
    EXPECT_FALSE(first_client.wait(100ms).has_value());
    // The two commands are the first request and the last one.
    EXPECT_EQ(r.sim->commands().size(), 2u);
}

struct currency_case {
    std::string_view text;
    // Payload bytes expected at the printer, the letter M included: "USDX" gives 1 + 4 = 5, and
    // the blanks behind it are not sent.
    int sent;
};

// The inner blank of "R$ REAIS1" is kept, giving 1 + 9 = 10. The 25 letters without a blank are
// cut to 20, giving 21, yet the spaced row sends 21 characters of text, giving 22, so a flat cut
// at 20 bytes would fail it.
constexpr currency_case currency_cases[] = {
    {"USDX  ", 5},
    {"R$ REAIS1  ", 10},
    {"ABCDEFGHIJKLMNOPQRSTUVWXY", 21},
    {"A B C D E F G H I J K ", 22},
};

TEST(Requests, MSendsTheCurrencyText) {
    rig r({});
    for (const currency_case& c : currency_cases) {
        printer_msg request{};
        request.mtype = 1;
        // Blanks fill the rest of the payload and payload_len stays 0, so the length sent has to
        // come from the text.
        std::memset(request.payload, ' ', sizeof request.payload);
        request.payload[0] = 'M';
        std::memcpy(request.payload + 1, c.text.data(), c.text.size());
        const printer_msg reply = r.ask(request);
        EXPECT_EQ(reply.result_code, 0) << c.text;
        EXPECT_EQ(r.sim->commands().back(), to_hex(request.payload, static_cast<std::size_t>(c.sent))) << c.text;
    }
}

// Command B: '0' and '1' take the status from reply bytes 2..4; any other
// sub-command takes a 5-byte reply as status and a longer one as data.
TEST(Requests, BChoosesItsHandlerBySubCommand) {
    // The reply "xx005" has 005 in bytes 2 to 4 and is exactly 5 bytes long, so all three
    // sub-commands end with result 5, each by its own rule.
    rig five({"--reply-for", "B=xx005"});
    // The second number is the count of bytes sent. It follows the sub-command and not the
    // request's payload_len of 9.
    for (auto [sub, sent] : {std::pair{'0', 5}, std::pair{'1', 35}, std::pair{'7', 5}}) {
        printer_msg request = patterned('B', 9);
        request.payload[1] = static_cast<unsigned char>(sub);
        const printer_msg reply = five.ask(request);
        EXPECT_EQ(five.sim->commands().back(), to_hex(request.payload, static_cast<std::size_t>(sent))) << sub;
        EXPECT_EQ(reply.result_code, 5) << sub;
        EXPECT_EQ(reply.payload_len, 9) << sub;
        EXPECT_EQ(to_hex(reply.payload, sizeof reply.payload), to_hex(request.payload, sizeof request.payload));
    }

    // One byte longer than before, so sub-command 7 now treats the reply as data: result 0, the
    // six bytes copied in and payload_len set to 6.
    rig six({"--reply-for", "B=abcdef"});
    printer_msg request = patterned('B', 9);
    request.payload[1] = '7';
    const printer_msg reply = six.ask(request);
    EXPECT_EQ(reply.result_code, 0);
    EXPECT_EQ(reply.payload_len, 6);
    EXPECT_EQ(std::memcmp(reply.payload, "abcdef", 6), 0);
    // The byte just behind the copied data keeps the request's value.
    EXPECT_EQ(reply.payload[6], request.payload[6]);
}

TEST(Requests, PrinterStatusIsMappedToResultCodes) {
    // '!' gets a 1-byte reply, '#' the unknown status 003, '$' the status 171.
    rig r({"--reply-for", "!=x", "--reply-for", "#= 003", "--reply-for", "$= 171"});
    // A single byte is too short to hold a status and counts as success. Of the other two, 003 is
    // turned into 1002 while 171 is passed through as it is.
    EXPECT_EQ(r.ask(patterned('!')).result_code, 0);
    EXPECT_EQ(r.ask(patterned('#')).result_code, 1002);
    EXPECT_EQ(r.ask(patterned('$')).result_code, 171);
}

struct fault_case {
    const char* name;
    std::vector<std::string> sim_args;
    int result;
    std::size_t frames_received;  // good frames the printer got
};

// Found by googletest through the parameter's namespace; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class PrinterFaults : public testing::TestWithParam<fault_case> {};

// Result 1001 means no acknowledgement after three sends, 1000 that the command was taken but no
// good reply followed. In every row, the successful ones included, the payload and its length come
// back as sent.
TEST_P(PrinterFaults, GiveTheirResultCode) {
    const fault_case& c = GetParam();
    rig r(c.sim_args);
    const printer_msg request = patterned('!');
    const printer_msg reply = r.ask(request);
    EXPECT_EQ(reply.result_code, c.result);
    EXPECT_EQ(reply.payload_len, request.payload_len);
    EXPECT_EQ(to_hex(reply.payload, sizeof reply.payload), to_hex(request.payload, sizeof request.payload));
    const auto commands = r.sim->commands();
    // A refused command is sent three times, but a reply with a bad block check does not cause the
    // command to be sent again, so those rows count one frame.
    EXPECT_EQ(commands.size(), c.frames_received);
    for (const std::string& cmd : commands) EXPECT_EQ(cmd, to_hex(request.payload, 7));
}

INSTANTIATE_TEST_SUITE_P(
    Link, PrinterFaults,
    testing::Values(fault_case{"NakThreeTimes", {"--ack-byte", "15"}, 1001, 3},
                    fault_case{"JunkInsteadOfAck", {"--ack-byte", "41"}, 1001, 3},
                    fault_case{"BadBlockCheckThreeTimes", {"--bad-bcc", "3"}, 1000, 1},
                    fault_case{"BadBlockCheckTwice", {"--bad-bcc", "2"}, 0, 1},
                    fault_case{"SilentAfterAck", {"--no-reply"}, 1000, 1},
                    fault_case{"HalfReplyFrame", {"--half-frame"}, 1000, 1},
                    fault_case{"NoiseBeforeReply", {"--noise"}, 0, 1}),
    [](const testing::TestParamInfo<fault_case>& p) { return p.param.name; });

// Time-out digits that read 0 or less still give a bounded wait of at
// least a second: neither an endless wait nor one over before it begins.
TEST(Requests, TimeOutDigitsOfZeroOrLessWaitOneSecond) {
    // With a printer that never replies, only the time-out can end the exchange.
    rig r({"--no-reply"});
    // Text that is no number, such as "abc", must end up with the same minimum wait as "000" and
    // the negative values.
    for (std::string_view digits : {"-01", "-05", "000", "abc"}) {
        printer_msg request = patterned('p');
        std::memcpy(request.payload + 1, digits.data(), 3);
        const auto start = std::chrono::steady_clock::now();
        const printer_msg reply = r.ask(request);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.result_code, 1000) << digits;
        EXPECT_GT(waited, 1s) << digits;
    }
}

}  // namespace
}  // namespace dtest
