// dralixctl watch against the installed daemon with simulated printers:
// the events a store's operator sees, and the command run for each.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/msg.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace dtest {
namespace {

std::string rundir_of(const daemon_run& d) { return (d.dir() / "dralixd.run").string(); }

// Whether a line of `text` begins with `head` and ends with `tail`.
bool has_line(const std::string& text, const std::string& head, const std::string& tail) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(head, 0) == 0 && line.size() >= head.size() + tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// dralixctl watch on a daemon's runtime folder, its events read from a
// pipe, its own lines kept in a file; ready once it follows the folder.
class watcher {
public:
    watcher(const daemon_run& d, const fs::path& scratch, std::vector<std::string> extra = {})
        : watcher(rundir_of(d), scratch, std::move(extra)) {}
    watcher(const std::string& rundir, const fs::path& scratch, std::vector<std::string> extra = {})
        : err_(scratch / "watch.err") {
        spawn_options o;
        o.argv = {DRALIXCTL_BIN, "--runtime-dir", rundir, "watch"};
        o.argv.insert(o.argv.end(), extra.begin(), extra.end());
        o.stdout_pipe = true;
        o.stderr_file = err_;
        proc_ = std::make_unique<child_process>(o);
        ready_ = eventually([&] { return err_text().find("dralixctl watch: following ") != std::string::npos; },
                            SOON);
    }
    bool ready() const { return ready_; }
    // Waits for the event's line: `kind`, and the printer's name (or null).
    bool wait_for(const std::string& kind, const std::string& printer = "") {
        const std::string printer_json = printer.empty() ? "null" : "\"" + printer + "\"";
        return proc_->wait_for_output("{\"event\":\"" + kind + "\",\"printer\":" + printer_json + ",", SOON);
    }
    bool wait_for_text(const std::string& text) { return proc_->wait_for_output(text, SOON); }
    // The lines read so far (by the waits).
    std::string out() const { return proc_->output(); }
    std::string err_text() const { return read_file(err_); }
    // The kinds of the events so far, one word each in order, less those
    // of `left_out`.
    std::string kinds(const std::string& left_out = "") const {
        std::string all;
        static const std::regex event("\\{\"event\":\"([a-z_]+)\"");
        const std::string text = out();
        for (auto it = std::sregex_iterator(text.begin(), text.end(), event); it != std::sregex_iterator(); ++it) {
            if ((*it)[1].str() != left_out) all += (all.empty() ? "" : " ") + (*it)[1].str();
        }
        return all;
    }
    int stop() { return proc_->stop(); }

private:
    fs::path err_;
    std::unique_ptr<child_process> proc_;
    bool ready_ = false;
};

// A printer unplugged and plugged back, two reloads, a refused file and
// the daemon's stop, with a command that hangs on the first event: each
// event once, in order; the hung command is cut at its time-out and the
// next runs; a repeat within the quiet interval runs nothing.
TEST(Watch, PrinterDaemonAndConfigurationEvents) {
    scratch_dir scratch;
    queue_keys keys;
    const int key = keys.add();
    const fs::path link = scratch.path() / "p0";
    auto sim = std::make_unique<sim_printer>(link, std::vector<std::string>{});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, link.string()}});
    ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
    ASSERT_EQ(exchange(key, make_request("s")).value_or(printer_msg{}).result_code, 0) << d.err_text();

    const fs::path ran = scratch.path() / "ran.txt";
    const std::string command = "echo \"$DRALIX_EVENT|$DRALIX_PRINTER|$DRALIX_REASON|$DRALIX_TIME|$DRALIX_PID\" >> '" +
                                ran.string() + "'; [ \"$DRALIX_EVENT\" != failing ] || exec sleep 1000";
    watcher w(d, scratch.path(), {"--exec", command, "--timeout", "2", "--quiet-interval", "3600"});
    ASSERT_TRUE(w.ready()) << w.err_text();

    // Unplugged: the worker finds its port gone at the next request (which
    // may be in doubt), ends, and fails at every restart.
    sim.reset();
    ASSERT_TRUE(exchange(key, make_request("s"), 60s).has_value()) << d.err_text();
    ASSERT_TRUE(w.wait_for("failing", "caixa1")) << w.out() << w.err_text() << d.err_text();
    sim = std::make_unique<sim_printer>(link, std::vector<std::string>{});
    ASSERT_TRUE(w.wait_for("restored", "caixa1")) << w.out() << w.err_text() << d.err_text();

    // The same file twice: two reloads, one command.
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(w.wait_for("reloaded")) << w.out() << d.err_text();
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(w.wait_for_text(",\"generation\":3}")) << w.out() << w.err_text() << d.err_text();
    std::ofstream(d.dir() / "arq_conf.dat", std::ios::trunc) << conf_text_of({{"caixa1", key, link.string(), "300"}});
    ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
    ASSERT_TRUE(w.wait_for("refused")) << w.out() << d.err_text();
    d.process().stop();
    ASSERT_TRUE(w.wait_for("stopped")) << w.out();

    // Every command has run (or was cut) once the last has.
    ASSERT_TRUE(eventually([&] { return count_of(w.err_text(), "stopped: command exited with status 0") == 1; }))
        << w.err_text();
    EXPECT_EQ(w.kinds("in_doubt"), "failing restored reloaded reloaded refused stopped") << w.out();
    const std::string out = w.out();
    EXPECT_TRUE(std::regex_search(out, std::regex("\\{\"event\":\"failing\",\"printer\":\"caixa1\",\"time\":\"[-0-9T:]+Z\","
                                                  "\"reason\":\"ERRO: [^\"]+\",\"since\":\"[-0-9T:]+Z\"\\}\n")))
        << out;
    EXPECT_TRUE(has_line(out, "{\"event\":\"refused\",\"printer\":null,", ",\"reason\":\"Configuracao velocidade "
                                                                          "incorreta [300]\",\"generation\":4}"))
        << out;
    EXPECT_TRUE(has_line(out, "{\"event\":\"stopped\",\"printer\":null,",
                         ",\"reason\":\"\",\"pid\":" + std::to_string(d.pid()) + "}"))
        << out;

    const std::string err = w.err_text();
    EXPECT_EQ(count_of(err, "dralixctl watch: failing caixa1: command killed at its time-out of 2 s\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "dralixctl watch: restored caixa1: command exited with status 0\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "dralixctl watch: reloaded: command exited with status 0\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "dralixctl watch: reloaded: not run: within the quiet interval\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "dralixctl watch: refused: command exited with status 0\n"), 1u) << err;

    // What each command was given, in order.
    std::istringstream lines(read_file(ran));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("in_doubt|", 0) != 0) got.push_back(line);  // the unplugging request's, if any
    }
    const std::string when = "\\|[-0-9T:]+Z\\|";
    const std::vector<std::string> expected = {
        "failing\\|caixa1\\|ERRO: .*" + when,
        "restored\\|caixa1\\|" + when,
        "reloaded\\|\\|" + when,
        "refused\\|\\|Configuracao velocidade incorreta \\[300\\]" + when,
        "stopped\\|\\|" + when + std::to_string(d.pid()),
    };
    ASSERT_EQ(got.size(), expected.size()) << read_file(ran);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(std::regex_match(got[i], std::regex(expected[i]))) << got[i];
    }
    EXPECT_EQ(w.stop(), 0);
}

