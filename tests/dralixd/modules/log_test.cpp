// Tests of the daemon's log: lines as given on a plain standard error;
// when standard error is the stream JOURNAL_STREAM names (a file standing
// in for the journal), entries with their fields on the journal's socket
// (a socket of the test's, in a mount namespace of the child's own), or the
// lines with the journal's priority prefixes when no journal takes them.
#include "log.h"

#include "datagram_sink.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* HOST_JOURNAL = "/run/systemd/journal/socket";

// In a child: a mount namespace of its own where the host's /run is hidden
// and the journal's socket is `socket` ("": there is none).
bool own_journal(const std::string& socket) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        return false;
    }
    (void)mkdir("/run/systemd", 0755);
    (void)mkdir("/run/systemd/journal", 0755);
    if (socket.empty()) return true;
    const int fd = open(HOST_JOURNAL, O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    close(fd);
    return mount(socket.c_str(), HOST_JOURNAL, nullptr, MS_BIND, nullptr) == 0;
}

// Whether the "journal" cases can keep away from the host's journal: as
// root in a namespace of their own, or on a host that has none.
bool journal_kept_apart() { return geteuid() == 0 || access(HOST_JOURNAL, F_OK) != 0; }

enum class stream_env { unset, matching, other_file, garbage };

struct LogCase {
    const char* label;
    stream_env env;
    const char* expected;
};

