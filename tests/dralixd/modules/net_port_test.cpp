// Device-server endpoints: the device words, the Telnet/RFC 2217 session
// as a pure state machine, and the connection against small loopback
// servers of the test's own (a refusing server, a closing one).
#include "net_port.h"
#include "telnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// ---- device words ---------------------------------------------------------

struct word_case {
    const char* word;
    endpoint_kind kind;
    const char* host;  // nullptr: the word is refused
    const char* port;
};

TEST(Endpoint, DeviceWordsAreParsedOrRefusedWithAReason) {
    const word_case cases[] = {
        {"/dev/ttyUSB0", endpoint_kind::device, "", ""},
        {"tcp:/dev/x", endpoint_kind::device, "", ""},
        {"TCP://h:1", endpoint_kind::device, "", ""},
        {"tcp://127.0.0.1:4001", endpoint_kind::tcp, "127.0.0.1", "4001"},
        {"tcp://caixa-3.loja.lan:65535", endpoint_kind::tcp, "caixa-3.loja.lan", "65535"},
        {"rfc2217://[::1]:4001", endpoint_kind::rfc2217, "::1", "4001"},
        {"rfc2217://[fe80::1%eth0]:1", endpoint_kind::rfc2217, nullptr, nullptr},
        {"rfc2217://host:0001", endpoint_kind::rfc2217, "host", "1"},
        {"tcp://host", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://host:", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://:4001", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://host:0", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://host:65536", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://host:123456", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://host:40x1", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://host:4001/x", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://::1:4001", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://[::1:4001", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://[]:4001", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://[host]:4001", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://[::1]4001", endpoint_kind::tcp, nullptr, nullptr},
        {"tcp://ho/st:4001", endpoint_kind::tcp, nullptr, nullptr},
        {"rfc2217://", endpoint_kind::rfc2217, nullptr, nullptr},
    };
    for (const word_case& c : cases) {
        endpoint ep;
        const char* why = parse_endpoint(c.word, &ep);
        EXPECT_EQ(endpoint_kind_of(c.word), c.kind) << c.word;
        if (c.host == nullptr) {
            EXPECT_NE(why, nullptr) << c.word;
            continue;
        }
        EXPECT_EQ(why, nullptr) << c.word << ": " << why;
        EXPECT_STREQ(ep.host, c.host) << c.word;
        EXPECT_STREQ(ep.port, c.port) << c.word;
    }
}

TEST(Endpoint, EntriesNamingOneEndpointAreMarkedShared) {
    conf_table t{};
    const char* devices[] = {"tcp://a:1", "rfc2217://b:2", "tcp://a:1", "/dev/ttyS0", "/dev/ttyS0"};
    for (const char* d : devices) {
        std::strcpy(t.printers[t.num_printers].tty_path, d);
        t.printers[t.num_printers].options = CONF_OPT_DTROFF;
        ++t.num_printers;
    }
    mark_shared_endpoints(&t);
    const bool shared[] = {true, false, true, false, false};  // devices share by their lock, not by this mark
    for (int i = 0; i < t.num_printers; ++i) {
        EXPECT_EQ((t.printers[i].options & CONF_OPT_SHARED_ENDPOINT) != 0, shared[i]) << devices[i];
        EXPECT_NE(t.printers[i].options & CONF_OPT_DTROFF, 0u);
    }
}

// ---- the Telnet session ----------------------------------------------------

struct fed {
    bytes data;
    bytes reply;
};

fed feed(telnet::telnet_session& s, const bytes& in) {
    fed out;
    out.data.resize(in.size());
    out.reply.resize(in.size() * telnet::REPLY_PER_BYTE);
    const telnet::received r = s.receive(in, out.data, out.reply);
    out.data.resize(r.data);
    out.reply.resize(r.reply);
    return out;
}

// Feeds one byte at a time: the same outcome as one call must follow.
fed feed_bytewise(telnet::telnet_session& s, const bytes& in) {
    fed all;
    for (std::uint8_t b : in) {
        const fed one = feed(s, {b});
        all.data.insert(all.data.end(), one.data.begin(), one.data.end());
        all.reply.insert(all.reply.end(), one.reply.begin(), one.reply.end());
    }
    return all;
}

telnet::telnet_session opened() {
    telnet::telnet_session s;
    std::array<std::uint8_t, telnet::OPEN_MAX> out{};
    const std::size_t n = s.open(out);
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(n)),
              (bytes{255, 251, 44, 255, 251, 0, 255, 253, 0}));
    return s;
}

