// The health probe while idle and the accounting record of each request,
// against the installed daemon with simulated printers: a printer that dies
// or goes wrong while no till asks is shown failing, and restored once it
// is back; a till's request never waits for more than the probe's exchange
// and is the only one counted; every request leaves one record naming its
// account, never a byte of its payload.
#include "accounts.h"
#include "dralix.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace dtest;

// The probe's status request as the printer receives it.
const std::string PROBE_HEX = "4230303030";  // "B0000"

// The printer's state as the daemon publishes it: one field.
std::string state_field(const daemon_run& d, const std::string& field) {
    std::istringstream in(read_file(d.dir() / "dralixd.run" / "caixa1.state"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + "=", 0) == 0) return line.substr(field.size() + 1);
    }
    return "";
}

std::size_t probes_seen(const sim_printer& sim) {
    std::size_t n = 0;
    for (const std::string& c : sim.commands()) n += c == PROBE_HEX ? 1 : 0;
    return n;
}

// How a printer goes wrong while no till asks, and the line that says so.
struct probe_case {
    std::string label;
    std::vector<std::string> faulty_sim;  // the printer put in its place; empty: none (killed)
    std::string line;                     // the failure's line, up to its end
};

void PrintTo(const probe_case& c, std::ostream* os) { *os << c.label; }

class ProbeWhileIdle : public ::testing::TestWithParam<probe_case> {};

