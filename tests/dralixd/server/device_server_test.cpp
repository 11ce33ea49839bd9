// Printers on a serial device server: the installed dralixd reaching a
// simulated printer through Debian's ser2net, in raw TCP and in RFC 2217
// mode; the exchanges, DTR, and a server that dies, refuses, cannot be
// found or stops answering.
#include "ser2net.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <array>
#include <cstring>
#include <memory>
#include <thread>

namespace dtest {
namespace {

using server_mode = test_support::ser2net_server::mode;
using test_support::ser2net_server;

constexpr server_mode both_modes[] = {server_mode::tcp, server_mode::rfc2217};

const char* name_of(server_mode m) { return m == server_mode::tcp ? "tcp" : "rfc2217"; }

#define REQUIRE_SER2NET()                                                       \
    do {                                                                        \
        if (!test_support::ser2net_available()) GTEST_SKIP() << "no ser2net"; \
    } while (0)

// A simulated printer on a pty, ser2net in front of it and one daemon
// whose only entry names the server.
struct served_printer {
    scratch_dir links{"drx"};
    queue_keys keys;
    int key = 0;
    std::unique_ptr<sim_printer> sim;
    std::unique_ptr<ser2net_server> server;
    std::unique_ptr<daemon_run> daemon;

    served_printer(server_mode m, std::vector<std::string> sim_args, std::string option = "",
                   std::vector<std::string> server_env = {}) {
        key = keys.add();
        sim = std::make_unique<sim_printer>(links.path() / "p0", std::move(sim_args));
        server = std::make_unique<ser2net_server>(fs::read_symlink(sim->link()), m, std::move(server_env));
        daemon = std::make_unique<daemon_run>(
            std::vector<conf_line>{{"caixa1", key, server->word(), "9600", std::move(option)}});
        if (!eventually([&] { return msgget(key, 0) != -1; })) {
            throw std::runtime_error("dralixd never created its queue: " + daemon->err_text());
        }
    }
    printer_msg ask(const printer_msg& request, std::chrono::milliseconds limit = SOON) {
        auto reply = exchange(key, request, limit);
        EXPECT_TRUE(reply.has_value()) << "no reply; daemon said: " << daemon->err_text();
        return reply.value_or(printer_msg{});
    }
};

// Puts a request on the printer's queue without waiting for its reply.
void send_request(int key, printer_msg request, const reply_queue& replies) {
    int id = -1;
    ASSERT_TRUE(eventually([&] { return (id = msgget(key, 0)) != -1; }));
    request.reply_queue = replies.id();
    ASSERT_EQ(msgsnd(id, &request, PRINTER_MSG_TEXT_SIZE, 0), 0);
}

bool holds_socket(pid_t pid) {
    for (const std::string& f : open_files(pid)) {
        if (f.rfind("socket:", 0) == 0) return true;
    }
    return false;
}

// A letter of each handler and length rule (of letter_cases), the 0xFF
// bytes among them.
constexpr std::string_view exchange_letters = "!\"&'.CTZp";

TEST(DeviceServer, EveryExchangeReachesThePrinterByteForByte) {
    REQUIRE_SER2NET();
    for (server_mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        served_printer p(m, {});
        for (const letter_case& c : letter_cases) {
            if (exchange_letters.find(static_cast<char>(c.letter)) == std::string_view::npos) continue;
            SCOPED_TRACE(std::string(1, static_cast<char>(c.letter)));
            const letter_exchange x = expected_exchange(c);
            const std::size_t before = p.sim->commands().size();
            const printer_msg reply = p.ask(x.request);
            const auto commands = p.sim->commands();
            ASSERT_EQ(commands.size(), before + 1);
            EXPECT_EQ(commands.back(), x.printer_gets);
            EXPECT_EQ(reply.result_code, 0);
            EXPECT_EQ(reply.payload_len, x.reply.payload_len);
            EXPECT_EQ(to_hex(reply.payload, sizeof reply.payload), to_hex(x.reply.payload, sizeof x.reply.payload));
        }
        // Every byte value a frame may carry (all but ETX), the Telnet
        // escape 0xFF and CR among them, arrives unchanged.
        printer_msg binary = patterned('X', 0);
        int n = 1;
        for (int v = 0; v < 256; ++v) {
            if (v != 0x03) binary.payload[n++] = static_cast<unsigned char>(v);
        }
        binary.payload_len = n;
        EXPECT_EQ(p.ask(binary).result_code, 0);
        EXPECT_EQ(p.sim->commands().back(), to_hex(binary.payload, static_cast<std::size_t>(n)));
    }
}

TEST(DeviceServer, DtroffDropsDtrAtTheServersPortAndConnectsForEachRequest) {
    REQUIRE_SER2NET();
    scratch_dir logs;
    const fs::path log = logs.path() / "lines.log";
    served_printer p(server_mode::rfc2217, {}, "#dtroff", modemshim_env(log));
    const auto workers = p.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    // Connected (DTR dropped) and closed once at start.
    ASSERT_TRUE(eventually([&] { return count_of(read_file(log), "DTR=0") >= 1; })) << read_file(log);
    ASSERT_TRUE(eventually([&] { return !holds_socket(workers[0]); }));
    for (int i = 0; i < 3; ++i) {
        const std::size_t drops_before = count_of(read_file(log), "DTR=0");
        EXPECT_EQ(p.ask(patterned('!')).result_code, 0);
        // The server dropped DTR for this request, and the connection is
        // gone before the reply.
        EXPECT_GT(count_of(read_file(log), "DTR=0"), drops_before) << read_file(log);
        EXPECT_FALSE(holds_socket(workers[0]));
    }
    EXPECT_EQ(p.sim->commands().size(), 3u);
    EXPECT_EQ(p.daemon->workers(), workers);
}

TEST(DeviceServer, WithoutDtroffTheConnectionIsHeld) {
    REQUIRE_SER2NET();
    served_printer p(server_mode::rfc2217, {});
    const auto workers = p.daemon->wait_workers(1);
    ASSERT_EQ(workers.size(), 1u);
    EXPECT_EQ(p.ask(patterned('!')).result_code, 0);
    EXPECT_TRUE(holds_socket(workers[0]));
    EXPECT_EQ(p.ask(patterned('!')).result_code, 0);
    EXPECT_EQ(p.daemon->workers(), workers);
}

TEST(DeviceServer, AServerKilledMidExchangeIsALostPort) {
    REQUIRE_SER2NET();
    for (server_mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        served_printer p(m, {"--delay", "3000"});
        const auto workers = p.daemon->wait_workers(1);
        ASSERT_EQ(workers.size(), 1u);
        reply_queue first, second;
        send_request(p.key, patterned('!'), first);
        ASSERT_TRUE(eventually([&] { return p.sim->commands().size() == 1; }));
        send_request(p.key, patterned('!'), second);
        // The printer's ACK on its way back, most likely (the reply frame
        // comes seconds later).
        std::this_thread::sleep_for(500ms);
        const int port = p.server->port();
        p.server->kill_now();
        // The exchange in progress fails (no reply, or not acknowledged when
        // the ACK was lost with the server); the request behind it never
        // reached the printer.
        const auto a = first.wait(SOON);
        const auto b = second.wait(SOON);
        ASSERT_TRUE(a && b) << p.daemon->err_text();
        EXPECT_TRUE(a->result_code == DRALIX_NO_REPLY || a->result_code == DRALIX_NOT_DELIVERED) << a->result_code;
        EXPECT_EQ(b->result_code, DRALIX_PORT_FAILED);
        // The worker is replaced; the new one finds nothing listening.
        const std::string refused = "ERRO: Falha abertura porta serial. [" + std::string(name_of(m)) +
                                    "://127.0.0.1:" + std::to_string(port) + ": Connection refused]";
        ASSERT_TRUE(eventually([&] { return p.daemon->err_text().find(refused) != std::string::npos; }))
            << p.daemon->err_text();
        EXPECT_NE(p.daemon->err_text().find("ERRO: comunicacoes [1:caixa1]"), std::string::npos);
        // Once the server is back, a new worker serves again. (The printer
        // first answers the lost exchange, seconds later: a new worker
        // drops that late answer only once it is on the line.)
        std::this_thread::sleep_for(3500ms);
        ser2net_server again(fs::read_symlink(p.sim->link()), m, {}, port);
        EXPECT_EQ(p.ask(patterned('$'), std::chrono::seconds(30)).result_code, 0) << p.daemon->err_text();
        EXPECT_NE(p.daemon->workers(), workers);
        EXPECT_TRUE(eventually([&] {
            return p.daemon->err_text().find("AVISO: comunicacoes restabelecidas [caixa1") != std::string::npos;
        }));
    }
}

TEST(DeviceServer, AConnectionLostWhileIdleIsNoticedWithoutARequest) {
    REQUIRE_SER2NET();
    for (server_mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        served_printer p(m, {});
        EXPECT_EQ(p.ask(patterned('!')).result_code, 0);
        const auto workers = p.daemon->workers();
        const int port = p.server->port();
        p.server->kill_now();
        // The idle worker finds its connection closed and is replaced; the
        // new one finds nothing listening, and says so.
        const std::string refused = "ERRO: Falha abertura porta serial. [" + std::string(name_of(m)) +
                                    "://127.0.0.1:" + std::to_string(port) + ": Connection refused]";
        EXPECT_TRUE(eventually([&] { return p.daemon->err_text().find(refused) != std::string::npos; }))
            << p.daemon->err_text();
        EXPECT_NE(p.daemon->workers(), workers);
        // Back again: served, and nothing more reached the printer meanwhile.
        ser2net_server again(fs::read_symlink(p.sim->link()), m, {}, port);
        EXPECT_EQ(p.ask(patterned('!'), std::chrono::seconds(30)).result_code, 0) << p.daemon->err_text();
        EXPECT_EQ(p.sim->commands().size(), 2u);
    }
}

TEST(DeviceServer, EntriesNamingOneEndpointTakeTurnsEachAtItsOwnSpeed) {
    REQUIRE_SER2NET();
    scratch_dir links{"drx"};
    queue_keys keys;
    const int k1 = keys.add(), k2 = keys.add();
    sim_printer sim(links.path() / "p0", {"--echo-speed"});
    ser2net_server server(fs::read_symlink(sim.link()), server_mode::rfc2217);
    daemon_run d({{"caixa1", k1, server.word(), "9600"}, {"caixa2", k2, server.word(), "4800"}});
    // The server takes one connection at a time: each request connects,
    // sets its entry's speed on the server's port, and lets go.
    for (int round = 0; round < 3; ++round) {
        for (const auto& [key, speed] : {std::pair{k1, "9600"}, std::pair{k2, "4800"}}) {
            SCOPED_TRACE(speed);
            const auto reply = exchange(key, patterned('\''), std::chrono::seconds(30));
            ASSERT_TRUE(reply.has_value()) << d.err_text();
            EXPECT_EQ(reply->result_code, 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply->payload),
                                  static_cast<std::size_t>(reply->payload_len)),
                      std::string(" 000") + speed);
        }
    }
    for (pid_t w : d.workers()) EXPECT_FALSE(holds_socket(w));
}

