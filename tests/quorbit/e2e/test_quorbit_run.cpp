// Quorbit end to end: the installed program against simulated printers on
// ptys, through the serial route, the real driver library and a fake one.
#include "e2e_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

namespace e2e {
namespace {

// Judges whole runs of the program by exit code, console text, reply file and log. A test starts a
// simulated printer where one is needed, writes the configuration and the command file into its
// directory, runs the program and then reads what it left there. The three fixtures add nothing to
// QuorbitRun; they only group the tests by serial route, configuration and driver library. Runs
// append to one log, so tests that run the program several times find the latest lines by counting
// from its end.
const std::string TIMEOUT_TEXT =
    "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Tempo esgotado ao executar comando\";}";
const std::string CTS_TEXT = "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Sem sinal de CTS\";}";

// Builds, byte for byte, what a missing or invalid configuration must print. Only the opening
// sentence depends on the flag; the path is that of the configuration file. Accented letters are
// single Windows-1252 bytes, as the output is not read from a terminal.
std::string help_text(bool missing, const std::string& path)
{
    return std::string(missing ? "Nao foi possivel encontrar o arquivo de configuracoes."
                               : "Arquivo de configura\xE7\xE3o invalido, verifique a sintaxe.") +
           "\nArquivo [" + path + "]." + "\n" + "\nSintaxe do arquivo de configura\xE7\xE3o:" +
           "\n1 Linha: Configuracao da Porta. Ex.: [COM1:9600,e,8,1]" +
           "\n2 Linha: Nome do arquivo contendo o comando a ser enviado." +
           "\n3 Linha: Nome do arquivo a receber o retorno da impressora." +
           "\n4 Linha: 0 = Nao Exibir mensagem tela \n         1 = Exibe mensagem tela.\n" +
           "\n5 Linha: 0 = Impressora Fenmar Fiscal / Ostrel Fiscal \n         1 = Impressora Dralix. \n"
           "         2 = Impressora Dralix com Placa Chaveadora\n" +
           "\n" + "\nQuorbit - Dralix Impressoras - Versao: " QRB_VERSION " Build: " QRB_BUILD + "\n";
}

class SerialRoute : public QuorbitRun {};

// Exit code 1 stands for a reply received; runs that fail or get no reply end with 0 or 255
// elsewhere in these tests.
TEST_F(SerialRoute, ReplyIsWrittenLoggedAndExitsOne)
{
    // The doubled backslash hands the simulator the escape as text, and it sends the single byte
    // E9, as the reply file shows.
    start_sim({"--mode", "fiscal", "--reply", "R\\xE9PLY", "--record", (dir_ / "sent.hex").string()});
    write_config("COM1:9600,e,8,1", 0, 0);
    write_file(dir_ / "cmd.txt", "CMD\xE7\r\n");
    Result r = run({"3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file("reply.txt"), "R\xE9PLY\r\n");
    // The record is in hex: CMD is 43 4d 44, followed by e7. The CR LF of the command file is
    // absent, so it ends the command without being sent.
    EXPECT_EQ(file("sent.hex"), "434d44e7\n");
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Porta Inicializada com Sucesso.",
                                                       "Configuracoes: [9600,e,8,1]",
                                                       "Comando Enviado com sucesso: [CMD\xE7]",
                                                       "Recebeu com sucesso: [R\xE9PLY]",
                                                       "Porta Fechada com sucesso."}));
    // The port name precedes only the lines after the two opening ones; log_messages returns the
    // texts without it.
    for (std::size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 7), "COM1 - ");
    EXPECT_EQ(lines[0].substr(lines[0].size() - 2), "  ");
}

