// Fixture of the Wine tests: the cross-built Quorbit.exe and dralixser.dll
// copied into a scratch folder of their own, COM1 of the shared private prefix
// linked to a simulated printer's pty, and runs of `wine Quorbit.exe` with
// their output collected from files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "pty_line.h"
#include "quorbit_log.h"
#include "scratch_dir.h"

namespace wine {

namespace fs = std::filesystem;

// Wine starts slowly on a loaded machine; a run that needs longer is hung.
constexpr int RUN_WAIT_MS = 120000;
// The simulator announces its pty link within a second normally.
constexpr int SIMULATOR_WAIT_MS = 30000;
// How often a wait looks again.
constexpr auto POLL_STEP = std::chrono::milliseconds(20);

using test_support::read_file;
using test_support::write_file;

// A child process with standard output and error in files, in a process
// group of its own. Wine's own helpers may outlive a run: they are left
// alone once the run has ended.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env,
            const fs::path& out, const fs::path& err)
    {
        test_support::spawn_options o;
        o.argv = argv;
        o.cwd = cwd;
        // No display: Wine must not try to open windows.
        o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        for (const auto& [k, v] : env)
            o.env.push_back(k + "=" + v);
        o.stdin_file = "/dev/null";
        o.stdout_file = out;
        o.stderr_file = err;
        o.kill_leftovers = false;
        child_ = std::make_unique<test_support::child_process>(o);
    }

    // The exit status once the process has ended, or -1 when it had to be
    // killed after the wait.
    int wait(int timeout_ms)
    {
        const auto status = child_->finish(std::chrono::milliseconds(timeout_ms));
        return status ? test_support::exit_code(*status) : -1;
    }

private:
    std::unique_ptr<test_support::child_process> child_;
};

struct Result {
    int exit_code = -1;
    std::string out;
};

// Whether a run gets the modem-line shim, and with CTS on or off.
enum class Modem { None, CtsOn, CtsOff };

// One log line taken apart: port prefix, time stamp, message.
struct LogLine {
    std::string prefix;  // "COM1 - " or empty
    std::string stamp;   // "dd/mm/yyyy - hh:nn:ss: " with the regional separators
    std::string message;
};

class WineRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string prefix = read_file(QRB_WINE_STATE);
        while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == ' '))
            prefix.pop_back();
        prefix_ = prefix;
        ASSERT_FALSE(prefix_.empty()) << "no Wine prefix: " << QRB_WINE_STATE;
        ASSERT_TRUE(fs::is_directory(prefix_ / "dosdevices")) << prefix_;
        scratch_ = std::make_unique<test_support::scratch_dir>("qrb-wine");
        dir_ = scratch_->path();
        for (const char* name : {"Quorbit.exe", "dralixser.dll"})
            fs::copy_file(fs::path(QRB_WIN_INSTALL_DIR) / "bin" / name, dir_ / name);
    }
    void TearDown() override
    {
        if (regional_changed_)
            set_regional_formats(DEFAULT_SHORT_DATE, DEFAULT_TIME_FORMAT);
        sim_.reset();
        std::error_code ignored;
        fs::remove(com1(), ignored);
        scratch_.reset();
    }

    fs::path com1() const { return prefix_ / "dosdevices" / "com1"; }
    fs::path config() const { return dir_ / "Quorbit.QRB"; }

    // The name Wine gives a Unix path: the root is drive Z:.
    static std::string windows_path(const fs::path& p)
    {
        std::string text = "Z:" + p.string();
        for (char& c : text)
            if (c == '/')
                c = '\\';
        return text;
    }

    // COM1 of the prefix leads to the target (the simulator's pty link, or
    // nothing at all).
    void point_com1_at(const fs::path& target)
    {
        std::error_code ignored;
        fs::remove(com1(), ignored);
        fs::create_symlink(target, com1());
    }

    void write_config(const std::string& port, int show, int type)
    {
        write_file(config(), port + "\r\ncmd.txt\r\nreply.txt\r\n" + std::to_string(show) + "\r\n" +
                                std::to_string(type) + "\r\n");
    }

    void start_sim(std::vector<std::string> args)
    {
        sim_.reset();
        args.insert(args.begin(), {"--link", (dir_ / "COM1").string()});
        test_support::printer_sim_options installed;
        installed.program = QRB_PRINTER_SIM;
        installed.cwd = dir_;
        installed.stderr_file = dir_ / "sim.err";
        installed.limit = std::chrono::milliseconds(SIMULATOR_WAIT_MS);
        try {
            sim_ = test_support::start_printer_sim(args, installed);
        } catch (const std::exception& e) {
            FAIL() << e.what() << ": " << read_file(dir_ / "sim.err");
        }
        point_com1_at(dir_ / "COM1");
    }

    std::map<std::string, std::string> wine_env(Modem modem) const
    {
        std::map<std::string, std::string> env{
            {"WINEPREFIX", prefix_.string()},
            {"LC_ALL", "C"},  // the prefix's regional settings, whatever the machine's
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d"},
        };
        // Ptys have no modem lines: the shim gives them CTS and records DTR
        // and RTS. Wine's serial calls run in the program's own process.
        if (modem != Modem::None) {
            test_support::modem_lines lines;
            lines.cts = modem == Modem::CtsOn ? test_support::modem_lines::cts_line::on
                                              : test_support::modem_lines::cts_line::off;
            lines.log = dir_ / "modem.log";
            test_support::add_modemshim_env(env, lines);
        }
        for (const auto& [k, v] : extra_env_)
            env[k] = v;
        return env;
    }

    // `wine <args>` in the test folder.
    Result wine(std::vector<std::string> args, Modem modem = Modem::None)
    {
        args.insert(args.begin(), QRB_WINE);
        Process p(args, dir_, wine_env(modem), dir_ / "stdout.bin", dir_ / "wine.err");
        Result r;
        r.exit_code = p.wait(RUN_WAIT_MS);
        r.out = read_file(dir_ / "stdout.bin");
        return r;
    }

    Result run(std::vector<std::string> args = {}, Modem modem = Modem::CtsOn)
    {
        args.insert(args.begin(), "./Quorbit.exe");
        return wine(std::move(args), modem);
    }

    // Another Windows program holding the file open for "read" or "write",
    // until the returned process goes.
    std::unique_ptr<Process> hold_file(const std::string& name, const std::string& mode)
    {
        auto holder = std::make_unique<Process>(
            std::vector<std::string>{QRB_WINE, QRB_HOLD_FILE_EXE, name, mode, std::to_string(RUN_WAIT_MS / 1000)}, dir_,
            wine_env(Modem::None), dir_ / "holder.out", dir_ / "wine.err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RUN_WAIT_MS);
        while (read_file(dir_ / "holder.out").find("holding") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "hold_file.exe did not open " << name;
                break;
            }
            std::this_thread::sleep_for(POLL_STEP);
        }
        return holder;
    }

    // Sets the regional short date and time formats, from which Windows
    // derives the date and time separators; the test's end restores them.
    void set_regional_formats(const std::string& short_date, const std::string& time_format)
    {
        regional_changed_ = short_date != DEFAULT_SHORT_DATE || time_format != DEFAULT_TIME_FORMAT;
        for (const auto& [name, value] : {std::pair{"sShortDate", short_date}, std::pair{"sTimeFormat", time_format}}) {
            const Result r = wine({"reg", "add", "HKCU\\Control Panel\\International", "/v", name, "/d", value, "/f"},
                                  Modem::None);
            ASSERT_EQ(r.exit_code, 0) << name << "=" << value;
        }
    }

    std::string file(const std::string& name) const { return read_file(dir_ / name); }
    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

    // The log's lines, each taken apart with the given separators; a line
    // that does not have the form fails the test.
    std::vector<LogLine> log_entries(char date = '/', char time = ':') const
    {
        std::vector<LogLine> lines;
        const std::string all = file("Quorbit.Log");
        EXPECT_TRUE(all.empty() || all.ends_with("\r\n")) << "log does not end in CR LF";
        for (const auto& line : test_support::parse_quorbit_log(all, date, time)) {
            if (!line.well_formed) {
                ADD_FAILURE() << "log line not in the expected form: [" << line.text << "]";
                continue;
            }
            lines.push_back({line.has_prefix ? line.prefix + " - " : "", line.stamp, line.message});
        }
        return lines;
    }
    std::vector<std::string> log_messages() const
    {
        std::vector<std::string> messages;
        for (const auto& line : log_entries())
            messages.push_back(line.message);
        return messages;
    }

    // The formats of the prefix as created (United States English).
    static constexpr const char* DEFAULT_SHORT_DATE = "M/d/yyyy";
    static constexpr const char* DEFAULT_TIME_FORMAT = "h:mm:ss tt";

    fs::path prefix_;
    // Further environment of the runs, set by a test.
    std::map<std::string, std::string> extra_env_;
    std::unique_ptr<test_support::scratch_dir> scratch_;
    fs::path dir_;
    bool regional_changed_ = false;
    std::unique_ptr<test_support::child_process> sim_;
};

}  // namespace wine
