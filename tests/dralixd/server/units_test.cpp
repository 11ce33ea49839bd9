// The request server's pure parts: status conversion, the currency length
// of command M, requests that never reach the printer, and the accounting
// record's line.
#include "accounting.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace {

struct status_case {
    std::string_view text;  // three characters
    int expected;
};

constexpr status_case status_cases[] = {
    {"000", 0},   {"   ", 0},   {"001", 1},   {"002", 2},   {"003", 1002}, {"004", 1002}, {"005", 5},
    {"014", 14},  {"015", 1002}, {"016", 16}, {"028", 28},  {"029", 1002}, {"031", 31},   {"040", 40},
    {"041", 1002}, {"042", 42}, {"043", 43},  {"050", 50},  {"052", 52},   {"053", 1002}, {"060", 60},
    {"073", 73},  {"074", 74},  {"084", 84},  {"085", 85},  {"091", 91},   {"094", 94},   {"095", 1002},
    {"097", 97},  {"111", 111}, {"150", 150}, {"155", 155}, {"171", 171},  {"172", 1002}, {"-01", 1002},
    {" 5x", 5},   {"abc", 0},   {"999", 1002},
};

TEST(TrataErro, MapsKnownStatusesAndRejectsTheRest) {
    for (const status_case& c : status_cases) {
        EXPECT_EQ(trata_erro(reinterpret_cast<const unsigned char*>(c.text.data())), c.expected) << c.text;
    }
}

struct currency_case {
    std::string_view text;  // from payload[1] on; the rest of the payload is blank
    int expected;
};

constexpr currency_case currency_cases[] = {
    {"ABCD  ", 4},                         // two blanks end the text
    {"AB CDEFGH  ", 9},                    // a single blank counts with the byte after it
    {"ABCDEFGHIJKLMNOPQRSTUVWXY", 20},     // at most 20
    {"A B C D E F G H I J K ", 21},        // a pair counted from 19 passes 20
    {"  ", 0},
    {"R$ ", 2},                            // a trailing blank is never counted
    {std::string_view("A\0\0B  ", 6), 4},  // zero bytes are text too
};

TEST(AcertaTamMoeda, CountsTheCurrencyText) {
    for (const currency_case& c : currency_cases) {
        printer_msg m{};
        std::memset(m.payload, ' ', sizeof m.payload);
        m.payload[0] = 'M';
        std::memcpy(m.payload + 1, c.text.data(), c.text.size());
        EXPECT_EQ(acerta_tam_moeda(&m), c.expected) << c.text;
    }
}

// Bytes outside the command table never reach the link: no port is open
// here, and the record stays exactly as it came.
TEST(ServeRequest, LettersOutsideTheTableLeaveTheRecordUntouched) {
    constexpr unsigned char outside[] = {'A', '*', '0', '?', '@', 'r', ' ', 'u', 0x00, 0x7F, 0x80, 0xFF};
    for (unsigned char letter : outside) {
        printer_msg m{};
        for (std::size_t i = 0; i < sizeof m.payload; ++i) m.payload[i] = static_cast<unsigned char>(i * 7);
        m.payload[0] = letter;
        m.payload_len = 77;
        m.result_code = 4242;
        printer_msg before = m;
        serve_request(&m);
        EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0) << int(letter);
    }
}

// A length taken from the request outside 1..1200 is refused before any
// byte goes out: no port is open here, and none is needed.
TEST(ServeRequest, RequestLengthsOutOfRangeAreNotDelivered) {
    for (unsigned char letter : {'C', 'R', 'X', 'Z', 'l'}) {
        for (int len : {0, -1, 1201}) {
            printer_msg m{};
            m.payload[0] = letter;
            m.payload_len = len;
            m.result_code = 7;
            serve_request(&m);
            EXPECT_EQ(m.result_code, DRALIX_NOT_DELIVERED) << letter << " " << len;
            EXPECT_EQ(m.payload_len, len);
        }
    }
}

// The accounting line: the letter as itself or in hex, unknown senders,
// the time in UTC and the exchange time in seconds with milliseconds.
TEST(AccountLine, NamesTheRequestWithoutItsBytes) {
    struct line_case {
        account_record record;
        std::string_view line;
    };
    const line_case cases[] = {
        {{"caixa1", 1'797'560'601'123LL, 1000, 4242, '!', 1, 0, 9'400},
         "CONTA: caixa1 em=2026-12-18T02:23:21.123Z uid=1000 pid=4242 letra=! tamanho=1 resultado=0 tempo=0.009"},
        {{"caixa2", 0, -1, -1, 'X', 1200, 1008, 0},
         "CONTA: caixa2 em=1970-01-01T00:00:00.000Z uid=desconhecido pid=desconhecido letra=X tamanho=1200 "
         "resultado=1008 tempo=0.000"},
        {{"c", 5, 0, 1, 0x0A, -3, 1002, 61'250'000},
         "CONTA: c em=1970-01-01T00:00:00.005Z uid=0 pid=1 letra=0x0A tamanho=-3 resultado=1002 tempo=61.250"},
        {{"c", 5, 0, 1, ' ', 0, 0, 0}, "CONTA: c em=1970-01-01T00:00:00.005Z uid=0 pid=1 letra=0x20 tamanho=0 resultado=0 tempo=0.000"},
        {{"c", 5, 0, 1, 0xC7, 0, 0, 0}, "CONTA: c em=1970-01-01T00:00:00.005Z uid=0 pid=1 letra=0xC7 tamanho=0 resultado=0 tempo=0.000"},
    };
    for (const line_case& c : cases) EXPECT_EQ(account_line(c.record), c.line);
}

}  // namespace
