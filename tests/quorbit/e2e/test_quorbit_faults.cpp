// Quorbit under faults: files it cannot read or write, a log held by another
// writer, a printer that streams past the reply window or never stops, and
// device paths that are not devices. Each ends with a clear log line and the
// documented exit code, and loses no log line.
#include "e2e_fixture.h"
#include "reply_file_cases.h"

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
    void serial_setup(std::vector<std::string> sim_args, const std::string& reply = "reply.txt")
    {
        if (!sim_args.empty())
            start_sim(std::move(sim_args));
        write_config("COM1:9600,n,8,1", 0, 0, "cmd.txt", reply);
        write_file(dir_ / "cmd.txt", "X\r\n");
    }
};

TEST_F(Faults, ConfigurationHeldByAWriterIsInvalidNotAHang)
{
    write_config("COM1:9600", 0, 0);
    int fd = open(config().c_str(), O_RDWR);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = run();
    close(fd);
    EXPECT_EQ(r.exit_code, 0);
    const std::string first = "Arquivo de configura\xE7\xE3o invalido, verifique a sintaxe.";
    EXPECT_EQ(r.out.substr(0, first.size()), first);
    EXPECT_EQ(log_messages().back(), "Arquivo configura\xE7\xF5" "es Invalido.");
}

// The reply files refused before the command goes out (reply_file_cases.h,
// the table the Wine tests run too); here another program holds a file with
// a lock.
TEST_F(Faults, AReplyFileThatCannotBeWrittenKeepsTheCommandBack)
{
    using reply_file::Setup;
    const auto old_reply = [this](const char* name) {
        write_file(dir_ / name, reply_file::OLD_FILE);
        return dir_ / name;
    };
    start_sim({"--mode", "fiscal", "--reply", reply_file::NEW_REPLY, "--record", (dir_ / "sent.hex").string()});
    for (const reply_file::Case& c : reply_file::CASES) {
        SCOPED_TRACE(c.name);
        serial_setup({}, c.reply);  // sends "X", reply_file::COMMAND
        std::filesystem::remove(dir_ / "Quorbit.Log");
        std::filesystem::remove(dir_ / "sent.hex");
        int held = -1;
        switch (c.setup) {
        case Setup::folder:
            std::filesystem::create_directory(dir_ / c.reply);
            break;
        case Setup::read_only:
            // No write bit at all: refused even to root, as Windows' read-only attribute.
            std::filesystem::permissions(old_reply(c.reply), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::group_read |
                                                                 std::filesystem::perms::others_read);
            break;
        case Setup::held_open:
            held = ::open(old_reply(c.reply).c_str(), O_RDONLY);
            EXPECT_EQ(::flock(held, LOCK_SH), 0);
            break;
        case Setup::folder_missing:
            break;
        case Setup::writable:
            old_reply(c.reply);
            break;
        }
        Result r = run();
        if (held >= 0)
            ::close(held);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(file("sent.hex"), c.sent ? reply_file::COMMAND_SENT : "");
        if (const auto holds = reply_file::contents_after(c)) {
            EXPECT_EQ(file(c.reply), *holds);
        } else {
            EXPECT_FALSE(std::filesystem::is_regular_file(dir_ / c.reply));
        }
        const auto log = log_messages();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), reply_file::last_log(c, c.reply));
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
    serial_setup({"--mode", "fiscal", "--reply", "NEW"});
    write_file(dir_ / "reply.txt", "OLD REPLY\r\n");
    std::filesystem::permissions(dir_ / "reply.txt", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read);
    const int reader = ::open((dir_ / "reply.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    Result r = run();
    EXPECT_EQ(r.exit_code, 1);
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
    serial_setup({"--mode", "fiscal", "--reply", "LATE", "--delay", "1500"}, "out/reply.txt");
    auto child = start({"5"}, shim_env(true));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (file("Quorbit.Log").find("Comando Enviado com sucesso") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::filesystem::remove_all(dir_ / "out");
    Result r = collect(*child);
    EXPECT_EQ(r.exit_code, 0);
    const auto log = log_messages();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{"Recebeu com sucesso: [LATE]", "Erro ao salvar arquivo de retorno",
                                        "ERRO - A impressora respondeu, mas o retorno nao foi gravado: [out/reply.txt]",
                                        "Porta Fechada com sucesso."}));
    EXPECT_FALSE(exists("out"));
}

