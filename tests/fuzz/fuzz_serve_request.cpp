// Fuzz target of the request server: one arbitrary request record served
// through serve_request against a printer that answers arbitrary bytes.
// The exchange must follow the link's rules (link_model.h) with the bytes
// the command table says; the reply is a whole record with nothing touched
// outside it; a copied reply sets payload_len to the bytes received; the
// result code says what happened.
// Input: line flags and clock phase (link_setup.h), the number n of record
// text bytes given (2 bytes, little-endian, modulo 1213), n bytes laid over
// the record from reply_queue on, then the printer's script.
#include "dralix_msg.h"
#include "fake_port.h"
#include "fuzz_check.h"
#include "link_model.h"
#include "link_setup.h"
#include "worker.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

// What a letter does, as the command table says: its handler (1 to 5), the
// capacity of its reply and whether the reply is copied into the payload.
struct Letter {
    int handler = 0;  // 0: no exchange
    int length = 0;   // bytes sent
    int timeout = 0;  // reply time-out in seconds, unless digits_at is set
    int digits_at = -1;
    std::array<int, 3> ff{-1, -1, -1};
    bool terminate = false;  // R: payload[payload_len] := 0 first
};

constexpr int FROM_REQUEST = -1;  // length: the request's payload_len
constexpr int CURRENCY = -2;      // length: the currency text plus the letter

Letter Row(int handler, int length, int timeout) { return Letter{.handler = handler, .length = length, .timeout = timeout}; }

// Reply time-out from the three digits at `at`.
Letter Digits(int handler, int length, int at) { return Letter{.handler = handler, .length = length, .digits_at = at}; }

Letter Describe(std::uint8_t letter, std::uint8_t sub)
{
    switch (letter) {
    case '!': return Row(1, 7, 1);
    case '"': return Letter{.handler = 1, .length = 123, .timeout = 90, .ff = {61, 122, -1}};
    case '#': return Row(1, 21, 1);
    case '$': return Row(1, 17, 90);
    case '%': return Row(1, 51, 1);
    case '&': return Letter{.handler = 1, .length = 186, .timeout = 90, .ff = {79, 158, 179}};
    case '\'': case '(': case ')': case 'V': case 's': return Row(2, 1, 1);
    case '+': return Row(1, 21, 1);
    case ',': return Row(1, 5, 1);
    case '.': case '=': case 'P': case 'b': return Row(3, 1, 90);
    case '/': return Row(1, 34, 90);
    case ':': return Row(1, 21, 1);
    case ';': return Row(1, 17, 90);
    case '>': return Row(1, 1, 90);
    case 'B': return sub == '0' ? Row(5, 5, 1) : sub == '1' ? Row(5, 35, 1) : Row(4, 5, 1);
    case 'C': return Row(3, FROM_REQUEST, 90);
    case 'F': return Row(1, 2, 1);
    case 'G': return Row(1, 46, 1);
    case 'I': return Row(1, 34, 90);
    case 'L': return Row(5, 19, 1);
    case 'M': return Row(1, CURRENCY, 1);
    case 'R': return Letter{.handler = 3, .length = FROM_REQUEST, .digits_at = 1, .terminate = true};
    case 'T': return Letter{.handler = 1, .length = 16, .timeout = 1, .ff = {5, -1, -1}};
    case 'W': return Row(1, 71, 1);
    case 'X': case 'Z': return Row(1, FROM_REQUEST, 90);
    case 'l': return Row(1, FROM_REQUEST, 1);
    case 'Y': return Row(1, 17, 90);
    case 'c': return Row(1, 9, 1);
    case 'g': return Digits(3, 25, 5);
    case 'i': return Row(1, 41, 1);
    case 'p': case 't': return Digits(3, 4, 1);
    default: return Letter{};
    }
}

// The currency text of M: from payload[1], while fewer than 20 counted, a
// byte other than a blank counts 1, a blank with a non-blank after it 2,
// two blanks end the text.
int CurrencyLength(const printer_msg& m)
{
    int count = 0;
    for (int i = 1; count < 20 && i < DRALIX_PAYLOAD_MAX;) {
        if (m.payload[i] != ' ') {
            ++count;
            ++i;
        } else if (i + 1 < DRALIX_PAYLOAD_MAX && m.payload[i + 1] != ' ') {
            count += 2;
            i += 2;
        } else {
            break;
        }
    }
    return count;
}