// A healthy printer is probed and stays serving, with nothing counted;
// then it goes wrong without any request: failing, with its line; a
// healthy printer put back is restored, and only a till's request counts.
TEST_P(ProbeWhileIdle, AFailingPrinterShowsWithoutARequestAndIsRestored) {
    const probe_case& c = GetParam();
    printer_rig r({}, "#probe=1");
    ASSERT_TRUE(eventually([&] { return probes_seen(*r.sim) >= 2; })) << r.daemon->err_text();
    EXPECT_EQ(state_field(*r.daemon, "phase"), "serving");
    EXPECT_EQ(state_field(*r.daemon, "served_count"), "0") << "a probe is no till's request";

    r.sim.reset();
    if (!c.faulty_sim.empty()) r.sim = std::make_unique<sim_printer>(r.links.path() / "p0", c.faulty_sim);
    ASSERT_TRUE(eventually([&] { return state_field(*r.daemon, "phase") == "failing"; })) << r.daemon->err_text();
    ASSERT_TRUE(eventually([&] { return r.daemon->err_text().find(c.line) != std::string::npos; }))
        << r.daemon->err_text();

    r.sim = std::make_unique<sim_printer>(r.links.path() / "p0", std::vector<std::string>{});
    ASSERT_TRUE(eventually([&] { return state_field(*r.daemon, "phase") == "serving"; })) << r.daemon->err_text();
    EXPECT_NE(r.daemon->err_text().find("AVISO: comunicacoes restabelecidas [caixa1: "), std::string::npos);
    EXPECT_EQ(state_field(*r.daemon, "served_count"), "0");
    EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
    EXPECT_TRUE(eventually([&] { return state_field(*r.daemon, "served_count") == "1"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProbeWhileIdle,
    ::testing::Values(probe_case{"killed", {}, "ERRO: comunicacoes [1:caixa1]"},
                      probe_case{"silent", {"--no-reply"}, "ERRO: Impressora nao responde [caixa1: 1000]"},
                      probe_case{"failing_status", {"--reply-for", "B=xx171"}, "ERRO: Impressora em falha [caixa1: 171]"}),
    [](const ::testing::TestParamInfo<probe_case>& name_of) { return name_of.param.label; });

// The daemon-wide interval, and a till's request sent while a probe is at
// the printer: served once the probe's exchange is over, counted alone.
TEST(ProbeWhileIdle, ATillsRequestDuringAProbeIsServedAndCountedAlone) {
    printer_rig r({"--delay", "500"}, "", {"DRALIXD_PROBE_INTERVAL=1"});
    ASSERT_TRUE(eventually([&] { return probes_seen(*r.sim) >= 1; })) << r.daemon->err_text();
    const std::size_t before = r.sim->commands().size();
    ASSERT_TRUE(eventually([&] { return r.sim->commands().size() > before; }));  // a probe just began
    const printer_msg reply = r.ask(make_request("s"));
    EXPECT_EQ(reply.result_code, 0);
    EXPECT_TRUE(eventually([&] { return state_field(*r.daemon, "served_count") == "1"; }))
        << read_file(r.daemon->dir() / "dralixd.run" / "caixa1.state");
    EXPECT_EQ(state_field(*r.daemon, "served_letter"), std::to_string(static_cast<int>('s')));
    EXPECT_EQ(state_field(*r.daemon, "phase"), "serving");
}

// An entry's "#probe=0" turns off the daemon-wide probe for it.
TEST(ProbeWhileIdle, AnEntryMayTurnTheProbeOff) {
    printer_rig r({}, "#probe=0", {"DRALIXD_PROBE_INTERVAL=1"});
    // A request after two intervals: the printer got only it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
    EXPECT_EQ(r.sim->commands(), std::vector<std::string>{"73"});
}

// Two client accounts in the daemon's group (root's, as the tests run as
// root): ids of their own, apart from those of accounts.h, which other
// tests take turns with.
constexpr uid_t ACCOUNTED_A = 64111;
constexpr uid_t ACCOUNTED_B = 64112;

// The daemon's accounting lines.
std::vector<std::string> records_of(const daemon_run& d) {
    std::vector<std::string> out;
    std::istringstream in(d.raw_err_text());
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(ACCOUNT_RECORD, 0) == 0) out.push_back(line);
    }
    return out;
}

// Bytes that stand only in the requests' payloads.
constexpr std::string_view MARK = "QZPAYMARK";

// Two accounts print, each through the library: each record names its
// account and process, the letter and length, and never a payload byte; a
// request of the service's own queue, without a pledge, names none.
TEST(Accounting, EachRequestNamesItsAccountAndNoPayload) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    printer_rig r({}, "", {"DRALIX_QUEUE_ACCESS=group"});
    const int key = r.key;
    std::vector<std::pair<uid_t, pid_t>> clients;
    for (uid_t uid : {ACCOUNTED_A, ACCOUNTED_B}) {
        const pid_t pid = start_as(uid, true, [key] {
            dralix_client* c = dralix_open(key);
            if (c == nullptr) return 2;
            const std::string text = "X" + std::string(MARK) + "-123,45";
            printer_msg reply{};
            const int outcome = dralix_request(c, text.data(), static_cast<int>(text.size()), 0, 60'000, &reply);
            dralix_close(c);
            return outcome == DRALIX_REPLIED && reply.result_code == 0 ? 0 : 3;
        });
        EXPECT_EQ(exit_of(pid), 0);
        clients.emplace_back(uid, pid);
    }
    EXPECT_EQ(r.ask(make_request(std::string("!") + std::string(MARK), 10)).result_code, 0);

    ASSERT_TRUE(eventually([&] { return records_of(*r.daemon).size() == 3; })) << r.daemon->err_text();
    const auto records = records_of(*r.daemon);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string who = " uid=" + std::to_string(clients[i].first) + " pid=" + std::to_string(clients[i].second) +
                                " letra=X tamanho=17 resultado=0 tempo=";
        EXPECT_EQ(records[i].rfind("CONTA: caixa1 em=", 0), 0u) << records[i];
        EXPECT_NE(records[i].find(who), std::string::npos) << records[i];
    }
    EXPECT_NE(records[2].find(" uid=desconhecido pid=desconhecido letra=! tamanho=10 resultado=0 tempo="),
              std::string::npos)
        << records[2];
    EXPECT_EQ(r.daemon->raw_err_text().find(MARK), std::string::npos) << r.daemon->raw_err_text();
}

// DRALIXD_ACCOUNTING=off: no record; anything else keeps them.
TEST(Accounting, OneSettingTurnsTheRecordsOff) {
    for (const auto& [setting, records] : {std::pair<std::string, std::size_t>{"off", 0}, {"on", 1}}) {
        SCOPED_TRACE(setting);
        printer_rig r({}, "", {"DRALIXD_ACCOUNTING=" + setting});
        EXPECT_EQ(r.ask(make_request("s")).result_code, 0);
        ASSERT_TRUE(eventually([&] { return state_field(*r.daemon, "served_count") == "1"; }));
        EXPECT_EQ(records_of(*r.daemon).size(), records) << r.daemon->err_text();
    }
}

}  // namespace
