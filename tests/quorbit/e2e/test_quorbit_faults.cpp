// Quorbit under faults: files it cannot read or write, a log held by another
// writer, a printer that streams past the reply window or never stops, and
// device paths that are not devices. Each ends with a clear log line and the
// documented exit code, and loses no log line.
#include "e2e_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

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

// Exit 1 says that the reply file holds this run's reply. A reply file that
// cannot be replaced stops the command before it goes out: the printer gets
// nothing, the old file stays as it was, the run ends with 0 and the log
// says why. The last row is the writable file all this is measured against.
TEST_F(Faults, AReplyFileThatCannotBeWrittenKeepsTheCommandBack)
{
    struct Case {
        const char* name;
        std::string reply;                  // the reply file's name in the configuration
        std::function<int()> prepare;       // makes the case; a descriptor to close after the run, or -1
        int exitCode;
        std::string sent;                   // what the printer received, in hex lines
        std::optional<std::string> holds;   // the reply file afterwards; nothing: no file
        std::string lastLog;
    };
    const auto oldReply = [this](const char* name) {
        writeFile(dir_ / name, "OLD\r\n");
        return dir_ / name;
    };
    const std::string refused = "ERRO - Arquivo de retorno nao pode ser gravado, comando nao enviado: [";
    const Case cases[] = {
        {"a folder", "adir",
         [&] {
             std::filesystem::create_directory(dir_ / "adir");
             return -1;
         },
         0, "", std::nullopt, refused + "adir] (e uma pasta)"},
        {"write-protected, holding an old reply", "old.txt",
         [&] {
             // No write bit at all: refused even to root, as Windows' read-only attribute.
             std::filesystem::permissions(oldReply("old.txt"), std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::group_read |
                                                                    std::filesystem::perms::others_read);
             return -1;
         },
         0, "", "OLD\r\n", refused + "old.txt] (protegido contra gravacao)"},
        {"held by another program", "held.txt",
         [&] {
             const int fd = ::open(oldReply("held.txt").c_str(), O_RDONLY);
             EXPECT_EQ(::flock(fd, LOCK_SH), 0);
             return fd;
         },
         0, "", "OLD\r\n", refused + "held.txt] (em uso por outro programa)"},
        {"folder missing", "nowhere/reply.txt", [] { return -1; }, 0, "", std::nullopt,
         refused + "nowhere/reply.txt] (pasta inexistente)"},
        {"writable, holding an old reply", "reply.txt",
         [&] {
             oldReply("reply.txt");
             return -1;
         },
         1, "58\n", "NEW\r\n", "Porta Fechada com sucesso."},
    };
    startSim({"--mode", "fiscal", "--reply", "NEW", "--record", (dir_ / "sent.hex").string()});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serialSetup({}, c.reply);
        std::filesystem::remove(dir_ / "Quorbit.Log");
        std::filesystem::remove(dir_ / "sent.hex");
        const int held = c.prepare();
        Result r = run();
        if (held >= 0)
            ::close(held);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(file("sent.hex"), c.sent);
        if (c.holds) {
            EXPECT_EQ(file(c.reply), *c.holds);
        } else {
            EXPECT_FALSE(std::filesystem::is_regular_file(dir_ / c.reply));
        }
        const auto log = logMessages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.lastLog);
        // Nothing of the run is left beside the reply file.
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string().find(".txt."), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "adir"));
}