// What ser2net 4 sends first on a telnet(rfc2217) port, captured.
const bytes SER2NET_OPENING = {255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0,
                               255, 251, 0, 255, 253, 44, 255, 250, 44, 107, 0, 255, 240};

TEST(TelnetSession, AnswersAServersOpeningOnceAndAgreesToTheComPort) {
    for (bool bytewise : {false, true}) {
        telnet::telnet_session s = opened();
        const fed f = bytewise ? feed_bytewise(s, SER2NET_OPENING) : feed(s, SER2NET_OPENING);
        EXPECT_TRUE(f.data.empty());
        // SGA agreed both ways, ECHO refused, DONT ECHO needs nothing; the
        // answers to our own three requests are not answered again.
        EXPECT_EQ(f.reply, (bytes{255, 253, 3, 255, 251, 3, 255, 254, 1}));
        EXPECT_TRUE(s.com_port_settled());
        EXPECT_TRUE(s.com_port_agreed());
        EXPECT_EQ(s.ours(telnet::OPT_BINARY), telnet::option_state::yes);
        EXPECT_EQ(s.theirs(telnet::OPT_BINARY), telnet::option_state::yes);
        // The same requests again change nothing: only the option we do
        // not perform is refused again.
        EXPECT_EQ(feed(s, SER2NET_OPENING).reply, (bytes{255, 254, 1}));
    }
}

TEST(TelnetSession, LineSettingsAreTheSpeed8N1AndDtr) {
    telnet::telnet_session s = opened();
    feed(s, SER2NET_OPENING);
    std::array<std::uint8_t, telnet::LINE_SETTINGS_MAX> out{};
    const std::size_t n = s.line_settings(9600, false, out);
    const bytes expected = {255, 250, 44, 1, 0, 0, 0x25, 0x80, 255, 240,  // SET-BAUDRATE 9600
                            255, 250, 44, 2, 8, 255, 240,                 // SET-DATASIZE 8
                            255, 250, 44, 3, 1, 255, 240,                 // SET-PARITY NONE
                            255, 250, 44, 4, 1, 255, 240,                 // SET-STOPSIZE 1
                            255, 250, 44, 5, 9, 255, 240};                // SET-CONTROL DTR OFF
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(n)), expected);
    EXPECT_EQ(out[static_cast<std::size_t>(n) - 3], 9);
    // A value byte 0xFF is doubled inside a subnegotiation.
    const std::size_t m = s.line_settings(0x0000FF00u, true, out);
    EXPECT_EQ(bytes(out.begin(), out.begin() + 11), (bytes{255, 250, 44, 1, 0, 0, 255, 255, 0, 255, 240}));
    EXPECT_EQ(out[m - 3], 8);  // DTR ON
    // The server's answers are read back.
    feed(s, {255, 250, 44, 101, 0, 0, 0x25, 0x80, 255, 240, 255, 250, 44, 105, 9, 255, 240});
    EXPECT_EQ(s.server_baud(), 9600u);
    EXPECT_EQ(s.server_control(), 9);
}

TEST(TelnetSession, RefusedOptionsAreNeverUsedAndNotAnsweredAgain) {
    telnet::telnet_session s = opened();
    const fed f = feed(s, {255, 254, 44, 255, 254, 0, 255, 252, 0});  // DONT COM-PORT, DONT/WONT BINARY
    EXPECT_TRUE(f.reply.empty());  // refusals of requests still pending need no answer
    EXPECT_TRUE(s.com_port_settled());
    EXPECT_FALSE(s.com_port_agreed());
    std::array<std::uint8_t, telnet::LINE_SETTINGS_MAX> out{};
    EXPECT_EQ(s.line_settings(9600, true, out), 0u);
    // Without BINARY, CR travels as CR NUL both ways; 0xFF is still doubled.
    std::array<std::uint8_t, 16> enc{};
    const bytes plain = {'a', 0x0D, 0xFF, 0x0D, 0x0A};
    const std::size_t n = s.encode_data(plain, enc);
    EXPECT_EQ(bytes(enc.begin(), enc.begin() + static_cast<long>(n)), (bytes{'a', 0x0D, 0, 0xFF, 0xFF, 0x0D, 0, 0x0A}));
    EXPECT_EQ(feed(s, {'a', 0x0D, 0, 0xFF, 0xFF, 0x0D, 0x0A}).data, (bytes{'a', 0x0D, 0xFF, 0x0D, 0x0A}));
    // An agreed option the server later refuses is acknowledged once.
    telnet::telnet_session t = opened();
    feed(t, SER2NET_OPENING);
    EXPECT_EQ(feed(t, {255, 252, 3}).reply, (bytes{255, 254, 3}));
    EXPECT_TRUE(feed(t, {255, 252, 3}).reply.empty());
    // Options we do not know are refused.
    EXPECT_EQ(feed(t, {255, 253, 24, 255, 251, 31}).reply, (bytes{255, 252, 24, 255, 254, 31}));
}