// The decimal reading of three bytes (a status, a time-out): blanks, a
// sign, digits.
int ReadStatus(const std::uint8_t* s)
{
    int i = 0;
    while (i < 3 && std::isspace(s[i]))
        ++i;
    bool negative = false;
    if (i < 3 && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int v = 0;
    for (; i < 3 && s[i] >= '0' && s[i] <= '9'; ++i)
        v = v * 10 + (s[i] - '0');
    return negative ? -v : v;
}

bool KnownStatus(int v)
{
    constexpr std::array<std::array<int, 2>, 16> known{{{0, 2}, {5, 14}, {16, 28}, {31, 31}, {40, 40}, {42, 43},
                                                       {50, 52}, {60, 60}, {73, 74}, {84, 85}, {91, 94},
                                                       {97, 97}, {111, 111}, {150, 150}, {155, 155}, {171, 171}}};
    for (const auto& r : known)
        if (v >= r[0] && v <= r[1])
            return true;
    return false;
}

// The result code of a reply whose status stands at `at` (blank-filled
// beyond the reply).
int StatusCode(const std::vector<std::uint8_t>& reply, std::size_t at)
{
    std::uint8_t s[3];
    for (std::size_t k = 0; k < 3; ++k)
        s[k] = at + k < reply.size() ? reply[at + k] : ' ';
    const int v = ReadStatus(s);
    return KnownStatus(v) ? v : DRALIX_BAD_STATUS;
}

constexpr int SEND_TIMEOUT = 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::span<const std::uint8_t> in(data, size);
    const linksetup::Line line = linksetup::TakeLine(in);
    // The request: up to the whole message text from the input, the rest
    // of the record as an earlier exchange may have left it.
    const int low = linksetup::Take(in);
    const std::size_t given = std::min<std::size_t>(
        static_cast<std::size_t>(low | (linksetup::Take(in) << 8)) % (PRINTER_MSG_TEXT_SIZE + 1), in.size());

    const std::unique_ptr<printer_msg> msg(new printer_msg);
    auto* text = reinterpret_cast<std::uint8_t*>(msg.get()) + sizeof(long);
    for (int i = 0; i < PRINTER_MSG_TEXT_SIZE; ++i)
        text[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::memcpy(text, in.data(), given);
    in = in.subspan(given);
    msg->mtype = 77;
    const printer_msg before = *msg;

    // The bytes the frame must carry: the request after the changes that
    // the command table makes before sending.
    const Letter letter = Describe(before.payload[0], before.payload[1]);
    printer_msg sent = before;
    if (letter.terminate && sent.payload_len >= 0 && sent.payload_len < DRALIX_PAYLOAD_MAX)
        sent.payload[sent.payload_len] = 0;
    for (const int at : letter.ff)
        if (at >= 0)
            sent.payload[at] = 0xFF;

    // The reply time-outs are bounded below, so no wait here is endless.
    linksetup::Open(line, fakeport::Decode(in, line.escapes), 0, false);
    serve_request(msg.get());
    const auto& trace = fakeport::Trace();

    FUZZ_CHECK(msg->mtype == before.mtype && msg->reply_queue == before.reply_queue);
    if (letter.handler == 0) {
        FUZZ_CHECK(std::memcmp(msg.get(), &before, sizeof before) == 0);
        FUZZ_CHECK(trace.empty());
        return 0;
    }

    int length = letter.length;
    if (length == FROM_REQUEST)
        length = before.payload_len;
    else if (length == CURRENCY)
        length = CurrencyLength(sent) + 1;
    // A length out of bounds sends nothing at all.
    const bool sendable = length >= 1 && length <= DRALIX_PAYLOAD_MAX;
    const std::span<const std::uint8_t> frame(sent.payload, sendable ? static_cast<std::size_t>(length) : 0);
    const linkmodel::Outcome t = linkmodel::Trans(trace, 0, fakeport::StartNs(), frame, SEND_TIMEOUT);
    if (!t.valid)
        dprintf(STDERR_FILENO, "send broke a rule: %s (operation %zu)\n", t.why, t.end);
    FUZZ_CHECK(t.valid);

    const bool copies = letter.handler == 2 || letter.handler == 3 || letter.handler == 4;
    if (t.result == 0) {
        FUZZ_CHECK(t.end == trace.size());
        FUZZ_CHECK(msg->result_code == DRALIX_NOT_DELIVERED);
        FUZZ_CHECK(std::memcmp(msg->payload, sent.payload, sizeof sent.payload) == 0);
        FUZZ_CHECK(msg->payload_len == before.payload_len);
        return 0;
    }
    const int capacity = letter.handler == 1 || letter.handler == 5 ? 32 : 256;
    const std::int64_t ns_before = trace[t.end - 1].ns_after;
    // Digits reading 0 or less would mean no deadline or one already
    // passed: the server waits at least a second.
    constexpr int MinDigitsTimeout = 1;
    const int timeout = letter.digits_at < 0 ? letter.timeout
                                             : std::max(ReadStatus(sent.payload + letter.digits_at) + 1, MinDigitsTimeout);
    const linkmodel::Outcome r = linkmodel::Rec(trace, t.end, ns_before, capacity, timeout);
    if (!r.valid)
        dprintf(STDERR_FILENO, "receive broke a rule: %s (operation %zu)\n", r.why, r.end);
    FUZZ_CHECK(r.valid);
    FUZZ_CHECK(r.end == trace.size());
    if (r.result == 0) {
        FUZZ_CHECK(msg->result_code == DRALIX_NO_REPLY);
        FUZZ_CHECK(std::memcmp(msg->payload, sent.payload, sizeof sent.payload) == 0);
        FUZZ_CHECK(msg->payload_len == before.payload_len);
        return 0;
    }

    const std::vector<std::uint8_t>& reply = r.data;
    const bool status_only = letter.handler == 4 && reply.size() == 5;
    if (copies && !status_only) {
        FUZZ_CHECK(msg->payload_len == static_cast<int>(reply.size()));
        FUZZ_CHECK(std::equal(reply.begin(), reply.end(), msg->payload));
        FUZZ_CHECK(std::memcmp(msg->payload + reply.size(), sent.payload + reply.size(),
                               sizeof sent.payload - reply.size()) == 0);
    } else {
        FUZZ_CHECK(std::memcmp(msg->payload, sent.payload, sizeof sent.payload) == 0);
        FUZZ_CHECK(msg->payload_len == before.payload_len);
    }
    int expected = 0;
    if (letter.handler == 1 || letter.handler == 3)
        expected = StatusCode(reply, 1);
    else if (letter.handler == 5 || status_only)
        expected = StatusCode(reply, 2);
    FUZZ_CHECK(msg->result_code == expected);
    return 0;
}
