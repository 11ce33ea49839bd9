// A reload that gives a printer a new key while its worker is in an
// exchange: the old worker and the new one must not both keep the printer's
// state (its state file and the copy its successor takes up), or the state
// names a worker that is gone and loses what the other one counted.
#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

namespace dtest {
namespace {

bool gone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

void write_conf(const fs::path& dir, const std::vector<conf_line>& lines) {
    std::ofstream(dir / "arq_conf.tmp", std::ios::binary) << conf_text_of(lines);
    fs::rename(dir / "arq_conf.tmp", dir / "arq_conf.dat");
}

// One field of the printer's state file ("" when there is none).
std::string state_field(const daemon_run& d, const std::string& printer, const std::string& field) {
    std::istringstream in(read_file(d.dir() / "dralixd.run" / (printer + ".state")));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + "=", 0) == 0) return line.substr(field.size() + 1);
    }
    return "";
}

TEST(ReloadState, ANewKeyWaitsForTheOldWorkerOfTheName) {
    scratch_dir links;
    queue_keys keys;
    // The printer takes its command at once and answers three seconds later
    // (C waits 90 s for it), echoing the command.
    sim_printer sim(links.path() / "p0", {"--echo", "--delay", "3000"});
    const int old_key = keys.add();
    const int new_key = keys.add();
    daemon_run d(std::vector<conf_line>{{"caixa1", old_key, sim.link().string()}});
    const std::vector<pid_t> first = d.wait_workers(1);
    ASSERT_EQ(first.size(), 1u);
    const pid_t old_worker = first[0];

    auto old_answer = std::async(std::launch::async, [&] { return exchange(old_key, make_request("Cold", 4)); });
    ASSERT_TRUE(eventually([&] { return sim.commands().size() == 1; })) << d.err_text();
    write_conf(d.dir(), {{"caixa1", new_key, sim.link().string()}});
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);

    // The old worker finishes the exchange it was in, answers and ends.
    const auto old_reply = old_answer.get();
    ASSERT_TRUE(old_reply.has_value()) << d.err_text();
    EXPECT_EQ(old_reply->result_code, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(old_reply->payload), 8), " 000Cold");
    ASSERT_TRUE(eventually([&] { return gone(old_worker); }));

    // The new worker serves the new key.
    const auto new_reply = exchange(new_key, make_request("Cnew", 4));
    ASSERT_TRUE(new_reply.has_value()) << d.err_text();
    EXPECT_EQ(new_reply->result_code, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(new_reply->payload), 8), " 000Cnew");
    const std::vector<pid_t> now = d.wait_workers(1);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old_worker);

    // The state names the worker that serves, and it counts both requests:
    // the new worker took up the old one's state once that had ended.
    ASSERT_TRUE(eventually([&] { return state_field(d, "caixa1", "served_count") == "2"; }))
        << read_file(d.dir() / "dralixd.run" / "caixa1.state");
    EXPECT_EQ(state_field(d, "caixa1", "pid"), std::to_string(now[0]));
    EXPECT_EQ(d.fault_text(), "");
}

}  // namespace
}  // namespace dtest
