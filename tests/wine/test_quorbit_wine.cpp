// Quorbit.exe under Wine: the real Windows calls (serial route, version
// resource, regional time stamp, file sharing) and the real dralixser.dll,
// against simulated printers on ptys.
#include "reply_file_cases.h"
#include "wine_fixture.h"

#include <algorithm>
#include <optional>

namespace wine {
namespace {

const std::string TIMEOUT_TEXT =
    "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Tempo esgotado ao executar comando\";}";
const std::string CTS_TEXT = "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Sem sinal de CTS\";}";
const std::string OPEN_FAILED = "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o.";

std::string help_text(bool missing, const std::string& path)
{
    return std::string(missing ? "Nao foi possivel encontrar o arquivo de configuracoes."
                               : "Arquivo de configura\xE7\xE3o invalido, verifique a sintaxe.") +
           "\nArquivo [" + path + "].\n" + "\nSintaxe do arquivo de configura\xE7\xE3o:" +
           "\n1 Linha: Configuracao da Porta. Ex.: [COM1:9600,e,8,1]" +
           "\n2 Linha: Nome do arquivo contendo o comando a ser enviado." +
           "\n3 Linha: Nome do arquivo a receber o retorno da impressora." +
           "\n4 Linha: 0 = Nao Exibir mensagem tela \n         1 = Exibe mensagem tela.\n" +
           "\n5 Linha: 0 = Impressora Fenmar Fiscal / Ostrel Fiscal \n         1 = Impressora Dralix. \n"
           "         2 = Impressora Dralix com Placa Chaveadora\n" +
           "\n\nQuorbit - Dralix Impressoras - Versao: " QRB_VERSION " Build: " QRB_BUILD "\n";
}

// Ptys ignore parity (the kernel clears it), and a parity request that
// changes nothing else is then refused by the C library under Wine; the
// serial cases therefore ask for no parity.
const std::string PORT = "COM1:9600,n,8,1";

class Program : public WineRun {};

TEST_F(Program, HelpIsShownByteForByteWithTheVersionOfTheResource)
{
    struct Case {
        bool missing;
        const char* config;  // nullptr: no configuration file
    };
    for (const Case c : {Case{true, nullptr}, Case{false, "COM1\r\ncmd\r\nreply\r\n0\r\n0\r\n\r\n"}}) {
        SCOPED_TRACE(c.missing ? "missing" : "six lines");
        std::filesystem::remove(config());
        std::filesystem::remove(dir_ / "Quorbit.Log");
        if (c.config)
            write_file(config(), c.config);
        const Result r = run({}, Modem::None);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, help_text(c.missing, windows_path(config())));
        EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                           "Arquivo configura\xE7\xF5" "es Invalido."}));
    }
}

// -h, --help and --version: the usage with the configuration file's name,
// and the version of the resource; no command, no log.
TEST_F(Program, HelpAndVersionRunNoCommand)
{
    const std::string banner = "Quorbit - Dralix Impressoras - Versao: " QRB_VERSION " Build: " QRB_BUILD;
    for (const char* option : {"-h", "--help"}) {
        const Result r = run({option}, Modem::None);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.substr(0, 29), "Uso: Quorbit [TIMEOUT]\n     Q");
        EXPECT_NE(r.out.find("\nArquivo de configuracao: [" + windows_path(config()) + "]\n"), std::string::npos)
            << r.out;
        EXPECT_TRUE(r.out.ends_with("\n\n" + banner + "\n")) << r.out;
    }
    const Result r = run({"--version"}, Modem::None);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, banner + "\n");
    EXPECT_FALSE(exists("Quorbit.Log"));
}

TEST_F(Program, DoesNotStartWithoutItsDriverLibrary)
{
    std::filesystem::remove(dir_ / "dralixser.dll");
    const Result r = run({}, Modem::None);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(exists("Quorbit.Log"));  // not one line of the run happened
}

TEST_F(Program, TimeStampTakesTheRegionalSeparators)
{
    struct Case {
        const char* short_date;
        const char* time_format;
        char date;
        char time;
    };
    const Case cases[] = {
        {"dd.MM.yyyy", "HH.mm.ss", '.', '.'},
        {"yyyy-MM-dd", "H:mm:ss", '-', ':'},
        {"M/d/yyyy", "h:mm:ss tt", '/', ':'},  // the prefix's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.short_date);
        set_regional_formats(c.short_date, c.time_format);
        std::filesystem::remove(dir_ / "Quorbit.Log");
        run({}, Modem::None);
        const auto lines = log_entries(c.date, c.time);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].prefix, "");
        EXPECT_EQ(lines[0].message, "");
    }
}

