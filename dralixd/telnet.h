// The Telnet side of an rfc2217:// printer connection: option negotiation,
// the COM-PORT-OPTION of RFC 2217 and the data escapes, with no I/O.
//
// Contract:
// - A telnet_session is the state of one connection; it does no system
//   call, allocates nothing and prints nothing. Every call is total: any
//   byte sequence from the server is taken without fault.
// - open() gives the bytes to send first: WILL COM-PORT-OPTION, WILL and
//   DO BINARY (so that data bytes travel unchanged both ways).
// - receive() splits the server's bytes into data (IAC IAC gives one 0xFF;
//   without BINARY from the server, CR NUL gives CR) and Telnet commands.
//   It answers option requests as RFC 854 and RFC 1143 say: an option we
//   support is agreed to once, any other is refused (DO -> WONT, WILL ->
//   DONT); a refusal is acknowledged only when it changes an agreed option;
//   answers to our own requests are not answered again, so no request
//   loops. The answers are written to `reply`, for the caller to send.
// - encode_data() escapes data to send: 0xFF doubled; without BINARY to the
//   server, CR followed by NUL.
// - line_settings() gives the COM-PORT-OPTION subnegotiations for a speed,
//   8 data bits, no parity, one stop bit and DTR on or off; none while the
//   server has not agreed to the option (RFC 2217: a refused option is
//   never used, and the line is then the server's business).
// - Output capacity: receive() writes at most in.size() bytes to `data`
//   and at most REPLY_PER_BYTE times in.size() bytes to `reply` (an option
//   byte completes a request begun in an earlier call); encode_data() at
//   most twice in.size(); line_settings() at most LINE_SETTINGS_MAX. A
//   smaller buffer gets what fits, whole answers only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace telnet {

constexpr std::uint8_t IAC = 255;
constexpr std::uint8_t DONT = 254;
constexpr std::uint8_t DO = 253;
constexpr std::uint8_t WONT = 252;
constexpr std::uint8_t WILL = 251;
constexpr std::uint8_t SB = 250;
constexpr std::uint8_t SE = 240;

constexpr std::uint8_t OPT_BINARY = 0;
constexpr std::uint8_t OPT_SGA = 3;
constexpr std::uint8_t OPT_COM_PORT = 44;

// COM-PORT-OPTION commands from the client; the server answers each with
// the command plus SERVER_OFFSET.
constexpr std::uint8_t CPO_SET_BAUDRATE = 1;
constexpr std::uint8_t CPO_SET_DATASIZE = 2;
constexpr std::uint8_t CPO_SET_PARITY = 3;
constexpr std::uint8_t CPO_SET_STOPSIZE = 4;
constexpr std::uint8_t CPO_SET_CONTROL = 5;
constexpr std::uint8_t SERVER_OFFSET = 100;

constexpr std::uint8_t DATASIZE_8 = 8;
constexpr std::uint8_t PARITY_NONE = 1;
constexpr std::uint8_t STOPSIZE_1 = 1;
constexpr std::uint8_t CONTROL_DTR_ON = 8;
constexpr std::uint8_t CONTROL_DTR_OFF = 9;

constexpr std::size_t OPEN_MAX = 9;
constexpr std::size_t REPLY_PER_BYTE = 3;
constexpr std::size_t LINE_SETTINGS_MAX = 64;

// Where an option stands, for one side of the connection.
enum class option_state : std::uint8_t { no, want_yes, yes };

struct received {
    std::size_t data = 0;   // bytes written to `data`
    std::size_t reply = 0;  // bytes written to `reply`
};

class telnet_session {
public:
    // The opening requests; returns their number of bytes in `out`.
    std::size_t open(std::span<std::uint8_t, OPEN_MAX> out);

    received receive(std::span<const std::uint8_t> in, std::span<std::uint8_t> data, std::span<std::uint8_t> reply);

    std::size_t encode_data(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) const;

    std::size_t line_settings(std::uint32_t baud, bool dtr_on, std::span<std::uint8_t, LINE_SETTINGS_MAX> out) const;

    // Whether the server has answered our COM-PORT-OPTION request (agreed
    // or refused), and whether it agreed.
    bool com_port_settled() const { return us_[OPT_COM_PORT] != option_state::want_yes; }
    bool com_port_agreed() const { return us_[OPT_COM_PORT] == option_state::yes; }
    // The speed and the control value the server last reported (0: none yet).
    std::uint32_t server_baud() const { return server_baud_; }
    std::uint8_t server_control() const { return server_control_; }

    option_state ours(std::uint8_t option) const { return us_[option]; }
    option_state theirs(std::uint8_t option) const { return him_[option]; }

private:
    enum class state : std::uint8_t { data, iac, command, sb, sb_data, sb_iac, after_cr };
    void negotiate(std::uint8_t verb, std::uint8_t option, std::span<std::uint8_t> reply, std::size_t& n);
    void end_subnegotiation();

    option_state us_[256] = {};   // options we perform (WILL/WONT from us)
    option_state him_[256] = {};  // options the server performs (DO/DONT from us)
    state state_ = state::data;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_option_ = 0;
    std::uint8_t sb_[16] = {};  // a subnegotiation's first bytes; longer ones are cut
    std::size_t sb_len_ = 0;
    std::uint32_t server_baud_ = 0;
    std::uint8_t server_control_ = 0;
};

}  // namespace telnet
