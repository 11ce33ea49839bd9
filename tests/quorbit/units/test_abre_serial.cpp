// Opening the serial route: every result of AbreSerial with its log lines,
// driven by failures injected into the fake Windows calls.
#include "unit_fixture.h"

namespace {

// One run of AbrePorta. The log field lists all expected messages in order, so an extra or missing
// line fails the case too.
struct OpenCase {
    const char* failing;  // the call made to fail, or "" for none
    const char* config;
    int result;
    std::vector<std::string> log;
};

// Logged once CreateFileA has succeeded, so it stays in the log when a later step fails. kCfg
// follows only after SetupComm: a failure there leaves it out, one at SetCommTimeouts does not.
const std::string kOk = "Porta Inicializada com Sucesso.";
const std::string kCfg = "Configuracoes: [9600,e,8,1]";

// The fixture's SetUp runs for each row, so a failure injected for one row does not reach the
// next.
class AbreSerialResults : public UnitFixture, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(AbreSerialResults, ResultAndLogLines)
{
    const OpenCase& c = GetParam();
    if (*c.failing)
        fake::port().failing.push_back(c.failing);
    // The fixture sets TipoImpressora to 0, which sends AbrePorta down the serial route.
    EXPECT_EQ(AbrePorta(c.config), c.result);
    EXPECT_EQ(logMessages(), c.log);
    for (auto& l : logLines())
        EXPECT_EQ(l.prefix, std::string(c.config).substr(0, 4));
    // Holds for the CreateFileA row as well: the fake records the name even when the open fails.
    EXPECT_EQ(fake::port().openedName, std::string(c.config).substr(0, 4));
}

// Results -1 to -7 follow the order of the calls, so the code tells which step failed. The
// settings text is cut by position: "COM1:9600,e,8,1" gives "9600,e,8,1", and the five characters
// of "CO:96" leave nothing.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, AbreSerialResults,
    ::testing::Values(
        OpenCase{"", "COM1:9600,e,8,1", 1, {kOk, kCfg}},
        OpenCase{"CreateFileA", "COM1:9600,e,8,1", -1, {"ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o."}},
        OpenCase{"GetCommState", "COM1:9600,e,8,1", -2, {kOk, "ERRO - Tentando ler configuracoes atuais, GetCommState."}},
        OpenCase{"BuildCommDCBA", "COM1:9600,e,8,1", -3, {kOk, "ERRO - Tentando ler configuracoes atuais, BuildCommDCB."}},
        OpenCase{"SetCommState", "COM1:9600,e,8,1", -4, {kOk, "ERRO - Tentando mudar configuracoes, SetCommState."}},
        OpenCase{"SetupComm", "COM1:9600,e,8,1", -5, {kOk, "ERRO - Tentando mudar configuracoes, SetupComm."}},
        OpenCase{"SetCommTimeouts", "COM1:9600,e,8,1", -6, {kOk, kCfg, "ERRO - Tentando mudar configuracoes, SetCommTimeouts."}},
        OpenCase{"PurgeComm", "COM1:9600,e,8,1", -7, {kOk, kCfg, "ERRO - Tentando mudar configuracoes, PurgeComm."}},
        // A failed ClearCommBreak is ignored.
        OpenCase{"ClearCommBreak", "COM1:9600,e,8,1", 1, {kOk, kCfg}},
        // Without a colon only the time-outs and the purge are set.
        OpenCase{"", "COM1", 1, {kOk}},
        OpenCase{"SetCommTimeouts", "COM1", -6, {kOk, "ERRO - Tentando mudar configuracoes, SetCommTimeouts."}},
        // The settings part starts at the sixth character wherever the colon is.
        OpenCase{"", "COM10:9600", 1, {kOk, "Configuracoes: [:9600]"}},
        OpenCase{"", "CO:96", 1, {kOk, "Configuracoes: []"}}));

TEST_F(UnitFixture, OpenWithoutColonTouchesNoLineSetting)
{
    EXPECT_EQ(AbrePorta("COM1"), 1);
    // Comparing the whole list also proves that no DCB call was made.
    EXPECT_EQ(fake::port().calls, (std::vector<std::string>{"CreateFileA", "SetCommTimeouts", "PurgeComm"}));
    // With zero total time-outs, this interval makes ReadFile return at once with the bytes
    // already received.
    EXPECT_EQ(fake::port().timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(fake::port().timeouts.ReadTotalTimeoutConstant, 0u);
}

TEST_F(UnitFixture, OpenForcesBinaryAndKeepsZeroBytes)
{
    EXPECT_EQ(AbrePorta("COM1:9600,e,8,1"), 1);
    EXPECT_EQ(fake::port().lastDcb.fBinary, 1u);
    // With fNull set, the driver would discard received zero bytes.
    EXPECT_EQ(fake::port().lastDcb.fNull, 0u);
    EXPECT_EQ(fake::port().lastDcb.BaudRate, 9600u);
    // The order matters: BuildCommDCB changes only the fields its text names, so the current state
    // must be read first to fill the rest.
    EXPECT_EQ(fake::port().calls,
              (std::vector<std::string>{"CreateFileA", "GetCommState", "BuildCommDCBA", "SetCommState",
                                        "ClearCommBreak", "SetupComm", "SetCommTimeouts", "PurgeComm"}));
}

TEST_F(UnitFixture, ConfigTextIsStoredForEveryTypeBeforeOpening)
{
    TipoImpressora = 2;
    EXPECT_EQ(AbrePorta("COM3:9600"), 1);
    // Type 2 takes the driver route, yet the text is stored in slot 2 all the same. The empty call
    // list below shows that no Windows serial call was made.
    EXPECT_EQ(Portas.ConfigPorta[2], "COM3:9600");
    EXPECT_EQ(fake_dralixser::calls(), (std::vector<std::string>{"IniComm2 COM3:9600"}));
    EXPECT_TRUE(fake::port().calls.empty());
}

TEST_F(UnitFixture, CloseLogsItsOutcome)
{
    AbrePorta("COM1");
    FechaPorta();
    // Injected only after the first close, so the last two log lines show one success and one
    // failure.
    fake::port().failing.push_back("CloseHandle");
    FechaPorta();
    auto log = logMessages();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Porta Fechada com sucesso.");
    EXPECT_EQ(log.back(), "ERRO - N\xE3o foi possivel fechar a porta.");
}

}  // namespace