TEST_F(Program, PortThatCannotBeOpenedEndsWithMinusOne)
{
    // A COM name without a device of its own would fall back to Wine's
    // default serial device; a name that names nothing cannot be opened.
    write_config("XYZ9:9600,n,8,1", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    const Result r = run();
    EXPECT_EQ(r.exit_code, 255);  // the low byte, as Wine hands it to Linux
    EXPECT_FALSE(exists("reply.txt"));
    const auto log = log_entries();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].prefix, "XYZ9 - ");
    EXPECT_EQ(log[2].message, OPEN_FAILED);

    // The whole 32-bit exit code, as a Windows host sees it.
    write_file(dir_ / "rc.bat", "@echo off\r\nQuorbit.exe\r\necho %ERRORLEVEL%\r\n");
    const Result batch = wine({"cmd", "/c", "rc.bat"});
    EXPECT_EQ(batch.out, "-1\r\n");
}

TEST_F(Program, OverlappingRunsKeepEveryLogLine)
{
    // No command file: each run logs its two opening lines and one error.
    write_config(PORT, 0, 0);
    constexpr int RUNS = 8;  // enough to overlap, few enough for a slow Wine
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < RUNS; ++i)
        runs.push_back(std::make_unique<Process>(std::vector<std::string>{QRB_WINE, "./Quorbit.exe"}, dir_,
                                                 wine_env(Modem::None), dir_ / ("out" + std::to_string(i)),
                                                 dir_ / "wine.err"));
    for (auto& p : runs)
        EXPECT_EQ(p->wait(RUN_WAIT_MS), 0);
    const auto log = log_messages();
    ASSERT_EQ(log.size(), 3u * RUNS);
    EXPECT_EQ(std::count(log.begin(), log.end(), "--------------------------------"), RUNS);
    EXPECT_EQ(std::count(log.begin(), log.end(), "ERRO - Arquivo n\xE3o existente: [cmd.txt]"), RUNS);
}

class FileSharing : public WineRun {};

TEST_F(FileSharing, CommandFileMayBeReadAlongsideReadersButNotWriters)
{
    struct Case {
        const char* holder;
        int exit_code;
        std::string last_log;
    };
    const Case cases[] = {
        {"write", 0, "ERRO - N\xE3o foi possivel ler o arquivo: [cmd.txt]"},
        // Read, so the run goes on to the port (which names nothing).
        {"read", 255, OPEN_FAILED},
    };
    write_config("XYZ9:9600,n,8,1", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        std::filesystem::remove(dir_ / "Quorbit.Log");
        const auto holder = hold_file("cmd.txt", c.holder);
        const Result r = run();
        EXPECT_EQ(r.exit_code, c.exit_code);
        const auto log = log_messages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.last_log);
    }
}

// The reply files refused before the command goes out (reply_file_cases.h,
// the table the Linux tests run too); here a Windows program holds a file
// open, and a backslash stands between folders.
TEST_F(FileSharing, AReplyFileThatCannotBeWrittenKeepsTheCommandBack)
{
    using reply_file::Setup;
    const auto old_reply = [this](const char* name) {
        write_file(dir_ / name, reply_file::OLD_FILE);
        return dir_ / name;
    };
    start_sim({"--mode", "fiscal", "--reply", reply_file::NEW_REPLY, "--record", (dir_ / "sent.hex").string()});
    write_file(dir_ / "cmd.txt", std::string(reply_file::COMMAND) + "\r\n");
    for (const reply_file::Case& c : reply_file::CASES) {
        SCOPED_TRACE(c.name);
        std::string windows_name = c.reply;
        std::replace(windows_name.begin(), windows_name.end(), '/', '\\');
        write_file(config(), PORT + "\r\ncmd.txt\r\n" + windows_name + "\r\n0\r\n0\r\n");
        std::filesystem::remove(dir_ / "Quorbit.Log");
        std::filesystem::remove(dir_ / "sent.hex");
        std::unique_ptr<Process> holder;
        switch (c.setup) {
        case Setup::folder:
            std::filesystem::create_directory(dir_ / c.reply);
            break;
        case Setup::read_only:
            // Wine shows a file without write permission as read-only.
            std::filesystem::permissions(old_reply(c.reply), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
            break;
        case Setup::held_open:
            old_reply(c.reply);
            holder = hold_file(c.reply, "read");
            break;
        case Setup::folder_missing:
            break;
        case Setup::writable:
            old_reply(c.reply);
            break;
        }
        const Result r = run({"5"});
        holder.reset();
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(file("sent.hex"), c.sent ? reply_file::COMMAND_SENT : "");
        if (const auto holds = reply_file::contents_after(c)) {
            EXPECT_EQ(file(c.reply), *holds);
        } else {
            EXPECT_FALSE(std::filesystem::is_regular_file(dir_ / c.reply));
        }
        const auto log = log_messages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), reply_file::last_log(c, windows_name));
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "adir"));
}

