// Fixture of the Wine tests: the cross-built Quorbit.exe and dralixser.dll
// copied into a temp folder of their own, COM1 of the shared private prefix
// linked to a simulated printer's pty, and runs of `wine Quorbit.exe` with
// their output collected from files.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wine {

namespace fs = std::filesystem;

// Wine starts slowly on a loaded machine; a run that needs longer is hung.
constexpr int RunWaitMs = 120000;
// The simulator announces its pty link within a second normally.
constexpr int SimulatorWaitMs = 30000;
// How often a wait looks again.
constexpr auto PollStep = std::chrono::milliseconds(20);

inline std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A child process with standard output and error in files, in a process
// group of its own that is killed when the object goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env,
            const fs::path& out, const fs::path& err)
    {
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            setpgid(0, 0);
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            const int n = open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || n < 0 || dup2(n, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(cwd.c_str()) != 0)
                _exit(126);
            // No display: Wine must not try to open windows.
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            for (const auto& [k, v] : env)
                setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            Wait(5000);
        }
    }

    // The exit status once the process has ended, or -1 when it had to be
    // killed after the wait.
    int Wait(int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(PollStep);
        }
    }

private:
    pid_t pid_ = -1;
};

struct Result {
    int exitCode = -1;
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
        std::string prefix = ReadFile(QRB_WINE_STATE);
        while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == ' '))
            prefix.pop_back();
        prefix_ = prefix;
        ASSERT_FALSE(prefix_.empty()) << "no Wine prefix: " << QRB_WINE_STATE;
        ASSERT_TRUE(fs::is_directory(prefix_ / "dosdevices")) << prefix_;
        char tmpl[] = "/tmp/qrb-wine-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        for (const char* name : {"Quorbit.exe", "dralixser.dll"})
            fs::copy_file(fs::path(QRB_WIN_INSTALL_DIR) / "bin" / name, dir_ / name);
    }
    void TearDown() override
    {
        if (regionalChanged_)
            SetRegionalFormats(DefaultShortDate, DefaultTimeFormat);
        sim_.reset();
        std::error_code ignored;
        fs::remove(com1(), ignored);
        fs::remove_all(dir_, ignored);
    }

    fs::path com1() const { return prefix_ / "dosdevices" / "com1"; }
    fs::path config() const { return dir_ / "Quorbit.QRB"; }

    // The name Wine gives a Unix path: the root is drive Z:.
    static std::string WindowsPath(const fs::path& p)
    {
        std::string text = "Z:" + p.string();
        for (char& c : text)
            if (c == '/')
                c = '\\';
        return text;
    }

    // COM1 of the prefix leads to the target (the simulator's pty link, or
    // nothing at all).
    void PointCom1At(const fs::path& target)
    {
        std::error_code ignored;
        fs::remove(com1(), ignored);
        fs::create_symlink(target, com1());
    }

    void WriteConfig(const std::string& port, int show, int type)
    {
        WriteFile(config(), port + "\r\ncmd.txt\r\nreply.txt\r\n" + std::to_string(show) + "\r\n" +
                                std::to_string(type) + "\r\n");
    }

    void StartSim(std::vector<std::string> args)
    {
        sim_.reset();
        std::vector<std::string> argv{QRB_PRINTER_SIM, "--link", (dir_ / "COM1").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        sim_ = std::make_unique<Process>(argv, dir_, std::map<std::string, std::string>{}, dir_ / "sim.out",
                                         dir_ / "sim.err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SimulatorWaitMs);
        while (ReadFile(dir_ / "sim.out").find("ready\n") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "simulator did not start: " << ReadFile(dir_ / "sim.err");
            std::this_thread::sleep_for(PollStep);
        }
        PointCom1At(dir_ / "COM1");
    }

    std::map<std::string, std::string> WineEnv(Modem modem) const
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
            env["LD_PRELOAD"] = QRB_MODEMSHIM;
            env["MODEMSHIM_CTS"] = modem == Modem::CtsOn ? "1" : "0";
            env["MODEMSHIM_LOG"] = (dir_ / "modem.log").string();
        }
        for (const auto& [k, v] : extraEnv_)
            env[k] = v;
        return env;
    }

    // `wine <args>` in the test folder.
    Result Wine(std::vector<std::string> args, Modem modem = Modem::None)
    {
        args.insert(args.begin(), QRB_WINE);
        Process p(args, dir_, WineEnv(modem), dir_ / "stdout.bin", dir_ / "wine.err");
        Result r;
        r.exitCode = p.Wait(RunWaitMs);
        r.out = ReadFile(dir_ / "stdout.bin");
        return r;
    }

    Result Run(std::vector<std::string> args = {}, Modem modem = Modem::CtsOn)
    {
        args.insert(args.begin(), "./Quorbit.exe");
        return Wine(std::move(args), modem);
    }

    // Another Windows program holding the file open for "read" or "write",
    // until the returned process goes.
    std::unique_ptr<Process> HoldFile(const std::string& name, const std::string& mode)
    {
        auto holder = std::make_unique<Process>(
            std::vector<std::string>{QRB_WINE, QRB_HOLD_FILE_EXE, name, mode, std::to_string(RunWaitMs / 1000)}, dir_,
            WineEnv(Modem::None), dir_ / "holder.out", dir_ / "wine.err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RunWaitMs);
        while (ReadFile(dir_ / "holder.out").find("holding") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "hold_file.exe did not open " << name;
                break;
            }
            std::this_thread::sleep_for(PollStep);
        }
        return holder;
    }

    // Sets the regional short date and time formats, from which Windows
    // derives the date and time separators; the test's end restores them.
    void SetRegionalFormats(const std::string& shortDate, const std::string& timeFormat)
    {
        regionalChanged_ = shortDate != DefaultShortDate || timeFormat != DefaultTimeFormat;
        for (const auto& [name, value] : {std::pair{"sShortDate", shortDate}, std::pair{"sTimeFormat", timeFormat}}) {
            const Result r = Wine({"reg", "add", "HKCU\\Control Panel\\International", "/v", name, "/d", value, "/f"},
                                  Modem::None);
            ASSERT_EQ(r.exitCode, 0) << name << "=" << value;
        }
    }

    std::string File(const std::string& name) const { return ReadFile(dir_ / name); }
    bool Exists(const std::string& name) const { return fs::exists(dir_ / name); }

    // The log's lines, each taken apart with the given separators; a line
    // that does not have the form fails the test.
    std::vector<LogLine> Log(char date = '/', char time = ':') const
    {
        const std::string d(1, date);
        const std::string t(1, time);
        const auto quoted = [](const std::string& s) { return std::isalnum(static_cast<unsigned char>(s[0])) ? s : "\\" + s; };
        const std::regex form("^((?:.{0,4}) - )?(\\d\\d" + quoted(d) + "\\d\\d" + quoted(d) +
                              "\\d{4} - \\d\\d" + quoted(t) + "\\d\\d" + quoted(t) + "\\d\\d" + quoted(t) +
                              " ) ([\\s\\S]*)$");
        std::vector<LogLine> lines;
        const std::string all = File("Quorbit.Log");
        EXPECT_TRUE(all.empty() || all.ends_with("\r\n")) << "log does not end in CR LF";
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find("\r\n", pos);
            if (end == std::string::npos)
                end = all.size();
            const std::string line = all.substr(pos, end - pos);
            pos = end + 2;
            std::smatch m;
            if (!std::regex_match(line, m, form)) {
                ADD_FAILURE() << "log line not in the expected form: [" << line << "]";
                continue;
            }
            lines.push_back({m[1].str(), m[2].str(), m[3].str()});
        }
        return lines;
    }
    std::vector<std::string> LogMessages() const
    {
        std::vector<std::string> messages;
        for (const auto& line : Log())
            messages.push_back(line.message);
        return messages;
    }

    // The formats of the prefix as created (United States English).
    static constexpr const char* DefaultShortDate = "M/d/yyyy";
    static constexpr const char* DefaultTimeFormat = "h:mm:ss tt";

    fs::path prefix_;
    // Further environment of the runs, set by a test.
    std::map<std::string, std::string> extraEnv_;
    fs::path dir_;
    bool regionalChanged_ = false;
    std::unique_ptr<Process> sim_;
};

}  // namespace wine
