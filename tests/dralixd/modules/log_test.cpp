// Tests of the daemon's log: lines as given on a plain standard error, and
// with the journal's priority prefixes when standard error is the stream
// JOURNAL_STREAM names (a file standing in for the journal).
#include "log.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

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

}  // namespace