class SerialRoute : public WineRun {};

TEST_F(SerialRoute, ReplyIsWrittenLoggedAndExitsOne)
{
    // A gap far under the 100 ms that ends a reply, even on a loaded machine.
    start_sim({"--mode", "fiscal", "--reply", "R\\xE9PLY", "--split", "2", "--gap", "20", "--record",
              (dir_ / "sent.hex").string()});
    write_config(PORT, 1, 0);
    write_file(dir_ / "cmd.txt", "CMD\xE7\r\n");
    const Result r = run({"5"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "R\xE9PLY");
    EXPECT_EQ(file("reply.txt"), "R\xE9PLY\r\n");
    EXPECT_EQ(file("sent.hex"), "434d44e7\n");
    const auto log = log_entries();
    ASSERT_EQ(log.size(), 7u);
    const std::vector<std::string> expected{"",
                                            "--------------------------------",
                                            "Porta Inicializada com Sucesso.",
                                            "Configuracoes: [9600,n,8,1]",
                                            "Comando Enviado com sucesso: [CMD\xE7]",
                                            "Recebeu com sucesso: [R\xE9PLY]",
                                            "Porta Fechada com sucesso."};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].message, expected[i]);
        EXPECT_EQ(log[i].prefix, i < 2 ? "" : "COM1 - ");
    }
}

TEST_F(SerialRoute, SilentPrinterGivesTheTimeOutReply)
{
    start_sim({"--mode", "fiscal", "--silent"});
    write_config(PORT, 1, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    const Result r = run({"1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, TIMEOUT_TEXT);
    EXPECT_EQ(file("reply.txt"), TIMEOUT_TEXT + "\r\n");
    const auto log = log_messages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "ERRO - TimeOut: [1]");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
}

// A line that never falls silent is cut at 64 KiB: a failed reception
// whose bytes are still written to the reply file. The simulator sends
// faster than the program reads, so the line stays full and a simulator held
// up by a loaded machine leaves bytes waiting, never a silence.
TEST_F(SerialRoute, ALineThatNeverFallsSilentIsCutAtTheBoundAndFails)
{
    start_sim({"--mode", "fiscal", "--reply", "", "--babble", "0", "--babble-chunk", "4096"});
    write_config(PORT, 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    const Result r = run({"5"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(file("reply.txt").size(), 65536u + 2);
    const auto log = log_messages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2],
              "ERRO - Resposta interrompida: 65536 bytes recebidos sem pausa (limite de 65536 bytes).");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
    for (const auto& line : log)
        EXPECT_NE(line.substr(0, 19), "Recebeu com sucesso");
}

TEST_F(SerialRoute, WithoutCtsNothingIsSentAndTheReplyFileHoldsNineNineNine)
{
    start_sim({"--mode", "fiscal", "--record", (dir_ / "sent.hex").string()});
    write_config(PORT, 1, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    const Result r = run({}, Modem::CtsOff);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, CTS_TEXT + "999");
    EXPECT_EQ(file("reply.txt"), "999\r\n");
    EXPECT_EQ(file("sent.hex"), "");  // nothing went out
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Porta Inicializada com Sucesso.",
                                                       "Configuracoes: [9600,n,8,1]", "Porta Fechada com sucesso."}));
}

