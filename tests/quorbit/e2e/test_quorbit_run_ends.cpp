// Every run ends: a port whose settings failed at open (so its read
// time-outs were never set) still gets its reply read within the windows,
// and the run ends after it with the open's log lines as they were.
#include "e2e_fixture.h"

namespace e2e {
namespace {

struct OpenFailure {
    const char* name;
    const char* config;
    const char* shim_fail;  // terminal request made to fail, "" for none
    const char* log_line;
};

class RunEnds : public QuorbitRun, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(RunEnds, AfterTheReplyWhateverSettingFailedAtOpen)
{
    const OpenFailure& f = GetParam();
    start_sim({"--mode", "fiscal", "--reply", "ANSWER", "--delay", "300"});
    write_config(f.config, 0, 0);
    write_file(dir_ / "cmd.txt", "X\r\n");
    Result r = run({"3"}, true, {{"MODEMSHIM_FAIL", f.shim_fail}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(file("reply.txt"), "ANSWER\r\n");
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"", "--------------------------------",
                                                       "Porta Inicializada com Sucesso.", f.log_line,
                                                       "Comando Enviado com sucesso: [X]",
                                                       "Recebeu com sucesso: [ANSWER]",
                                                       "Porta Fechada com sucesso."}));
}

// The port's line settings are read once by GetCommState and once more by
// SetCommState before it applies them; SetupComm checks the terminal a
// third time. "#N" fails only the Nth such request.
INSTANTIATE_TEST_SUITE_P(
    OpenResults, RunEnds,
    ::testing::Values(
        OpenFailure{"GetCommState", "COM1:9600,n,8,1", "TCGETS#1",
                    "ERRO - Tentando ler configuracoes atuais, GetCommState."},
        OpenFailure{"BuildCommDCB", "COM1:fast", "", "ERRO - Tentando ler configuracoes atuais, BuildCommDCB."},
        OpenFailure{"SetCommState", "COM1:9600,n,8,1", "TCSETS",
                    "ERRO - Tentando mudar configuracoes, SetCommState."},
        OpenFailure{"SetupComm", "COM1:9600,n,8,1", "TCGETS#3",
                    "ERRO - Tentando mudar configuracoes, SetupComm."}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace e2e
