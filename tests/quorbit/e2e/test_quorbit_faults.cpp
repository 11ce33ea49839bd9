// Quorbit under faults: files it cannot read or write, a log held by another
// writer, a printer that streams past the reply window or never stops, and
// device paths that are not devices. Each ends with a clear log line and the
// documented exit code, and loses no log line.
#include "e2e_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace e2e {
namespace {

class Faults : public QuorbitRun {
protected:
    void serialSetup(std::vector<std::string> simArgs, const std::string& reply = "reply.txt")
    {
        if (!simArgs.empty())
            startSim(std::move(simArgs));
        writeConfig("COM1:9600,n,8,1", 0, 0, "cmd.txt", reply);
        writeFile(dir_ / "cmd.txt", "X\r\n");
    }
};

TEST_F(Faults, ConfigurationHeldByAWriterIsInvalidNotAHang)
{
    writeConfig("COM1:9600", 0, 0);
    int fd = open(config().c_str(), O_RDWR);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = run();
    close(fd);
    EXPECT_EQ(r.exitCode, 0);
    const std::string first = "Arquivo de configura\xE7\xE3o invalido, verifique a sintaxe.";
    EXPECT_EQ(r.out.substr(0, first.size()), first);
    EXPECT_EQ(logMessages().back(), "Arquivo configura\xE7\xF5" "es Invalido.");
}

TEST_F(Faults, ReplyFileThatCannotBeWrittenIsLoggedAndTheExitCodeStands)
{
    struct Case {
        const char* name;
        std::string reply;
    };
    std::filesystem::create_directory(dir_ / "adir");
    const Case cases[] = {
        {"missing folder", "nowhere/reply.txt"},
        {"a folder", "adir"},
        {"a file as folder", "cmd.txt/reply.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serialSetup({"--mode", "fiscal", "--reply", "OK"}, c.reply);
        Result r = run();
        EXPECT_EQ(r.exitCode, 1);
        auto log = logMessages();
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[log.size() - 2], "Erro ao salvar arquivo de retorno");
        EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
        EXPECT_EQ(logLines()[log.size() - 2].substr(0, 7), "COM1 - ");
    }
}

TEST_F(Faults, ReplyFileHeldByAnotherProgramIsLeftIntact)
{
    serialSetup({"--mode", "fiscal", "--reply", "NEW"});
    writeFile(dir_ / "reply.txt", "OLD\r\n");
    int fd = open((dir_ / "reply.txt").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    Result r = run();
    close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(file("reply.txt"), "OLD\r\n");
    auto log = logMessages();
    EXPECT_EQ(log[log.size() - 2], "Erro ao salvar arquivo de retorno");
}

TEST_F(Faults, LogHeldByAnotherWriterLosesNoLine)
{
    serialSetup({"--mode", "fiscal", "--reply", "OK"});
    writeFile(dir_ / "Quorbit.Log", "");
    int fd = open((dir_ / "Quorbit.Log").c_str(), O_RDWR);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = run();
    close(fd);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Porta Inicializada com Sucesso.",
                                                       "Configuracoes: [9600,n,8,1]",
                                                       "Comando Enviado com sucesso: [X]",
                                                       "Recebeu com sucesso: [OK]",
                                                       "Porta Fechada com sucesso."}));
}

TEST_F(Faults, AReplyLongerThanTheWindowIsReadToItsEnd)
{
    // Two seconds of bytes a few ms apart, against a one-second time-out.
    serialSetup({"--mode", "fiscal", "--reply", "HEAD", "--babble", "2000"});
    Result r = run({"1"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string reply = file("reply.txt");
    EXPECT_EQ(reply.substr(0, 4), "HEAD");
    EXPECT_GT(reply.size(), 200u);  // far more than one window's worth
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
}

TEST_F(Faults, ALineThatNeverFallsSilentIsCutAtTheBoundAndFails)
{
    // The simulator streams 64 bytes every 2 ms for ever: the 64 KiB bound
    // ends the reception after about two seconds, as a failed one. (The
    // 60-second bound, for a slow line, is shown on a virtual clock by the
    // unit tests.)
    serialSetup({"--mode", "fiscal", "--reply", "", "--babble", "0", "--babble-chunk", "64"});
    Result r = run({"2"});
    EXPECT_EQ(r.exitCode, 0);
    auto log = logMessages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 2],
              "ERRO - Resposta interrompida: 65536 bytes recebidos sem pausa (limite de 65536 bytes).");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
    for (const auto& line : log)
        EXPECT_NE(line.substr(0, 19), "Recebeu com sucesso");
    // What arrived is still written, for whoever looks.
    EXPECT_EQ(file("reply.txt").size(), 65536u + 2);
}

TEST_F(Faults, DevicePathsThatAreNotDevices)
{
    // A folder cannot be opened as a port.
    std::filesystem::create_directory(dir_ / "COM1");
    serialSetup({});
    Result r = run();
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(logMessages().back(), "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o.");
    EXPECT_FALSE(exists("reply.txt"));

    // A regular file opens, but it has no line settings and no modem lines.
    std::filesystem::remove(dir_ / "COM1");
    writeFile(dir_ / "COM1", "");
    r = run();
    EXPECT_EQ(r.exitCode, 0);
    auto log = logMessages();
    EXPECT_EQ(log[log.size() - 3], "ERRO - Tentando ler configuracoes atuais, GetCommState.");
    EXPECT_EQ(log[log.size() - 2], "ERRO - GetCommModemStatus");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
    EXPECT_FALSE(exists("reply.txt"));
}

}  // namespace
}  // namespace e2e
