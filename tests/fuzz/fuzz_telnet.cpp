// Fuzz target of the Telnet/RFC 2217 session of rfc2217:// printers: any
// bytes from a server, in any chunks, are taken without fault; the answers
// are well-formed option replies that never agree to an option we do not
// perform; chunking changes nothing; data escaped for sending comes back
// unchanged through a receiving session in the matching BINARY state.
#include "fuzz_check.h"
#include "telnet.h"

#include <cstddef>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

struct outcome {
    bytes data;
    bytes reply;
};

void feed(telnet::telnet_session& s, const std::uint8_t* in, std::size_t n, outcome& out) {
    bytes data(n), reply(n * telnet::REPLY_PER_BYTE);
    const telnet::received r = s.receive({in, n}, data, reply);
    FUZZ_CHECK(r.data <= n && r.reply <= n * telnet::REPLY_PER_BYTE);
    out.data.insert(out.data.end(), data.begin(), data.begin() + static_cast<long>(r.data));
    out.reply.insert(out.reply.end(), reply.begin(), reply.begin() + static_cast<long>(r.reply));
}

telnet::telnet_session opened() {
    telnet::telnet_session s;
    std::array<std::uint8_t, telnet::OPEN_MAX> o{};
    FUZZ_CHECK(s.open(o) == telnet::OPEN_MAX);
    return s;
}

bool performed(std::uint8_t option) {
    return option == telnet::OPT_BINARY || option == telnet::OPT_SGA || option == telnet::OPT_COM_PORT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t chunk = data[0] % 17 + 1;
    const std::uint8_t flags = data[1];
    const std::uint8_t* in = data + 2;
    const std::size_t n = size - 2;

    // The whole input at once, and in chunks: the same outcome and state.
    telnet::telnet_session whole = opened();
    telnet::telnet_session pieces = opened();
    outcome a, b;
    feed(whole, in, n, a);
    for (std::size_t at = 0; at < n; at += chunk) feed(pieces, in + at, at + chunk <= n ? chunk : n - at, b);
    FUZZ_CHECK(a.data == b.data);
    FUZZ_CHECK(a.reply == b.reply);
    FUZZ_CHECK(whole.com_port_agreed() == pieces.com_port_agreed());
    FUZZ_CHECK(whole.server_baud() == pieces.server_baud());

    // Replies: IAC verb option triples only; agreement only to what we do.
    FUZZ_CHECK(a.reply.size() % 3 == 0);
    for (std::size_t i = 0; i < a.reply.size(); i += 3) {
        FUZZ_CHECK(a.reply[i] == telnet::IAC);
        const std::uint8_t verb = a.reply[i + 1];
        FUZZ_CHECK(verb == telnet::WILL || verb == telnet::WONT || verb == telnet::DO || verb == telnet::DONT);
        if (verb == telnet::WILL || verb == telnet::DO) FUZZ_CHECK(performed(a.reply[i + 2]));
    }
    // Data never holds more bytes than came in.
    FUZZ_CHECK(a.data.size() <= n);

    // Line settings only once the option is agreed, framed as subnegotiations.
    std::array<std::uint8_t, telnet::LINE_SETTINGS_MAX> ls{};
    const std::size_t lsn = whole.line_settings(static_cast<std::uint32_t>(n) * 0x01010101u, (flags & 1) != 0, ls);
    FUZZ_CHECK((lsn != 0) == whole.com_port_agreed());
    if (lsn != 0) {
        FUZZ_CHECK(ls[0] == telnet::IAC && ls[1] == telnet::SB && ls[2] == telnet::OPT_COM_PORT);
        FUZZ_CHECK(ls[lsn - 2] == telnet::IAC && ls[lsn - 1] == telnet::SE);
    }

    // Round trip of the input as data, BINARY on or off as the flags say.
    const bool binary = (flags & 2) != 0;
    telnet::telnet_session sender = opened();
    telnet::telnet_session receiver = opened();
    outcome ignored;
    const std::uint8_t to_sender[] = {telnet::IAC, binary ? telnet::DO : telnet::DONT, telnet::OPT_BINARY};
    const std::uint8_t to_receiver[] = {telnet::IAC, binary ? telnet::WILL : telnet::WONT, telnet::OPT_BINARY};
    feed(sender, to_sender, sizeof to_sender, ignored);
    feed(receiver, to_receiver, sizeof to_receiver, ignored);
    bytes wire(2 * n);
    wire.resize(sender.encode_data({in, n}, wire));
    outcome back;
    feed(receiver, wire.data(), wire.size(), back);
    FUZZ_CHECK(back.data == bytes(in, in + n));
    FUZZ_CHECK(back.reply.empty());
    return 0;
}