struct unreachable_case {
    std::string word;
    std::string reason;
};

TEST(DeviceServer, AnEndpointThatCannotBeReachedAnswers1008WithTheReason) {
    const int port = test_support::free_loopback_port();  // nothing listens there
    const unreachable_case cases[] = {
        {"tcp://127.0.0.1:" + std::to_string(port), "Connection refused"},
        {"rfc2217://[::1]:" + std::to_string(port), ""},  // refused, or no IPv6 here
        {"rfc2217://no..such:4001", "Name or service not known"},  // fails before any query leaves the host
        {"tcp://no-port-here", "no port"},
    };
    for (const unreachable_case& c : cases) {
        SCOPED_TRACE(c.word);
        queue_keys keys;
        const int key = keys.add();
        daemon_run d({{"caixa1", key, c.word, "9600"}});
        const auto reply = exchange(key, patterned('!'));
        ASSERT_TRUE(reply.has_value()) << d.err_text();
        EXPECT_EQ(reply->result_code, DRALIX_PORT_FAILED);
        const std::string line = "ERRO: Falha abertura porta serial. [" + c.word + ": " + c.reason;
        EXPECT_TRUE(eventually([&] { return d.err_text().find(line) != std::string::npos; })) << d.err_text();
    }
}

TEST(DeviceServer, AServerThatStopsAnsweringGivesEachRequestAnOutcome) {
    REQUIRE_SER2NET();
    for (server_mode m : both_modes) {
        SCOPED_TRACE(name_of(m));
        served_printer p(m, {});
        EXPECT_EQ(p.ask(patterned('!')).result_code, 0);
        p.server->suspend();
        // No acknowledgement comes within the send time-out: not delivered.
        // Meanwhile the state shows the exchange in progress, and its end
        // is logged as a time-out.
        const fs::path state = p.daemon->dir() / "dralixd.run" / "caixa1.state";
        int result = -1;
        std::thread asker([&] { result = p.ask(patterned('!'), std::chrono::seconds(60)).result_code; });
        const bool shown = eventually([&] {
            const std::string st = read_file(state);
            return st.find("exchange_since=") != std::string::npos && st.find("exchange_since=0\n") == std::string::npos;
        });
        asker.join();
        EXPECT_TRUE(shown) << read_file(state);
        EXPECT_EQ(result, DRALIX_NOT_DELIVERED);
        // The line comes after the reply: the client is not kept waiting for it.
        const std::string timed_out = "ERRO: Tempo esgotado na troca com a impressora [caixa1: 1 vezes]\n";
        EXPECT_TRUE(eventually([&] { return count_of(p.daemon->err_text(), timed_out) >= 1; })) << p.daemon->err_text();
        EXPECT_EQ(count_of(p.daemon->err_text(), timed_out), 1u) << p.daemon->err_text();
        EXPECT_NE(read_file(state).find("exchange_since=0\n"), std::string::npos) << "the exchange is over";
        p.server->resume();
        // Served again once it answers (the first request may still meet
        // the late answers to the frames sent meanwhile).
        result = -1;
        for (int i = 0; i < 3 && result != 0; ++i) result = p.ask(patterned('!'), std::chrono::seconds(60)).result_code;
        EXPECT_EQ(result, 0) << p.daemon->err_text();
    }
}

}  // namespace
}  // namespace dtest
