// The log line's form, the console switch and the reply file.
#include "unit_fixture.h"

#include "Configuracao.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

// Each test starts in a fresh scratch folder, so Quorbit.Log holds only what the test puts there.
// Inside these tests the class name hides the fixture's nested LogLine struct, which is why parsed
// lines are taken with auto.
class LogLine : public UnitFixture {};

TEST_F(LogLine, PrefixComesFromTheSlotOfTheIndex)
{
    Portas.ConfigPorta[0] = "COM1:9600,e,8,1";
    Portas.ConfigPorta[1] = "";
    Portas.ConfigPorta[2] = "C2";
    GravaLog(0, "a");
    GravaLog(1, "b");
    GravaLog(2, "c");
    GravaLog(-1, "d");
    GravaLog(-7, "e");
    const std::string log = readFile("Quorbit.Log");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].prefix, "COM1");
    EXPECT_EQ(lines[1].prefix, "");
    EXPECT_EQ(lines[2].prefix, "C2");
    EXPECT_EQ(lines[3].prefix, "<none>");
    EXPECT_EQ(lines[4].prefix, "<none>");
    EXPECT_EQ(log.substr(0, 7), "COM1 - ");
    // The search starts at 7 to pass the separator after the prefix. The date takes ten characters
    // from there, so the next separator is at 17.
    EXPECT_EQ(log.find(" - ", 7), 17u);  // "dd/mm/yyyy" then " - "
}

TEST_F(LogLine, TimeStampIsTheLocalTimeOfTheCall)
{
    // The clock may move to the next second during the call, so the line may match the time taken
    // before it or after it.
    const std::time_t before = std::time(nullptr);
    GravaLog(-1, "x");
    const std::time_t after = std::time(nullptr);
    const std::string line = readFile("Quorbit.Log");
    auto format = [](std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        // The formatted line takes 27 characters and a terminator, so 40 is enough.
        char buf[40];
        std::strftime(buf, sizeof buf, "%d/%m/%Y - %H:%M:%S:  x\r\n", &tm);
        return std::string(buf);
    };
    EXPECT_TRUE(line == format(before) || line == format(after)) << line;
}

TEST_F(LogLine, EmptyMessageEndsWithTwoBlanksAndInnerLineFeedStays)
{
    GravaLog(-1, "");
    GravaLog(-1, "one\ntwo %d %s");
    const std::string log = readFile("Quorbit.Log");
    const auto first = log.find("\r\n");
    // Two blanks stand between the time stamp and the message. With no message they come right
    // before the line end, hence the step back of 2.
    EXPECT_EQ(log.substr(first - 2, 4), "  \r\n");
    // The percent signs come out as given, so the message is not used as a format, and the inner
    // line feed gains no carriage return.
    EXPECT_NE(log.find("  one\ntwo %d %s\r\n"), std::string::npos);
}

TEST_F(LogLine, AppendsToAnExistingLogAndKeepsItsBytes)
{
    const std::string old = "old line with lone LF\nand lone CR\rend\r\n";
    {
        // The inner block closes the stream, so the old bytes are in the file before GravaLog
        // appends to it.
        std::ofstream out("Quorbit.Log", std::ios::binary);
        out << old;
    }
    GravaLog(-1, "new");
    const std::string log = readFile("Quorbit.Log");
    EXPECT_EQ(log.substr(0, old.size()), old);
    EXPECT_EQ(log.substr(log.size() - 5), "new\r\n");
}

TEST_F(LogLine, AnUnwritableLogLetsTheCallerGoOn)
{
    std::filesystem::create_directory("Quorbit.Log");  // a folder where the file should be
    // Both calls run under one capture, so a second report would show up as a second mention of
    // the file name.
    testing::internal::CaptureStderr();
    GravaLog(-1, "lost");
    GravaLog(-1, "lost too");
    const std::string err = testing::internal::GetCapturedStderr();
    // Told once, not once per line.
    EXPECT_EQ(err.find("Quorbit.Log"), err.rfind("Quorbit.Log"));
}

class Console : public UnitFixture {};

TEST_F(Console, ShownOnlyWhenSwitchedOnAndNeverReadAsFormat)
{
    testing::internal::CaptureStdout();
    ExibeTela = 0;
    ExibeMensagem("hidden", 1);
    ExibeTela = 1;
    ExibeMensagem("100% %d %s", 0);
    ExibeMensagem("next", 1);
    // The second argument decides the line end: 0 adds a line feed, 1 leaves the next text on the
    // same line. "hidden" is missing because the switch was off at that call.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% %d %s\nnext");
}

class ReplyFile : public UnitFixture {};