// A printer that never answers: the client gets 1000, watch an "in_doubt"
// naming the result and the command. A supervisor killed outright leaves
// its process id file: watch tells it stopped all the same.
TEST(Watch, ReplyInDoubtAndSupervisorKilled) {
    scratch_dir scratch;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(scratch.path() / "p0", {"--no-reply"});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
    ASSERT_TRUE(eventually([&] { return msgget(key, 0) != -1; })) << d.err_text();
    watcher w(d, scratch.path());
    ASSERT_TRUE(w.ready()) << w.err_text();
    ASSERT_EQ(exchange(key, make_request("s"), 60s).value_or(printer_msg{}).result_code, 1000) << d.err_text();
    ASSERT_TRUE(w.wait_for("in_doubt", "caixa1")) << w.out() << w.err_text();
    EXPECT_TRUE(std::regex_search(w.out(), std::regex("\\{\"event\":\"in_doubt\",\"printer\":\"caixa1\",\"time\":\"[-0-9T:]+Z\","
                                                      "\"reason\":\"1000: no valid reply from the printer\","
                                                      "\"result\":1000,\"command\":\"s\",\"at\":\"[-0-9T:]+Z\"\\}\n")))
        << w.out();
    ASSERT_EQ(kill(d.pid(), SIGKILL), 0);
    ASSERT_TRUE(w.wait_for("stopped")) << w.out() << w.err_text();
    EXPECT_TRUE(fs::exists(fs::path(rundir_of(d)) / "dralixd.pid"));
    EXPECT_EQ(w.kinds(), "in_doubt stopped") << w.out();
}