// COM names are case-blind, as on Windows: the port linked as COM1 opens
// for "com1".
TEST_F(SerialRoute, PortNameInAnotherCaseOpensTheLinkedPort)
{
    start_sim({"--mode", "fiscal", "--reply", "OK"});
    write_config("com1:9600,e,8,1", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run({"3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(file("reply.txt"), "OK\r\n");
}

// The reply comes as AB, CD and EF with a pause between the pieces. At 20 ms all six letters make
// one reply; at 1000 ms the run keeps AB and does not wait for the rest.
TEST_F(SerialRoute, ReplySplitByGaps)
{
    struct Case {
        const char* gap_ms;
        std::string reply;
    };
    // Under 100 ms the pieces are one reply; over it the reply ends at the gap.
    // Each gap far from the 100 ms, so that a process held up by a loaded
    // machine does not move it across.
    for (const Case& c : {Case{"20", "ABCDEF"}, Case{"1000", "AB"}}) {
        SCOPED_TRACE(c.gap_ms);
        start_sim({"--mode", "fiscal", "--reply", "ABCDEF", "--split", "2,2", "--gap", c.gap_ms});
        write_config("COM1:9600,n,8,1", 0, 0);
        write_file(dir_ / "cmd.txt", "X\r\n");
        Result r = run();
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(file("reply.txt"), c.reply + "\r\n");
    }
}

TEST_F(SerialRoute, SilentPrinterGivesTheTimeOutReply)
{
    start_sim({"--mode", "fiscal", "--silent"});
    write_config("COM1:9600,n,8,1", 1, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run({"1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, TIMEOUT_TEXT);
    EXPECT_EQ(file("reply.txt"), TIMEOUT_TEXT + "\r\n");
    auto log = log_messages();
    // The closing of the port is logged last, so the error stands one line before it, with the
    // time-out argument in brackets.
    EXPECT_EQ(log[log.size() - 2], "ERRO - TimeOut: [1]");
}

TEST_F(SerialRoute, WithoutCtsTheReplyFileEndsHoldingNineNineNine)
{
    start_sim({"--mode", "fiscal", "--record", (dir_ / "sent.hex").string()});
    write_config("COM1:9600,n,8,1", 1, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run({}, /*cts=*/false);
    EXPECT_EQ(r.exit_code, 0);
    // The console gets both texts with nothing between them, while the reply file keeps only the
    // second.
    EXPECT_EQ(r.out, CTS_TEXT + "999");
    EXPECT_EQ(CTS_TEXT.size(), 69u);
    EXPECT_EQ(file("reply.txt"), "999\r\n");
    EXPECT_EQ(file("sent.hex"), "");  // nothing went out
    EXPECT_EQ(log_messages().back(), "Porta Fechada com sucesso.");
}

TEST_F(SerialRoute, EmptyCommandIsSentAsNothingAndGetsNoReplyFile)
{
    start_sim({"--mode", "fiscal"});
    write_config("COM1:9600,n,8,1", 0, 0);
    write_file(dir_ / "cmd.txt", "\r\n");
    Result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(exists("reply.txt"));
    auto log = log_messages();
    // The send is logged directly before the close: an empty command leaves neither a reply nor a
    // time-out error in between.
    EXPECT_EQ(log[log.size() - 2], "Comando Enviado com sucesso: []");
}

TEST_F(SerialRoute, DeviceThatCannotBeOpenedExitsMinusOne)
{
    write_config("XYZ9:9600,n,8,1", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run();
    // A parent process sees only the low eight bits of an exit status, so -1 arrives as 255.
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_FALSE(exists("reply.txt"));
    EXPECT_EQ(log_messages().back(), "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o.");
}

TEST_F(SerialRoute, UnparsableSettingsStillSendAndClose)
{
    start_sim({"--mode", "fiscal", "--reply", "OK"});
    write_config("COM1:fast", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run({"2"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(file("reply.txt"), "OK\r\n");
    auto log = log_messages();
    // Index 3 comes after the blank line, the dashes and the message that the port was opened. The
    // bad settings cost one log line, and the exchange goes on.
    EXPECT_EQ(log[3], "ERRO - Tentando ler configuracoes atuais, BuildCommDCB.");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
}

class Configuration : public QuorbitRun {};

TEST_F(Configuration, MissingConfigurationShowsTheHelp)
{
    Result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, help_text(true, config().string()));
    // The literal is split after \xF5 because the e that follows is a hex digit and would be taken
    // into the escape.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Arquivo configura\xE7\xF5" "es Invalido."}));
}

// What a person asks by hand: the usage, naming the configuration file the
// program reads, and the version of its version record. Neither runs a
// command nor writes the log, with or without a configuration.
TEST_F(Configuration, HelpAndVersionRunNoCommand)
{
    const std::string banner = "Quorbit - Dralix Impressoras - Versao: " QRB_VERSION " Build: " QRB_BUILD;
    // The round without a configuration must come first, since the file written in the second
    // round stays in the directory.
    for (const bool with_config : {false, true}) {
        SCOPED_TRACE(with_config ? "with a configuration" : "without one");
        if (with_config)
            write_config("COM1:9600", 1, 0);
        for (const char* option : {"-h", "--help"}) {
            Result r = run({option});
            EXPECT_EQ(r.exit_code, 0);
            // The 29 characters are the first line (22), its line break, five blanks and the first
            // letter of the second line.
            EXPECT_EQ(r.out.substr(0, 29), "Uso: quorbit [TIMEOUT]\n     q");
            EXPECT_NE(r.out.find("\nArquivo de configuracao: [" + config().string() + "]\nSintaxe do arquivo de configura\xE7\xE3o:\n"),
                      std::string::npos)
                << r.out;
            EXPECT_TRUE(r.out.ends_with("\n\n" + banner + "\n")) << r.out;
        }
        Result r = run({"--version"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, banner + "\n");
        EXPECT_FALSE(exists("Quorbit.Log"));
        EXPECT_FALSE(exists("reply.txt"));
    }
}

// On a terminal the console texts come in the locale's character set; the
// log keeps its Windows-1252 bytes, and so does output to a pipe (above).
TEST_F(Configuration, ATerminalGetsTheTextInItsCharacterSet)
{
    test_support::pty_line terminal;
    test_support::spawn_options o;
    o.argv = {exe().string()};
    o.cwd = dir_;
    // The locale set here decides the bytes expected below: E7 becomes C3 A7 and E3 becomes C3 A3.
    o.env = {"LC_ALL=C.UTF-8", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
    o.stdout_file = terminal.slave_path();
    test_support::child_process child(o);
    const auto status = child.finish(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(test_support::exit_code(*status), 0);
    const std::string shown = terminal.drain(2s);
    EXPECT_NE(shown.find("Sintaxe do arquivo de configura\xC3\xA7\xC3\xA3o:"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\xE7'), std::string::npos);
    EXPECT_EQ(log_messages().back(), "Arquivo configura\xE7\xF5" "es Invalido.");
}

TEST_F(Configuration, InvalidConfigurationsShowTheHelpEvenWhenLineFourSaysZero)
{
    const std::vector<std::string> invalid{
        "COM1\r\ncmd\r\nreply\r\n0\r\n",                // four lines
        "COM1\r\ncmd\r\nreply\r\n0\r\n0\r\n\r\n",       // an empty sixth line
        "COM1\r\ncmd\r\nreply\r\n1 \r\n0\r\n",          // trailing blank
        "COM1\r\ncmd\r\nreply\r\n2\r\n0\r\n",           // out of range
        "COM1\r\ncmd\r\nreply\r\n0\r\n3\r\n",
        "COM1\r\ncmd\r\nreply\r\n0\r\nzero\r\n",
    };
    for (const auto& text : invalid) {
        SCOPED_TRACE(text);
        write_file(config(), text);
        Result r = run();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, help_text(false, config().string()));
    }
}

TEST_F(Configuration, AcceptedFormsRunOn)
{
    // No line break after line 5, a leading blank in line 4, a hex type.
    write_file(config(), "COM1:9600\ncmd.txt\rreply.txt\r\n 0\n$0");
    // LF, CR and CR LF each end a line in this text, which gives COM1:9600, cmd.txt, reply.txt, 0
    // and 0.
    Result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // An invalid file would have printed the help. Getting as far as the absent command file shows
    // that the configuration was accepted.
    EXPECT_EQ(log_messages().back(), "ERRO - Arquivo n\xE3o existente: [cmd.txt]");
}

TEST_F(Configuration, CommandFileProblems)
{
    write_config("COM1:9600", 0, 0);
    struct Case {
        const char* content;  // nullptr: no file
        std::string log;
    };
    const Case cases[] = {
        {nullptr, "ERRO - Arquivo n\xE3o existente: [cmd.txt]"},
        {"", "ERRO - Arquivo invalido: [cmd.txt]"},
        {"a\r\nb\r\n", "ERRO - Arquivo invalido: [cmd.txt]"},
    };
    for (const Case& c : cases) {
        fs::remove(dir_ / "cmd.txt");
        if (c.content)
            write_file(dir_ / "cmd.txt", c.content);
        Result r = run();
        EXPECT_EQ(r.exit_code, 0);
        // No simulator is started here, so this last line also shows that the command file is
        // judged before the port is opened.
        EXPECT_EQ(log_messages().back(), c.log);
        EXPECT_FALSE(exists("reply.txt"));
    }
}

TEST_F(Configuration, EmptyCommandFileNameIsReportedAsMissing)
{
    write_config("COM1:9600", 0, 0, "");
    Result r = run();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(log_messages().back(), "ERRO - Arquivo n\xE3o existente: []");
}

TEST_F(Configuration, CommandFileHeldByAWriterIsAnErrorNotAHang)
{
    write_config("COM1:9600", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    // A flock belongs to the open file description, and the program opens the file anew, so the
    // lock stands against it although the test is its parent. It must be held until the run has
    // ended.
    int fd = open((dir_ / "cmd.txt").c_str(), O_RDWR);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = run();
    close(fd);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(log_messages().back(), "ERRO - N\xE3o foi possivel ler o arquivo: [cmd.txt]");
}

// The silent printer makes each run end in the time-out error, whose brackets show the value used.
// The text abc is reported and replaced by 5, two arguments also give 5, and a blank followed by
// $1 is read as hexadecimal 1.
TEST_F(Configuration, TimeOutArgument)
{
    start_sim({"--mode", "fiscal", "--silent"});
    write_config("COM1:9600", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run({"abc"});
    auto log = log_messages();
    EXPECT_EQ(log[2], "TimeOut informado \xE9 invalido.");
    EXPECT_EQ(log[log.size() - 2], "ERRO - TimeOut: [5]");
    // Two arguments: the default, and nothing said about it.
    r = run({"1", "2"});
    log = log_messages();
    EXPECT_EQ(log[log.size() - 2], "ERRO - TimeOut: [5]");
    r = run({" $1"});
    log = log_messages();
    EXPECT_EQ(log[log.size() - 2], "ERRO - TimeOut: [1]");
}

TEST_F(Configuration, AnUnwritableLogDoesNotStopTheRun)
{
    start_sim({"--mode", "fiscal", "--reply", "OK"});
    write_config("COM1:9600", 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    // A directory under the log's name cannot be opened for writing by any user, root included.
    fs::create_directory(dir_ / "Quorbit.Log");
    Result r = run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(file("reply.txt"), "OK\r\n");
}

TEST_F(Configuration, TwentyRunsAtOnceKeepEveryLogLine)
{
    write_config("COM1:9600", 0, 0);
    // No command file: each run logs its two opening lines and one error.
    std::vector<std::unique_ptr<test_support::child_process>> runs;
    // All twenty are started before the first is collected, so that their writes to the log can
    // overlap.
    for (int i = 0; i < 20; ++i)
        runs.push_back(start({}, env_));
    for (auto& c : runs)
        EXPECT_EQ(collect(*c).exit_code, 0);
    auto log = log_messages();
    // Three lines from each of 20 runs make 60. Counting each text catches lines lost or run
    // together; the order is left open because lines of different runs may mix.
    ASSERT_EQ(log.size(), 60u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "--------------------------------"), 20);
    EXPECT_EQ(std::count(log.begin(), log.end(), "ERRO - Arquivo n\xE3o existente: [cmd.txt]"), 20);
    EXPECT_EQ(std::count(log.begin(), log.end(), ""), 20);
}

class DriverRoute : public QuorbitRun {};

TEST_F(DriverRoute, RealLibraryToTheSimulatedCheckPrinter)
{
    start_sim({"--mode", "check", "--reply", "CHK OK", "--record", (dir_ / "sent.hex").string()});
    write_config("COM1:9600,n,8,1", 0, 1);
    write_file(dir_ / "cmd.txt", "!ABC\r\n");
    Result r = run({"3"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(file("reply.txt"), "CHK OK\r\n");
    EXPECT_EQ(file("sent.hex"), "21414243\n");
    // The log stops after the opening of the port: this route writes none of the send, receive and
    // close lines of the serial route.
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Porta Inicializada com Sucesso."}));
    EXPECT_EQ(log_lines()[2].substr(0, 7), "COM1 - ");
}

TEST_F(DriverRoute, FailuresThroughAFakeLibrary)
{
    struct Case {
        const char* behaviour;
        int exit_code;
        const char* reply;  // nullptr: no reply file
    };
    // A failed start gives -1, seen as 255, and no reply file. The two later failures leave a code
    // in the file, and only a reply with text in it gives exit code 1.
    const Case cases[] = {
        {"ini_fail", 255, nullptr},
        {"env_fail", 0, "999\r\n"},
        {"rec_fail", 0, "998\r\n"},
        {"empty", 0, "\r\n"},
        {"ok:FAKE", 1, "FAKE\r\n"},
    };
    write_config("COM1:9600", 0, 2);
    write_file(dir_ / "cmd.txt", "Q\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // A reply file left by the case before would otherwise be taken for the result of this
        // one.
        fs::remove(dir_ / "reply.txt");
        auto env = env_;
        env["LD_LIBRARY_PATH"] = QRB_FAKE_DRALIXSER_DIR;
        env["FAKE_DRALIXSER"] = c.behaviour;
        env["FAKE_DRALIXSER_LOG"] = (dir_ / "calls.log").string();
        Result r = run_with({"4"}, env);
        EXPECT_EQ(r.exit_code, c.exit_code);
        if (c.reply)
            EXPECT_EQ(file("reply.txt"), c.reply);
        else
            EXPECT_FALSE(exists("reply.txt"));
    }
    // The recorded calls show what is handed on: the first configuration line whole to IniComm2,
    // the time-out argument to RecComm.
    const std::string calls = file("calls.log");
    EXPECT_NE(calls.find("IniComm2 COM1:9600"), std::string::npos);
    EXPECT_NE(calls.find("RecComm 4"), std::string::npos);
}

}  // namespace
}  // namespace e2e