TEST_F(ReplyFile, EachWriteReplacesTheFileWithOneLine)
{
    EXPECT_TRUE(GravaRetorno(0, "first reply", "reply.txt"));
    // Shorter than the reply before it, so any bytes left over from "first reply" would show.
    GravaRetorno(0, "999", "reply.txt");
    EXPECT_EQ(readFile("reply.txt"), "999\r\n");
    GravaRetorno(0, "", "reply.txt");
    EXPECT_EQ(readFile("reply.txt"), "\r\n");
    // A byte above 0x7F is written as it is, with no conversion to another encoding.
    GravaRetorno(0, "caf\xE9", "reply.txt");
    EXPECT_EQ(readFile("reply.txt"), "caf\xE9\r\n");
}

TEST_F(ReplyFile, AFailedSaveIsShownThenLoggedWithThePrefixOfTheIndex)
{
    Portas.ConfigPorta[1] = "COM7:x";
    ExibeTela = 1;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(GravaRetorno(1, "text", ""));
    // The missing folders are not created; the save fails instead.
    EXPECT_FALSE(GravaRetorno(1, "more", "no/such/folder/reply.txt"));
    // The reply still reaches the console when it cannot be saved, with nothing between the two
    // texts.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "textmore");
    auto lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    for (auto& l : lines) {
        EXPECT_EQ(l.prefix, "COM7");
        EXPECT_EQ(l.message, "Erro ao salvar arquivo de retorno");
    }
}

// Before a command goes out: a reply file that can be replaced passes
// silently; one that cannot is logged with the reason, without prefix.
TEST_F(ReplyFile, CheckBeforeSendingLogsWhyTheFileCannotBeWritten)
{
    std::filesystem::create_directory("adir");
    // The second text is the log message from just after the opening bracket, so for the empty
    // name it starts with the closing one. nullptr means the file passes.
    const std::pair<const char*, const char*> cases[] = {
        {"reply.txt", nullptr},
        {"", "] (nome invalido)"},
        {"adir", "adir] (e uma pasta)"},
        {"no/such/reply.txt", "no/such/reply.txt] (pasta inexistente)"},
    };
    for (const auto& [name, logged] : cases) {
        SCOPED_TRACE(name);
        // Each row starts without a log, so the single line counted below is its own.
        std::filesystem::remove("Quorbit.Log");
        EXPECT_EQ(PodeGravarRetorno(name), logged == nullptr);
        const auto lines = logLines();
        if (logged == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].prefix, "<none>");
        EXPECT_EQ(lines[0].message,
                  std::string("ERRO - Arquivo de retorno nao pode ser gravado, comando nao enviado: [") + logged);
    }
    EXPECT_FALSE(std::filesystem::exists("reply.txt"));  // the check leaves nothing behind
    // The two entries are the folder adir and the log written by the last row.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 2);
}

class ConfigurationFile : public UnitFixture {};

// The file beside the program comes first; a program in a system folder
// without one reads the system-wide file.
TEST_F(ConfigurationFile, BesideTheProgramElseTheSystemFileForAnInstalledProgram)
{
    const std::string here = std::filesystem::current_path().string();
    // The system path is an argument, so the test stays out of /etc. This file is never created,
    // so its path is returned whether or not it exists.
    const std::string system = here + "/etc-quorbit.QRB";
    std::filesystem::create_directory("bin");
    test_support::write_file("bin/quorbit.QRB", "x");
    // Only programs directly in /usr/bin or /usr/local/bin fall back to the system file. A
    // subfolder such as /usr/bin/sub does not count, and elsewhere the path beside the program is
    // returned even when no file is there, as for "other".
    const std::pair<std::string, std::string> cases[] = {
        {here + "/bin/quorbit", here + "/bin/quorbit.QRB"},
        {here + "/other/quorbit", here + "/other/quorbit.QRB"},
        {"/usr/bin/quorbit-none", system},
        {"/usr/local/bin/quorbit-none", system},
        {"/usr/bin/sub/quorbit", "/usr/bin/sub/quorbit.QRB"},
        {"/opt/quorbit/quorbit", "/opt/quorbit/quorbit.QRB"},
    };
    for (const auto& [program, expected] : cases)
        EXPECT_EQ(CaminhoConfiguracao(program, system), expected) << program;
    EXPECT_STREQ(ConfiguracaoSistema, "/etc/quorbit/quorbit.QRB");
}

TEST_F(ReplyFile, VersionOfAFileWithoutVersionIsTheErrorText)
{
    // Failure is reported through the returned text itself, so a caller that must tell it from a
    // version has to compare with this string.
    EXPECT_EQ(LeVersao(""), "Erro ao ler a versao!");
    EXPECT_EQ(LeVersao("/nonexistent"), "Erro ao ler a versao!");
}

}  // namespace
