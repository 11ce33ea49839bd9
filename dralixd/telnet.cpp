// The Telnet option negotiation and COM-PORT-OPTION (RFC 2217) of an
// rfc2217:// printer connection, as a pure state machine.
#include "telnet.h"

namespace telnet {

namespace {

// Turns the server's Telnet bytes into printer data and negotiation answers, and builds the bytes
// that go the other way. open() marks its requests as pending in the option tables, and
// negotiate() settles those tables as receive() walks through the answers. encode_data() and
// line_settings() read the same tables, so their output depends on what was received before. The
// parser's position is kept in the session, so a command may be split between two receive() calls
// at any byte.
constexpr std::uint8_t CR = 0x0D;
constexpr std::uint8_t NUL = 0x00;

// Options we perform when asked, and options we let the server perform.
bool we_support(std::uint8_t option) {
    return option == OPT_BINARY || option == OPT_SGA || option == OPT_COM_PORT;
}
bool they_may(std::uint8_t option) { return option == OPT_BINARY || option == OPT_SGA; }

void put3(std::span<std::uint8_t> out, std::size_t& n, std::uint8_t verb, std::uint8_t option) {
    // All three bytes or none: a cut request would make the peer take the next byte sent as its
    // option.
    if (n + 3 > out.size()) return;
    out[n++] = IAC;
    out[n++] = verb;
    out[n++] = option;
}

// One byte of a subnegotiation's value, IAC doubled.
void put_value(std::span<std::uint8_t> out, std::size_t& n, std::uint8_t b) {
    out[n++] = b;
    if (b == IAC) out[n++] = IAC;
}

// Nothing here checks the room in out, so the caller's buffer must hold the worst case: six bytes
// of framing plus twice the value's length.
void put_com_port(std::span<std::uint8_t> out, std::size_t& n, std::uint8_t command,
                  std::span<const std::uint8_t> value) {
    out[n++] = IAC;
    out[n++] = SB;
    out[n++] = OPT_COM_PORT;
    out[n++] = command;
    for (std::uint8_t b : value) put_value(out, n, b);
    out[n++] = IAC;
    out[n++] = SE;
}

}  // namespace

std::size_t telnet_session::open(std::span<std::uint8_t, OPEN_MAX> out) {
    std::size_t n = 0;
    // Marked pending before any answer can come, so that negotiate() takes the server's DO as an
    // answer and stays silent.
    us_[OPT_COM_PORT] = option_state::want_yes;
    put3(out, n, WILL, OPT_COM_PORT);
    us_[OPT_BINARY] = option_state::want_yes;
    put3(out, n, WILL, OPT_BINARY);
    him_[OPT_BINARY] = option_state::want_yes;
    put3(out, n, DO, OPT_BINARY);
    return n;
}

void telnet_session::negotiate(std::uint8_t verb, std::uint8_t option, std::span<std::uint8_t> reply,
                               std::size_t& n) {
    switch (verb) {
    case DO:
        if (!we_support(option)) {
            put3(reply, n, WONT, option);  // refused; our side stays off
        } else if (us_[option] != option_state::yes) {
            // From no, this is the server's own request and needs a WILL; from want_yes, it
            // answers ours, and a reply could start a loop.
            if (us_[option] == option_state::no) put3(reply, n, WILL, option);
            us_[option] = option_state::yes;
        }
        break;
    case DONT:
        // A DONT that refuses a pending request only moves want_yes to no, without a reply.
        if (us_[option] == option_state::yes) put3(reply, n, WONT, option);
        us_[option] = option_state::no;
        break;
    case WILL:
        if (!they_may(option)) {
            put3(reply, n, DONT, option);
        } else if (him_[option] != option_state::yes) {
            if (him_[option] == option_state::no) put3(reply, n, DO, option);
            him_[option] = option_state::yes;
        }
        break;
    case WONT:
        if (him_[option] == option_state::yes) put3(reply, n, DONT, option);
        him_[option] = option_state::no;
        break;
    default: break;
    }
}

void telnet_session::end_subnegotiation() {
    if (sb_option_ != OPT_COM_PORT || sb_len_ == 0) return;
    const std::uint8_t command = sb_[0];
    // Five bytes are the command and a four-byte speed, high byte first: 101, 0, 0, 0x25, 0x80
    // gives 9600. A shorter report leaves the last speed as it was.
    if (command == SERVER_OFFSET + CPO_SET_BAUDRATE && sb_len_ >= 5) {
        server_baud_ = (std::uint32_t{sb_[1]} << 24) | (std::uint32_t{sb_[2]} << 16) | (std::uint32_t{sb_[3]} << 8) |
                       std::uint32_t{sb_[4]};
    } else if (command == SERVER_OFFSET + CPO_SET_CONTROL && sb_len_ >= 2) {
        server_control_ = sb_[1];
    }
}

received telnet_session::receive(std::span<const std::uint8_t> in, std::span<std::uint8_t> data,
                                 std::span<std::uint8_t> reply) {
    received r;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::uint8_t b = in[i];
        switch (state_) {
        case state::after_cr:
            // The CR itself was already delivered, so only a NUL is swallowed; any other byte, IAC
            // included, goes through the data case.
            state_ = state::data;
            if (b == NUL) break;  // the NUL that follows a CR outside BINARY
            [[fallthrough]];
        case state::data:
            if (b == IAC) {
                state_ = state::iac;
            } else {
                // When data is full the byte is dropped but parsing goes on, so the state stays in
                // step with the stream.
                if (r.data < data.size()) data[r.data++] = b;
                if (b == CR && him_[OPT_BINARY] != option_state::yes) state_ = state::after_cr;
            }
            break;
        case state::iac:
            if (b == IAC) {
                if (r.data < data.size()) data[r.data++] = IAC;
                state_ = state::data;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                // Kept in the session because the option byte may only arrive with the next call.
                verb_ = b;
                state_ = state::command;
            } else if (b == SB) {
                state_ = state::sb;
            } else {
                state_ = state::data;  // NOP, GA, AYT and the rest: nothing to do
            }
            break;
        case state::command:
            negotiate(verb_, b, reply, r.reply);
            state_ = state::data;
            break;
        case state::sb:
            sb_option_ = b;
            sb_len_ = 0;
            state_ = state::sb_data;
            break;
        case state::sb_data:
            if (b == IAC) {
                state_ = state::sb_iac;
            } else if (sb_len_ < sizeof sb_) {
                sb_[sb_len_++] = b;
            }
            break;
        case state::sb_iac:
            if (b == IAC) {
                if (sb_len_ < sizeof sb_) sb_[sb_len_++] = IAC;
                state_ = state::sb_data;
            } else {
                // IAC SE ends it; any other command ends it too (RFC 854
                // leaves that undefined, and taking it as the end lets the
                // stream recover).
                end_subnegotiation();
                state_ = state::data;
            }
            break;
        }
    }
    return r;
}