// A runtime folder that is not there yet, and goes when the daemon stops
// (as systemd's does): watch waits for it, and tells each start and stop.
TEST(Watch, DaemonStartedAndStoppedAsTheFolderComesAndGoes) {
    scratch_dir scratch;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(scratch.path() / "p0", {});
    const fs::path run = scratch.path() / "run";
    watcher w(run.string(), scratch.path());
    ASSERT_TRUE(w.ready()) << w.err_text();
    const std::vector<conf_line> conf{{"caixa1", key, sim.link().string()}};
    pid_t first = 0;
    {
        daemon_run d(conf, {"RUNTIME_DIRECTORY=" + run.string()});
        first = d.pid();
        ASSERT_TRUE(w.wait_for_text("\"event\":\"started\",\"printer\":null,")) << w.out() << d.err_text();
        d.process().stop();
        ASSERT_TRUE(w.wait_for("stopped")) << w.out();
    }
    fs::remove_all(run);
    daemon_run again(conf, {"RUNTIME_DIRECTORY=" + run.string()});
    ASSERT_TRUE(w.wait_for_text("\"pid\":" + std::to_string(again.pid()) + "}")) << w.out() << again.err_text();
    EXPECT_EQ(w.kinds(), "started stopped started") << w.out();
    EXPECT_TRUE(has_line(w.out(), "{\"event\":\"started\",", "\"pid\":" + std::to_string(first) + "}")) << w.out();
}

// Events that come while a command runs wait, 64 at most: beyond, the
// oldest is dropped with one line. A watch that is stopped takes its
// running command with it.
TEST(Watch, WaitingEventsBoundedAndStoppedWithTheirCommand) {
    scratch_dir scratch;
    queue_keys keys;
    const int key = keys.add();
    sim_printer sim(scratch.path() / "p0", {});
    daemon_run d(std::vector<conf_line>{{"caixa1", key, sim.link().string()}});
    ASSERT_EQ(d.wait_workers(1).size(), 1u) << d.err_text();
    const fs::path hung = scratch.path() / "hung.pid";
    watcher w(d, scratch.path(),
              {"--exec", "echo $$ > '" + hung.string() + "'; exec sleep 1000", "--timeout", "3600",
               "--quiet-interval", "0"});
    ASSERT_TRUE(w.ready()) << w.err_text();
    // One reload seen at a time: the first runs the command, which hangs;
    // 65 more wait, one too many.
    for (int generation = 2; generation <= 67; ++generation) {
        ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
        ASSERT_TRUE(w.wait_for_text(",\"generation\":" + std::to_string(generation) + "}"))
            << generation << "\n" << d.err_text();
    }
    ASSERT_TRUE(eventually([&] { return !read_file(hung).empty(); })) << w.err_text();
    const pid_t command = static_cast<pid_t>(std::stol(read_file(hung)));
    ASSERT_TRUE(eventually([&] {
        return count_of(w.err_text(), "dralixctl watch: reloaded: not run: too many events waiting, the oldest "
                                      "dropped\n") == 1;
    })) << w.err_text();
    EXPECT_EQ(w.stop(), 0);
    EXPECT_EQ(test_support::process_state(command), '?') << "the hung command outlived watch";
    EXPECT_EQ(count_of(w.err_text(), "not run"), 1u) << w.err_text();
}

// Options that do not fit are refused with the usage (2); a runtime folder
// any account may write is refused with the reason (1), before anything
// is followed.
TEST(Watch, RefusedCommandLinesAndFolders) {
    scratch_dir scratch;
    const fs::path open_folder = scratch.path() / "open";
    fs::create_directory(open_folder);
    fs::permissions(open_folder, fs::perms::all);
    struct line_case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<line_case> cases = {
        {{"watch", "--timeout", "0"}, 2, "usage: dralixctl"},
        {{"watch", "--quiet-interval", "-1"}, 2, "usage: dralixctl"},
        {{"watch", "--timeout", "5s"}, 2, "usage: dralixctl"},
        {{"watch", "extra"}, 2, "usage: dralixctl"},
        {{"watch", "--json"}, 2, "usage: dralixctl"},
        {{"status", "--exec", "true"}, 2, "usage: dralixctl"},
        {{"--runtime-dir", open_folder.string(), "watch"}, 1,
         "dralixctl watch: " + open_folder.string() + ": writable by others (mode 0777)"},
    };
    for (const line_case& c : cases) {
        spawn_options o;
        o.argv = {DRALIXCTL_BIN};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.stderr_file = scratch.path() / "err.txt";
        fs::remove(o.stderr_file);
        child_process p(o);
        const auto status = p.wait_exit(SOON);
        ASSERT_TRUE(status.has_value()) << c.args[1];
        EXPECT_EQ(test_support::exit_code(*status), c.status) << c.args[1];
        EXPECT_EQ(read_file(o.stderr_file).rfind(c.err, 0), 0u) << read_file(o.stderr_file);
    }
}

}  // namespace
}  // namespace dtest