// Runs the log in a child (it looks at its standard error once per
// process) with standard error on `path`; returns what the file holds.
std::string log_in_child(const std::string& path, const std::string& other, stream_env env) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
        if (geteuid() == 0 && !own_journal("")) _exit(4);
        struct stat st {};
        if (env == stream_env::matching) {
            if (fstat(2, &st) != 0) _exit(3);
        } else if (env == stream_env::other_file) {
            if (stat(other.c_str(), &st) != 0) _exit(3);
        }
        char value[64];
        std::snprintf(value, sizeof value, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        switch (env) {
        case stream_env::unset: unsetenv("JOURNAL_STREAM"); break;
        case stream_env::garbage: setenv("JOURNAL_STREAM", "journal", 1); break;
        default: setenv("JOURNAL_STREAM", value, 1); break;
        }
        log_line("AVISO: dralixd iniciado [2 impressoras]");
        log_line("ERRO: comunicacoes [1:caixa1]");
        log_printf("ERRO: Configuracao velocidade incorreta [%s]", "9601");
        log_printf("AVISO: comunicacoes restabelecidas [%s: %d falhas]", "caixa1", 3);
        std::fflush(stderr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DaemonLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(DaemonLog, PrefixesOnlyUnderTheJournal) {
    const LogCase& c = GetParam();
    if (!journal_kept_apart()) GTEST_SKIP() << "lines would reach this host's journal: run as root";
    test_support::scratch_dir dir("drxlog");
    const std::string path = (dir.path() / "stderr").string();
    const std::string other = (dir.path() / "other").string();
    std::ofstream(other) << "x";
    EXPECT_EQ(log_in_child(path, other, c.env), c.expected);
}

constexpr const char* PLAIN =
    "AVISO: dralixd iniciado [2 impressoras]\n"
    "ERRO: comunicacoes [1:caixa1]\n"
    "ERRO: Configuracao velocidade incorreta [9601]\n"
    "AVISO: comunicacoes restabelecidas [caixa1: 3 falhas]\n";

INSTANTIATE_TEST_SUITE_P(
    Streams, DaemonLog,
    ::testing::Values(LogCase{"no_journal", stream_env::unset, PLAIN},
                      LogCase{"journal", stream_env::matching,
                              "<5>AVISO: dralixd iniciado [2 impressoras]\n"
                              "<3>ERRO: comunicacoes [1:caixa1]\n"
                              "<3>ERRO: Configuracao velocidade incorreta [9601]\n"
                              "<5>AVISO: comunicacoes restabelecidas [caixa1: 3 falhas]\n"},
                      // Inherited from a journal-connected parent, but
                      // standard error now goes elsewhere: no prefixes.
                      LogCase{"stream_of_another_file", stream_env::other_file, PLAIN},
                      LogCase{"unreadable_variable", stream_env::garbage, PLAIN}),
    [](const ::testing::TestParamInfo<LogCase>& name_of) { return std::string(name_of.param.label); });

// One line as logged, and the entry the journal must get for it.
struct EntryCase {
    const char* line;
    log_fields fields;
    const char* priority;
    const char* message_id;
    std::map<std::string, std::string> extra;  // PRINTER=, QUEUE_KEY=, RESULT=
};

log_fields printer_fields(log_kind kind, const char* printer, int key, std::optional<int> result = {}) {
    log_fields f(kind);
    f.printer = printer;
    f.queue_key = key;
    f.result = result;
    return f;
}

TEST(JournalEntries, EachLineOneEntryWithItsKindAndFields) {
    if (geteuid() != 0) GTEST_SKIP() << "a mount namespace of the test's own needs root";
    test_support::scratch_dir dir("drxlog");
    dtest::datagram_sink sink((dir.path() / "journal").string());
    ASSERT_TRUE(sink.ok());
    const std::vector<EntryCase> table{
        // The supervisor's lines, sorted by their text.
        {"AVISO: dralixd iniciado [2 impressoras]", {}, "5", "1cb3cf61c29146feb0eda5c4aa85580e", {}},
        {"AVISO: Configuracao recarregada [1 mantidas, 0 iniciadas, 0 encerradas]", {}, "5",
         "3d6df2508495428d9464fcbe5c65aa6d", {}},
        {"ERRO: Configuracao nao recarregada, impressoras em uso mantidas [arq_conf.dat]", {}, "3",
         "18c0bd8cded54d0e85c48ac49e09542c", {}},
        {"ERRO: arquivo de configuracao.", {}, "3", "053cfab89c4847b8bf649840cc37e8d1", {}},
        {"ERRO: Configuracao velocidade incorreta [9601]", log_fields(log_kind::conf_rejected), "3",
         "053cfab89c4847b8bf649840cc37e8d1", {}},
        {"ERRO: Pasta de execucao recusada [/x: dono uid 7]", {}, "3", "8720bba861dd48efb3bc0038583751f2", {}},
        {"AVISO: dralixd executado como root", {}, "5", "340bcad384844b6a9ccd600f9cd44548", {}},
        {"ERRO: argumento desconhecido [-x]", {}, "3", "d700a742259149559907a3c336a70aee", {}},
        // A printer's lines, with its fields.
        {"ERRO: comunicacoes [1:caixa3]", printer_fields(log_kind::port_failure, "caixa3", 1234), "3",
         "73b5ba75d85f4f55938af128fa82777b", {{"PRINTER", "caixa3"}, {"QUEUE_KEY", "1234"}}},
        {"AVISO: comunicacoes restabelecidas [caixa3: 3 falhas]", printer_fields(log_kind::restored, "caixa3", 1234),
         "5", "34ff08fd6e9d41bc803ab4c22f699959", {{"PRINTER", "caixa3"}, {"QUEUE_KEY", "1234"}}},
        {"ERRO: Resposta descartada, fila de resposta cheia [caixa3: 98]",
         printer_fields(log_kind::reply_dropped, "caixa3", -5, 1000), "3", "fc5c6c79348c4782a21e12250f13d1f3",
         {{"PRINTER", "caixa3"}, {"QUEUE_KEY", "-5"}, {"RESULT", "1000"}}},
        // A line of many lines travels whole.
        {"ERRO: linha\ncom quebra", printer_fields(log_kind::port_detail, "a\nb", 1), "3",
         "7bdcc0bf170a4a529add60780ead5f4c", {{"PRINTER", "a\nb"}, {"QUEUE_KEY", "1"}}},
    };
    const std::string err = (dir.path() / "stderr").string();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        struct stat st {};
        if (fd < 0 || dup2(fd, 2) < 0 || fstat(2, &st) != 0 || !own_journal(sink.path())) _exit(2);
        const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        for (const EntryCase& c : table) {
            log_line(c.line, c.fields);
        }
        _exit(0);
    }
    // Read while the child writes: a datagram socket holds only a few.
    std::vector<std::optional<dtest::datagram>> got;
    for (std::size_t i = 0; i < table.size(); ++i) got.push_back(sink.next(std::chrono::seconds(20)));
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const EntryCase& c = table[i];
        SCOPED_TRACE(c.line);
        const auto& d = got[i];
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->sender, pid);
        auto f = dtest::journal_fields(d->bytes);
        std::map<std::string, std::string> expected{{"MESSAGE", c.line},
                                                    {"PRIORITY", c.priority},
                                                    {"MESSAGE_ID", c.message_id},
                                                    {"SYSLOG_IDENTIFIER", "dralixd"}};
        for (const auto& [k, v] : c.extra) expected[k] = v;
        EXPECT_EQ(f, expected);
    }
    EXPECT_FALSE(sink.next(std::chrono::milliseconds(0)).has_value());
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "") << "every line went to the journal";
}

}  // namespace
