// Workers killed with SIGKILL at random while several clients keep sending
// to their printers: a request is lost only to a kill of its printer's
// worker, every other request gets exactly one reply, and each reply is
// the one to its own request.
#include "tagged.h"

#include <dralix.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <ostream>
#include <random>
#include <sys/msg.h>
#include <thread>

namespace dtest {
namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t PRINTERS = 3;
constexpr unsigned CLIENTS_PER_PRINTER = 3;
// Kills spread over a few seconds, each after a random pause in this range
// (ms): some strike busy workers, some idle ones, some fresh replacements.
constexpr int KILLS = 12;
constexpr int PAUSE_MIN_MS = 150;
constexpr int PAUSE_MAX_MS = 600;
// A request not answered within this long is taken as lost: it covers a
// worker's throttled restart and the queue ahead on a loaded machine.
constexpr auto REPLY_WAIT = SOON;
// A worker that is being killed may still take a request sent a moment
// after the kill was noted.
constexpr auto KILL_MARGIN = 200ms;

struct kill_note {
    std::size_t printer;
    steady::time_point at;
};

struct lost_note {
    std::size_t printer;
    steady::time_point sent;
    steady::time_point gave_up;
};

struct client_tally {
    unsigned long replies = 0;
    std::vector<lost_note> lost;
    std::string problems;
};

// The worker that holds `device` open, if any.
std::optional<pid_t> worker_on(const daemon_run& d, const std::string& device) {
    for (pid_t w : d.workers()) {
        const auto files = open_files(w);
        if (std::find(files.begin(), files.end(), device) != files.end()) return w;
    }
    return std::nullopt;
}

void run_client(int request_queue, std::size_t printer, unsigned who, const std::atomic<bool>& stop,
                client_tally& tally) {
    reply_queue replies;
    for (unsigned long seq = 1; !stop; ++seq) {
        printer_msg request = tagged('g', who, seq);
        request.reply_queue = replies.id();
        const auto sent = steady::now();
        if (msgsnd(request_queue, &request, PRINTER_MSG_TEXT_SIZE, 0) != 0) {
            tally.problems += "send failed; ";
            return;
        }
        const auto reply = replies.wait(REPLY_WAIT);
        if (!reply) {
            tally.lost.push_back({printer, sent, steady::now()});
            continue;
        }
        const std::string why = mismatch(request, *reply, 0);
        if (!why.empty()) tally.problems += "request " + std::to_string(seq) + ": " + why + "; ";
        ++tally.replies;
    }
    // Nothing more may come: every reply that came was matched to its own
    // request, and a lost request has none.
    if (replies.wait(1s)) tally.problems += "a reply after the last; ";
}

TEST(WorkerKills, EveryRequestNotBeingServedGetsExactlyItsOwnReply) {
    scratch_dir links;
    queue_keys keys;
    std::vector<std::unique_ptr<sim_printer>> sims;
    std::vector<conf_line> lines;
    std::vector<std::string> devices;
    for (std::size_t p = 0; p < PRINTERS; ++p) {
        sims.push_back(std::make_unique<sim_printer>(links.path() / ("p" + std::to_string(p)),
                                                     std::vector<std::string>{"--echo"}));
        devices.push_back(fs::read_symlink(sims.back()->link()).string());
        lines.push_back({"caixa" + std::to_string(p), keys.add(), sims.back()->link().string()});
    }
    daemon_run d(lines);
    std::vector<int> request_queues;
    for (const conf_line& l : lines) {
        int id = -1;
        ASSERT_TRUE(eventually([&] { return (id = msgget(l.key, 0)) != -1; })) << d.err_text();
        request_queues.push_back(id);
    }
    ASSERT_EQ(d.wait_workers(PRINTERS).size(), PRINTERS);

    std::atomic<bool> stop{false};
    std::vector<client_tally> tallies(PRINTERS * CLIENTS_PER_PRINTER);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        const std::size_t p = i % PRINTERS;
        clients.emplace_back(run_client, request_queues[p], p, static_cast<unsigned>(i), std::cref(stop),
                             std::ref(tallies[i]));
    }

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<kill_note> kills;
    for (int k = 0; k < KILLS; ++k) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(PAUSE_MIN_MS, PAUSE_MAX_MS)(random)));
        const std::size_t p = std::uniform_int_distribution<std::size_t>(0, PRINTERS - 1)(random);
        const auto victim = worker_on(d, devices[p]);
        if (!victim) continue;  // between a worker and its replacement
        kills.push_back({p, steady::now()});
        kill(*victim, SIGKILL);
    }
    stop = true;
    for (std::thread& t : clients) t.join();

    unsigned long replies = 0;
    std::vector<std::size_t> lost_per_printer(PRINTERS), kills_per_printer(PRINTERS);
    for (const kill_note& k : kills) ++kills_per_printer[k.printer];
    for (std::size_t i = 0; i < tallies.size(); ++i) {
        const client_tally& t = tallies[i];
        EXPECT_EQ(t.problems, "") << "client " << i;
        EXPECT_GT(t.replies, 0u) << "client " << i;
        replies += t.replies;
        for (const lost_note& l : t.lost) {
            ++lost_per_printer[l.printer];
            const bool killed_meanwhile = std::any_of(kills.begin(), kills.end(), [&](const kill_note& k) {
                return k.printer == l.printer && k.at + KILL_MARGIN >= l.sent && k.at <= l.gave_up;
            });
            EXPECT_TRUE(killed_meanwhile) << "client " << i << " lost a request to printer " << l.printer
                                          << " without a kill of its worker";
        }
    }
    EXPECT_FALSE(kills.empty());
    for (std::size_t p = 0; p < PRINTERS; ++p) {
        EXPECT_LE(lost_per_printer[p], kills_per_printer[p]) << "printer " << p;
    }
    RecordProperty("replies", static_cast<int>(replies));
    RecordProperty("kills", static_cast<int>(kills.size()));

    // Every printer is served again once the kills are over.
    for (std::size_t p = 0; p < PRINTERS; ++p) {
        printer_msg request = tagged('g', 9000 + static_cast<unsigned>(p), 1);
        const auto reply = ask(lines[p].key, request, SOON);
        ASSERT_TRUE(reply.has_value()) << "printer " << p << ": " << d.err_text();
        EXPECT_EQ(mismatch(request, *reply, 0), "") << "printer " << p;
    }
    EXPECT_EQ(d.wait_workers(PRINTERS).size(), PRINTERS);
    EXPECT_EQ(d.fault_text(), "");
}