// A port whose settings failed at open never got its read time-outs, and a
// Windows port keeps whatever it had, often none: the reply must still be
// read within its windows and the run end after it.
TEST_F(SerialRoute, RunEndsAfterTheReplyWhenASettingFailedAtOpen)
{
    struct Case {
        const char* port;
        const char* shim_fail;
        const char* log_line;
    };
    const Case cases[] = {
        {"COM1:fast", "", "ERRO - Tentando ler configuracoes atuais, BuildCommDCB."},
        {"COM1:9600,n,8,1", "TCSETS,TCSETSW,TCSETSF", "ERRO - Tentando mudar configuracoes, SetCommState."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        std::error_code ignored;
        fs::remove(dir_ / "Quorbit.Log", ignored);
        start_sim({"--mode", "fiscal", "--reply", "ANSWER", "--delay", "300"});
        write_config(c.port, 0, 0);
        write_file(dir_ / "cmd.txt", "X\r\n");
        extra_env_["MODEMSHIM_FAIL"] = c.shim_fail;
        const Result r = run({"3"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(file("reply.txt"), "ANSWER\r\n");
        const auto log = log_messages();
        ASSERT_EQ(log.size(), 7u);
        EXPECT_EQ(log[3], c.log_line);
        EXPECT_EQ(log[5], "Recebeu com sucesso: [ANSWER]");
        EXPECT_EQ(log[6], "Porta Fechada com sucesso.");
    }
}

// Quorbit for Linux and Quorbit.exe under Wine, with the same configuration
// against the same simulated printer: the same log lines (time stamps
// aside), reply file and exit code for each port-setting line.
class SameAsLinux : public WineRun {
protected:
    struct Outcome {
        int exit_code = -1;
        std::string reply;
        std::vector<std::string> log;  // prefix and message of each line
    };

    // One run of each program, in the same folder with the same files.
    Outcome once(bool on_linux, const std::string& port)
    {
        std::error_code ignored;
        for (const char* name : {"Quorbit.Log", "reply.txt"})
            fs::remove(dir_ / name, ignored);
        start_sim({"--mode", "fiscal", "--reply", "ANSWER", "--delay", "200"});
        write_config(port, 0, 0);
        write_file(dir_ / "cmd.txt", "X\r\n");
        Outcome o;
        if (on_linux) {
            fs::create_directories(dir_ / "bin");
            if (!fs::exists(dir_ / "bin" / "quorbit")) {
                // A copy, not a link: the program finds its configuration
                // beside its own resolved path.
                fs::copy_file(fs::path(QRB_INSTALL_PREFIX) / "bin" / "quorbit", dir_ / "bin" / "quorbit");
                fs::create_directory_symlink(fs::path(QRB_INSTALL_PREFIX) / "lib", dir_ / "lib");
            }
            fs::copy_file(config(), dir_ / "bin" / "quorbit.QRB", fs::copy_options::overwrite_existing);
            std::map<std::string, std::string> env;
            test_support::modem_lines lines;
            lines.cts = test_support::modem_lines::cts_line::on;
            test_support::add_modemshim_env(env, lines);
            for (const auto& [k, v] : extra_env_)
                env[k] = v;
            Process p({(dir_ / "bin" / "quorbit").string(), "3"}, dir_, env, dir_ / "stdout.bin", dir_ / "linux.err");
            o.exit_code = p.wait(RUN_WAIT_MS);
        } else {
            o.exit_code = run({"3"}).exit_code;
        }
        sim_.reset();
        if (exists("reply.txt"))
            o.reply = file("reply.txt");
        for (const auto& line : log_entries())
            o.log.push_back(line.prefix + line.message);
        return o;
    }
};

TEST_F(SameAsLinux, PortSettingLinesGiveTheSameRun)
{
    // Ptys take no parity under Wine (see PORT above): the lines ask for none.
    const char* const lines[] = {
        "COM1:9600,n,8,1",
        "COM1:19200,n,7,2",
        "COM1:96,n,8,1,x",
        "COM1:12 , n , 8 , 1 , p",
        "COM1: baud=9600 data=8",
        "COM1:baud=38400 parity=n data=8 stop=2 xon=off",
        "COM1:",
        // BuildCommDCB refuses them (-3); the run goes on on the port as it is.
        "COM1:9600",
        "COM1:9600,n,8",
        "COM1:11,n,8",
        "COM1: baud=9600 ",
        "COM1:9600\t,n,8,1",
        // Other cases than the link's.
        "com1:9600,n,8,1",
        "Com1:9600,n,8,1",
        // A name that names no port cannot be opened (-1).
        "XYZ9:9600,n,8,1",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const Outcome windows = once(false, line);
        const Outcome ours = once(true, line);
        EXPECT_EQ(ours.exit_code, windows.exit_code);
        EXPECT_EQ(ours.reply, windows.reply);
        EXPECT_EQ(ours.log, windows.log);
    }
}

// A port whose line refuses a request at a step of the opening (the
// modem-line shim): the same run on both, except where Wine ignores the
// failure and ours reports it as a Windows serial driver does.
TEST_F(SameAsLinux, OpenStepsFailTheSameWay)
{
    struct Case {
        const char* fail;
        const char* ours_only;  // the line only ours logs, or null
    };
    const Case cases[] = {
        {"TCGETS", nullptr},                  // GetCommState (-2)
        {"TCSETS,TCSETSW,TCSETSF", nullptr},  // SetCommState (-4)
        {"TIOCEXCL", nullptr},                // the exclusive hold: goes on
        // Wine goes on when the flush fails.
        {"TCFLSH", "COM1 - ERRO - Tentando mudar configuracoes, PurgeComm."},  // PurgeComm (-7)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        extra_env_["MODEMSHIM_FAIL"] = c.fail;
        const Outcome windows = once(false, PORT);
        Outcome ours = once(true, PORT);
        EXPECT_EQ(ours.exit_code, windows.exit_code);
        EXPECT_EQ(ours.reply, windows.reply);
        if (c.ours_only != nullptr) {
            const auto at = std::find(ours.log.begin(), ours.log.end(), c.ours_only);
            ASSERT_NE(at, ours.log.end());
            ours.log.erase(at);
        }
        EXPECT_EQ(ours.log, windows.log);
    }
}

// Where Linux refuses at SetCommState (-4) and Wine over a pty goes on: the
// run is the same but for that log line.
TEST_F(SameAsLinux, SettingsTheLineCannotTakeFailAtSetCommState)
{
    const char* const lines[] = {
        // Speed 0 would hang the line up; a Windows serial driver refuses it.
        "COM1:0,n,8,1",
        // 1.5 stop bits only with 5 data bits, as a Windows serial driver.
        "COM1:9600,n,8,1.5",
        // termios has no 14400 baud (Windows has it): a rate between the
        // standard speeds cannot be set on Linux.
        "COM1:14400,n,8,1",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        const Outcome windows = once(false, line);
        Outcome ours = once(true, line);
        EXPECT_EQ(ours.exit_code, windows.exit_code);
        EXPECT_EQ(ours.reply, windows.reply);
        ASSERT_EQ(ours.log.size(), 7u);
        EXPECT_EQ(ours.log[3], "COM1 - ERRO - Tentando mudar configuracoes, SetCommState.");
        ASSERT_EQ(windows.log.size(), 7u);
        EXPECT_TRUE(windows.log[3].starts_with("COM1 - Configuracoes: [")) << windows.log[3];
        ours.log[3] = windows.log[3];
        EXPECT_EQ(ours.log, windows.log);
    }
}

class DriverRoute : public WineRun {};

TEST_F(DriverRoute, RealLibraryCarriesTheCommandToTheCheckPrinter)
{
    for (const int type : {1, 2}) {
        SCOPED_TRACE(type);
        std::filesystem::remove(dir_ / "Quorbit.Log");
        std::filesystem::remove(dir_ / "sent.hex");
        std::filesystem::remove(dir_ / "modem.log");
        start_sim({"--mode", "check", "--reply", "CHK \\xE9OK", "--record", (dir_ / "sent.hex").string()});
        write_config(PORT, 0, type);
        write_file(dir_ / "cmd.txt", "!ABC\r\n");
        const Result r = run({"5"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(file("reply.txt"), "CHK \xE9OK\r\n");
        EXPECT_EQ(file("sent.hex"), "21414243\n");
        const auto log = log_entries();
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[2].prefix, "COM1 - ");
        EXPECT_EQ(log[2].message, "Porta Inicializada com Sucesso.");
    }
}

}  // namespace
}  // namespace wine
