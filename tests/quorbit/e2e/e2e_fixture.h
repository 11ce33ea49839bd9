// End-to-end fixture: the installed quorbit copied into a scratch folder of
// its own (its configuration lies beside it), a simulated printer on a pty
// linked as ./COM1 there, and runs of the program with its output collected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "pty_line.h"
#include "quorbit_log.h"
#include "scratch_dir.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
    int exit_code = -1;
    std::string out;
};

using test_support::read_file;
using test_support::write_file;

class QuorbitRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        scratch_ = std::make_unique<test_support::scratch_dir>("qrb-e2e");
        dir_ = scratch_->path();
        fs::create_directories(dir_ / "bin");
        // A copy, not a link: the program finds its configuration beside
        // its own resolved path.
        fs::copy_file(fs::path(QRB_INSTALL_PREFIX) / "bin" / "quorbit", exe());
        fs::create_directory_symlink(fs::path(QRB_INSTALL_PREFIX) / "lib", dir_ / "lib");
        env_["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    }
    void TearDown() override
    {
        sim_.reset();
        scratch_.reset();
    }

    fs::path exe() const { return dir_ / "bin" / "quorbit"; }
    fs::path config() const { return dir_ / "bin" / "quorbit.QRB"; }

    void write_config(const std::string& port, int show, int type, const std::string& cmd = "cmd.txt",
                     const std::string& reply = "reply.txt")
    {
        write_file(config(), port + "\r\n" + cmd + "\r\n" + reply + "\r\n" + std::to_string(show) + "\r\n" +
                                std::to_string(type) + "\r\n");
    }

    void start_sim(std::vector<std::string> args)
    {
        sim_.reset();  // the old one removes its link before the new one makes it
        args.insert(args.begin(), {"--link", (dir_ / "COM1").string()});
        test_support::printer_sim_options installed;
        installed.program = fs::path(QRB_INSTALL_PREFIX) / "bin" / "printer-sim";
        installed.cwd = dir_;
        sim_ = test_support::start_printer_sim(args, installed);
    }

    // With the modem-line shim, so that the pty has CTS (on unless told).
    Result run(std::vector<std::string> args = {}, bool cts = true,
               const std::map<std::string, std::string>& extra_env = {})
    {
        std::map<std::string, std::string> env = shim_env(cts);
        for (const auto& [k, v] : extra_env)
            env.insert({k, v});
        return run_with(std::move(args), env);
    }
    // The environment of a run with the shim (and the fixture's own).
    std::map<std::string, std::string> shim_env(bool cts) const
    {
        std::map<std::string, std::string> env;
        test_support::modem_lines lines;
        lines.cts = cts ? test_support::modem_lines::cts_line::on : test_support::modem_lines::cts_line::off;
        test_support::add_modemshim_env(env, lines);
        for (const auto& [k, v] : env_)
            env[k] = v;
        return env;
    }
    Result run_with(std::vector<std::string> args, const std::map<std::string, std::string>& env)
    {
        return collect(*start(std::move(args), env));
    }

    // A run of the program in the folder, not yet waited for.
    std::unique_ptr<test_support::child_process> start(std::vector<std::string> args,
                                                       const std::map<std::string, std::string>& env)
    {
        test_support::spawn_options o;
        o.argv = {exe().string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = dir_;
        for (const auto& [k, v] : env)
            o.env.push_back(k + "=" + v);
        o.stdout_pipe = true;
        return std::make_unique<test_support::child_process>(o);
    }
    // Its output and exit status (128 + 9 when it had to be killed).
    static Result collect(test_support::child_process& run)
    {
        Result r;
        const auto status = run.finish(60s);
        r.exit_code = status ? test_support::exit_code(*status) : 128 + 9;
        r.out = run.output();
        return r;
    }

    std::string file(const std::string& name) const { return read_file(dir_ / name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

    // The log's messages without prefix and time stamp; the whole lines.
    std::vector<std::string> log_messages() const
    {
        std::vector<std::string> out;
        for (const auto& line : test_support::parse_quorbit_log(file("Quorbit.Log"))) {
            EXPECT_TRUE(line.well_formed) << "log line out of form: " << line.text;
            out.push_back(line.well_formed ? line.message : line.text);
        }
        return out;
    }
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> out;
        for (const auto& line : test_support::parse_quorbit_log(file("Quorbit.Log")))
            out.push_back(line.text);
        return out;
    }

    std::unique_ptr<test_support::scratch_dir> scratch_;
    fs::path dir_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<test_support::child_process> sim_;
};

}  // namespace e2e