// A worker killed while its printer works on a command, with a second
// request waiting: the printer's late reply to the killed command (of
// several lengths, coming half a second to five seconds after its ACK)
// arrives while the replacement lets the line fall quiet, or later, while
// it waits for the acknowledgement of the next command. Either way the
// next command reaches the printer once and gets its own reply, and the
// killed command is never sent again; its client learns that it is in
// doubt.
struct late_reply_case {
    const char* label;
    int delay_ms;     // from the printer's ACK to its reply frame
    int command_len;  // 'C' sends this many bytes, echoed in the reply
};

std::ostream& operator<<(std::ostream& os, const late_reply_case& c) { return os << c.label; }

class LateReply : public ::testing::TestWithParam<late_reply_case> {};

TEST_P(LateReply, ToAKilledCommandNeverMakesACommandPrintAgain) {
    const late_reply_case& c = GetParam();
    printer_rig r({"--echo", "--delay", std::to_string(c.delay_ms)});
    const auto first = r.daemon->wait_workers(1);
    ASSERT_EQ(first.size(), 1u);
    // The replacement starts at once only after a worker that ran a second.
    std::this_thread::sleep_for(1500ms);

    printer_msg killed = tagged('C', 1, 1);
    printer_msg next = tagged('C', 2, 1);
    killed.payload_len = next.payload_len = c.command_len;
    dralix_client* client = dralix_open(r.key);
    ASSERT_NE(client, nullptr);
    printer_msg killed_reply{};
    std::atomic<int> outcome{1};
    std::thread killed_client([&] { outcome = dralix_request_msg(client, &killed, 8000, &killed_reply); });
    const bool acknowledged = eventually([&] { return r.sim->commands().size() == 1; });
    if (acknowledged) {
        EXPECT_EQ(kill(first[0], SIGKILL), 0);
    }
    // The next request waits while the replacement starts.
    std::optional<printer_msg> reply;
    std::thread next_client([&] { reply = ask(r.key, next, 60s); });
    killed_client.join();
    next_client.join();
    dralix_close(client);
    ASSERT_TRUE(acknowledged) << r.daemon->err_text();
    EXPECT_EQ(outcome, DRALIX_IN_DOUBT);

    ASSERT_TRUE(reply.has_value()) << r.daemon->err_text();
    EXPECT_EQ(reply->result_code, 0);
    EXPECT_EQ(reply->payload_len, static_cast<int>(ECHO_STATUS.size()) + c.command_len);
    EXPECT_EQ(std::memcmp(reply->payload + ECHO_STATUS.size(), next.payload, static_cast<std::size_t>(c.command_len)),
              0);
    const std::string killed_line = to_hex(killed.payload, static_cast<std::size_t>(c.command_len));
    const std::string next_line = to_hex(next.payload, static_cast<std::size_t>(c.command_len));
    // Anything sent twice would have come by now: the printer answers a
    // resend within its delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms) + 500ms);
    EXPECT_EQ(r.sim->commands(), (std::vector<std::string>{killed_line, next_line}));
}

INSTANTIATE_TEST_SUITE_P(
    WorkerKills, LateReply,
    ::testing::Values(late_reply_case{"half_second_short", 500, 5}, late_reply_case{"one_and_a_half_seconds", 1500, 25},
                      late_reply_case{"three_seconds", 3000, 9}, late_reply_case{"three_seconds_long", 3000, 200},
                      late_reply_case{"five_seconds", 5000, 60}),
    [](const ::testing::TestParamInfo<late_reply_case>& name_of) { return std::string(name_of.param.label); });

}  // namespace
}  // namespace dtest