TEST_F(Faults, LogHeldByAnotherWriterLosesNoLine)
{
    serial_setup({"--mode", "fiscal", "--reply", "OK"});
    write_file(dir_ / "Quorbit.Log", "");
    int fd = open((dir_ / "Quorbit.Log").c_str(), O_RDWR);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Result r = run();
    close(fd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Porta Inicializada com Sucesso.",
                                                       "Configuracoes: [9600,n,8,1]",
                                                       "Comando Enviado com sucesso: [X]",
                                                       "Recebeu com sucesso: [OK]",
                                                       "Porta Fechada com sucesso."}));
}

TEST_F(Faults, AReplyLongerThanTheWindowIsReadToItsEnd)
{
    // Two seconds of bytes a few ms apart, against a one-second time-out.
    // Sixteen at each tick: the first 200 bytes are there within a few
    // ticks, so a simulator held up later by a loaded machine cannot end the
    // reply short of them.
    serial_setup({"--mode", "fiscal", "--reply", "HEAD", "--babble", "2000", "--babble-chunk", "16"});
    Result r = run({"1"});
    EXPECT_EQ(r.exit_code, 1);
    const std::string reply = file("reply.txt");
    EXPECT_EQ(reply.substr(0, 4), "HEAD");
    EXPECT_GT(reply.size(), 200u);  // far more than one window's worth
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
}

TEST_F(Faults, ALineThatNeverFallsSilentIsCutAtTheBoundAndFails)
{
    // The simulator streams 4 KiB every 2 ms for ever, faster than the
    // program reads: the line stays full, so a simulator held up for a while
    // by a loaded machine leaves bytes waiting, never a silence. The 64 KiB
    // bound ends the reception, as a failed one. (The 60-second bound, for a
    // slow line, is shown on a virtual clock by the unit tests.)
    serial_setup({"--mode", "fiscal", "--reply", "", "--babble", "0", "--babble-chunk", "4096"});
    Result r = run({"2"});
    EXPECT_EQ(r.exit_code, 0);
    auto log = log_messages();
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
             write_file(dir_ / "capture", "kept");
             std::filesystem::create_symlink(dir_ / "capture", dir_ / "COM1");
         },
         {{"capture", "kept"}}},
        {"a regular file", "COM1:9600,n,8,1", [&] { write_file(dir_ / "COM1", ""); }, {{"COM1", ""}}},
        {"a regular file, no settings", "COM1", [&] { write_file(dir_ / "COM1", "kept"); }, {{"COM1", "kept"}}},
        {"a pipe", "COM1:9600,n,8,1", [&] { ASSERT_EQ(::mkfifo((dir_ / "COM1").c_str(), 0600), 0); }, {}},
        {"a folder", "COM1:9600,n,8,1", [&] { std::filesystem::create_directory(dir_ / "COM1"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* stale : {"COM1", "com1", "capture", "Quorbit.Log", "reply.txt"})
            std::filesystem::remove_all(dir_ / stale);
        serial_setup({});
        write_config(c.port, 0, 0);
        c.make();
        Result r = run({"1"});
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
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
    serial_setup({});
    write_config("TTY1:9600,n,8,1", 0, 0);
    write_file(dir_ / "TTY1", "");
    Result r = run();
    EXPECT_EQ(r.exit_code, 0);
    auto log = log_messages();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "ERRO - Tentando ler configuracoes atuais, GetCommState.");
    EXPECT_EQ(log[log.size() - 2], "ERRO - GetCommModemStatus");
    EXPECT_EQ(log.back(), "Porta Fechada com sucesso.");
    EXPECT_FALSE(exists("reply.txt"));
    EXPECT_EQ(file("TTY1"), "");
}

}  // namespace
}  // namespace e2e