std::size_t telnet_session::encode_data(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const {
    const bool binary = us_[OPT_BINARY] == option_state::yes;
    std::size_t n = 0;
    for (std::uint8_t b : in) {
        // Room for two is required even for a plain byte, so an escape pair is never split; a
        // three-byte buffer therefore takes two plain bytes. The result counts bytes written, not
        // input consumed.
        if (n + 2 > out.size()) break;
        out[n++] = b;
        if (b == IAC) {
            out[n++] = IAC;
        } else if (b == CR && !binary) {
            out[n++] = NUL;
        }
    }
    return n;
}

std::size_t telnet_session::line_settings(std::uint32_t baud, bool dtr_on,
                                          std::span<std::uint8_t, LINE_SETTINGS_MAX> out) const {
    // Also zero while the request is still pending, not only after a refusal.
    if (!com_port_agreed()) return 0;
    std::size_t n = 0;
    // High byte first, whatever the host's order: 115200 becomes 0, 1, 0xC2, 0.
    const std::uint8_t speed[4] = {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
                                   static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
    // With every speed byte 0xFF this one takes 14 bytes and the four below 7 each, 42 in all,
    // within LINE_SETTINGS_MAX.
    put_com_port(out, n, CPO_SET_BAUDRATE, speed);
    const std::uint8_t size = DATASIZE_8;
    put_com_port(out, n, CPO_SET_DATASIZE, {&size, 1});
    const std::uint8_t parity = PARITY_NONE;
    put_com_port(out, n, CPO_SET_PARITY, {&parity, 1});
    const std::uint8_t stop = STOPSIZE_1;
    put_com_port(out, n, CPO_SET_STOPSIZE, {&stop, 1});
    const std::uint8_t control = dtr_on ? CONTROL_DTR_ON : CONTROL_DTR_OFF;
    put_com_port(out, n, CPO_SET_CONTROL, {&control, 1});
    return n;
}

}  // namespace telnet