TEST(TelnetSession, DataBytesSurviveEscapesCommandsAndChunking) {
    telnet::telnet_session s = opened();
    feed(s, SER2NET_OPENING);
    bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    std::vector<std::uint8_t> wire(all.size() * 2);
    wire.resize(s.encode_data(all, wire));
    EXPECT_EQ(wire.size(), 257u);  // only 0xFF doubled in BINARY
    // Commands and a subnegotiation in the middle of the data are taken out.
    bytes mixed(wire.begin(), wire.begin() + 100);
    const bytes noise = {255, 241, 255, 250, 44, 107, 255, 255, 255, 240, 255, 249};
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    mixed.insert(mixed.end(), wire.begin() + 100, wire.end());
    EXPECT_EQ(feed_bytewise(s, mixed).data, all);
    EXPECT_EQ(feed(s, mixed).data, all);
}

// ---- the connection --------------------------------------------------------

// A listening socket on a free loopback port.
class listener {
public:
    listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(fd_, 4);
    }
    ~listener() { close(fd_); }
    int accept_one() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    std::string word(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

bytes read_some(int fd, std::size_t want) {
    bytes got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        std::uint8_t buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

TEST(NetPort, RawTcpCarriesBytesUnchangedAndNoticesTheClose) {
    listener l;
    char why[160] = "";
    ASSERT_EQ(net_open(l.word("tcp").c_str(), why, sizeof why), 1) << why;
    const int server = l.accept_one();
    ASSERT_GE(server, 0);
    // The socket is set to notice a vanished server within the limit.
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(net_fd(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    EXPECT_EQ(v, 1);
    int idle = 0, intvl = 0, cnt = 0;
    unsigned user = 0;
    len = sizeof idle;
    getsockopt(net_fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    getsockopt(net_fd(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
    getsockopt(net_fd(), IPPROTO_TCP, TCP_KEEPCNT, &cnt, &len);
    len = sizeof user;
    getsockopt(net_fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &user, &len);
    EXPECT_LE((idle + intvl * cnt) * 1000, NET_VANISHED_LIMIT_MS);
    EXPECT_GT(user, 0u);
    EXPECT_LE(user, static_cast<unsigned>(NET_VANISHED_LIMIT_MS));

    for (std::uint8_t b : {0x02, 0xFF, 0x0D, 0x00, 0x03}) EXPECT_EQ(net_write_byte(b), 1);
    EXPECT_EQ(net_push(), 1);
    EXPECT_EQ(read_some(server, 5), (bytes{0x02, 0xFF, 0x0D, 0x00, 0x03}));
    const std::uint8_t answer[] = {0x06, 0xFF};
    ASSERT_EQ(write(server, answer, 2), 2);
    unsigned char c = 0;
    ASSERT_EQ(net_read_byte(&c, 5000), 1);
    EXPECT_EQ(c, 0x06);
    ASSERT_EQ(net_read_byte(&c, 5000), 1);
    EXPECT_EQ(c, 0xFF);
    EXPECT_EQ(net_read_byte(&c, 50), 0);  // nothing more: a quiet slice
    EXPECT_EQ(net_lost(), 0);
    close(server);
    EXPECT_EQ(net_read_byte(&c, 5000), 0);
    EXPECT_EQ(net_lost(), 1);
    net_close();
    EXPECT_EQ(net_fd(), -1);
}

TEST(NetPort, RfcServerThatRefusesTheComPortGetsDataOnlyWithFFDoubled) {
    listener l;
    std::thread server([&] {
        const int fd = l.accept_one();
        const bytes opening = read_some(fd, 9);
        EXPECT_EQ(opening, (bytes{255, 251, 44, 255, 251, 0, 255, 253, 0}));
        // Refuses the COM-PORT-OPTION, agrees to BINARY both ways.
        const std::uint8_t answer[] = {255, 254, 44, 255, 253, 0, 255, 251, 0, 'x', 255, 255};
        EXPECT_EQ(write(fd, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        // After the refusal nothing but data comes: no subnegotiation.
        EXPECT_EQ(read_some(fd, 4), (bytes{0x02, 0xFF, 0xFF, 0x03}));
        close(fd);
    });
    char why[160] = "";
    ASSERT_EQ(net_open(l.word("rfc2217").c_str(), why, sizeof why), 1) << why;
    EXPECT_EQ(net_set_line(9600, 1), 1);
    unsigned char c = 0;
    ASSERT_EQ(net_read_byte(&c, 5000), 1);
    EXPECT_EQ(c, 'x');
    ASSERT_EQ(net_read_byte(&c, 5000), 1);
    EXPECT_EQ(c, 0xFF);
    for (std::uint8_t b : {0x02, 0xFF, 0x03}) net_write_byte(b);
    EXPECT_EQ(net_push(), 1);
    server.join();
    net_close();
}

// What has come is taken without waiting, as data bytes (the protocol's
// escapes and commands undone), and a discard ends against a server that
// sends without end.
TEST(NetPort, PendingInputIsTakenDecodedAndADiscardEndsAgainstAFlood) {
    listener l;
    std::atomic<bool> flooding{false};
    std::thread server([&] {
        const int fd = l.accept_one();
        (void)read_some(fd, 9);
        const std::uint8_t answer[] = {255, 254, 44, 255, 253, 0, 255, 251, 0};
        EXPECT_EQ(write(fd, answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        const std::uint8_t late[] = {0x02, 255, 255, 0x03, 255, 241, 'y'};
        EXPECT_EQ(write(fd, late, sizeof late), static_cast<ssize_t>(sizeof late));
        while (!flooding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Blocking sends keep the connection full until the client closes it.
        const bytes noise(65536, 'x');
        while (send(fd, noise.data(), noise.size(), MSG_NOSIGNAL) > 0) {
        }
        close(fd);
    });
    char why[160] = "";
    ASSERT_EQ(net_open(l.word("rfc2217").c_str(), why, sizeof why), 1) << why;
    bytes got;
    for (int tries = 0; got.size() < 4 && tries < 500; ++tries) {
        unsigned char buf[16];
        const std::size_t n = net_take_pending(buf, sizeof buf);
        got.insert(got.end(), buf, buf + n);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(got, (bytes{0x02, 0xFF, 0x03, 'y'}));
    unsigned char buf[16];
    EXPECT_EQ(net_take_pending(buf, sizeof buf), 0u);
    flooding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    net_discard_input();
    // It takes a bounded amount (milliseconds' worth), not as long as the
    // flood lasts; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(net_lost(), 0);
    net_close();
    server.join();
}

TEST(NetPort, AConnectionThatIsNeverAnsweredIsGivenUpOnAtTheLimit) {
    // A listener whose queue is full drops new connection requests, as a
    // dead host does: only the time limit ends the attempt.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(listen(fd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string word = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    char why[160] = "";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_open(word.c_str(), why, sizeof why), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(why, "Connection timed out");
    EXPECT_GE(took, std::chrono::milliseconds(NET_CONNECT_LIMIT_MS - 100));
    EXPECT_LT(took, std::chrono::seconds(20));
    for (int c : fillers) close(c);
    close(fd);
}

TEST(NetPort, ConnectionFailuresGiveTheReasonAndNoConnection) {
    int refused_port = 0;
    {
        listener l;  // a port that was just free: nothing listens there now
        refused_port = l.port();
    }
    struct failure {
        std::string word;
        const char* reason;  // a part of the reason
    } failures[] = {
        {"tcp://127.0.0.1:" + std::to_string(refused_port), "refused"},
        {"rfc2217://[::1]:" + std::to_string(refused_port), ""},  // refused, or no IPv6 on this host
        {"tcp://no..such:4001", "Name or service not known"},  // fails before any query leaves the host
        {"tcp://host-without-port", "no port"},
    };
    for (const failure& f : failures) {
        char why[160] = "";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(net_open(f.word.c_str(), why, sizeof why), 0) << f.word;
        EXPECT_NE(std::string(why), "") << f.word;
        EXPECT_NE(std::string(why).find(f.reason), std::string::npos) << f.word << ": " << why;
        EXPECT_EQ(net_fd(), -1);
        // Bounded by the connect limit (with room for a loaded machine).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << f.word;
    }
}

}  // namespace