// The reply takes the old file's place in one step: a reader that has the
// old one open goes on reading it whole, and the name gives the new one.
TEST_F(Faults, TheReplyReplacesTheOldFileInOneStep)
{
    serialSetup({"--mode", "fiscal", "--reply", "NEW"});
    writeFile(dir_ / "reply.txt", "OLD REPLY\r\n");
    std::filesystem::permissions(dir_ / "reply.txt", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read);
    const int reader = ::open((dir_ / "reply.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    Result r = run();
    EXPECT_EQ(r.exitCode, 1);
    char old[64] = {};
    EXPECT_EQ(::read(reader, old, sizeof old), 11);
    ::close(reader);
    EXPECT_EQ(std::string(old), "OLD REPLY\r\n");
    EXPECT_EQ(file("reply.txt"), "NEW\r\n");
    // The old file's permissions stay with the name.
    EXPECT_EQ(std::filesystem::status(dir_ / "reply.txt").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);
}

// The reply file was writable when the command went out but is not when
// the reply comes: the printer answered, the host must not read the file
// as its reply, so the run ends with 0 and the log says so.
TEST_F(Faults, AReplyThatCannotBeStoredAfterAllEndsWithZero)
{
    std::filesystem::create_directory(dir_ / "out");
    serialSetup({"--mode", "fiscal", "--reply", "LATE", "--delay", "1500"}, "out/reply.txt");
    auto child = start({"5"}, shimEnv(true));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (file("Quorbit.Log").find("Comando Enviado com sucesso") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::filesystem::remove_all(dir_ / "out");
    Result r = collect(*child);
    EXPECT_EQ(r.exitCode, 0);
    const auto log = logMessages();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{"Recebeu com sucesso: [LATE]", "Erro ao salvar arquivo de retorno",
                                        "ERRO - A impressora respondeu, mas o retorno nao foi gravado: [out/reply.txt]",
                                        "Porta Fechada com sucesso."}));
    EXPECT_FALSE(exists("out"));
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

// A COM name in the working folder is that port or none: whatever stands
// there that is no serial device (a link whose adapter is gone, a file, a
// pipe, a folder) is a port that cannot be opened, never /dev/ttyS<n-1> in
// its place. Nothing is written anywhere: the log shows the open failure and
// no send, a link's target is not created, a file keeps its bytes.
TEST_F(Faults, ComNamesThatLeadToNoDeviceCannotBeOpened)
{
    struct Case {
        const char* name;
        const char* port;                            // line 1 of the configuration
        std::function<void()> make;                   // what stands in the folder
        std::vector<std::pair<const char*, std::optional<std::string>>> after;  // path: bytes, or absent
    };
    const Case cases[] = {
        {"a link whose target is gone", "COM1:9600,n,8,1",
         [&] { std::filesystem::create_symlink(dir_ / "ttyUSB0", dir_ / "COM1"); },
         {{"ttyUSB0", std::nullopt}}},
        {"a link into a folder that is gone", "COM1:9600,n,8,1",
         [&] { std::filesystem::create_symlink(dir_ / "unplugged" / "ttyUSB0", dir_ / "COM1"); },
         {{"unplugged", std::nullopt}}},
        {"a link that leads nowhere, in another case", "COM1:9600,n,8,1",
         [&] { std::filesystem::create_symlink(dir_ / "ttyUSB0", dir_ / "com1"); },
         {{"ttyUSB0", std::nullopt}}},
        {"a link to a regular file", "COM1:9600,n,8,1",
         [&] {
             writeFile(dir_ / "capture", "kept");
             std::filesystem::create_symlink(dir_ / "capture", dir_ / "COM1");
         },
         {{"capture", "kept"}}},
        {"a regular file", "COM1:9600,n,8,1", [&] { writeFile(dir_ / "COM1", ""); }, {{"COM1", ""}}},
        {"a regular file, no settings", "COM1", [&] { writeFile(dir_ / "COM1", "kept"); }, {{"COM1", "kept"}}},
        {"a pipe", "COM1:9600,n,8,1", [&] { ASSERT_EQ(::mkfifo((dir_ / "COM1").c_str(), 0600), 0); }, {}},
        {"a folder", "COM1:9600,n,8,1", [&] { std::filesystem::create_directory(dir_ / "COM1"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* stale : {"COM1", "com1", "capture", "Quorbit.Log", "reply.txt"})
            std::filesystem::remove_all(dir_ / stale);
        serialSetup({});
        writeConfig(c.port, 0, 0);
        c.make();
        Result r = run({"1"});
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_EQ(logMessages(), (std::vector<std::string>{"", "--------------------------------",
                                                           "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o."}));
        EXPECT_FALSE(exists("reply.txt"));
        for (const auto& [path, bytes] : c.after) {
            if (bytes) {
                EXPECT_EQ(file(path), *bytes) << path;
            } else {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_ / path))) << path;
            }
        }
    }
}

// Under a name that is no COM name a regular file opens, but it has no line
// settings and no modem lines.
TEST_F(Faults, ARegularFileUnderAnotherNameOpensButIsNoPort)
{
    serialSetup({});
    writeConfig("TTY1:9600,n,8,1", 0, 0);
    writeFile(dir_ / "TTY1", "");
    Result r = run();
    EXPECT_EQ(r.exitCode, 0);
    auto log = logMessages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "ERRO - Tentando ler configuracoes atuais, GetCommState.");
    EXPECT_EQ(log[log.size() - 2], "ERRO - GetCommModemStatus");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
    EXPECT_FALSE(exists("reply.txt"));
    EXPECT_EQ(file("TTY1"), "");
}

}  // namespace
}  // namespace e2e
