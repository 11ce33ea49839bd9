// Sending and receiving on the serial route against a scripted port and a
// virtual clock: reply windows, gaps, zero bytes, time-outs, the tick
// counter's wrap, read failures and the bound on a line that never pauses.
#include "unit_fixture.h"

namespace {

const std::string kTimeoutText =
    "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Tempo esgotado ao executar comando\";}";

class SerialExchange : public UnitFixture {
protected:
    void SetUp() override
    {
        UnitFixture::SetUp();
        ASSERT_EQ(AbrePorta("COM1:9600,n,8,1"), 1);
    }
    void arrive(std::uint32_t atMs, const std::string& bytes, std::uint32_t spacingMs = 0)
    {
        for (char b : bytes) {
            fake::port().arrivals.push_back({atMs, b});
            atMs += spacingMs;
        }
    }
};

TEST_F(SerialExchange, SendWritesTheCommandBytesAndReportsTheirCount)
{
    EXPECT_EQ(EnviaComando("ABC\x01"), 4);
    EXPECT_EQ(fake::port().written, "ABC\x01");
    EXPECT_EQ(logMessages().back(), "Comando Enviado com sucesso: [ABC\x01]");
}

TEST_F(SerialExchange, SendWithoutCtsWritesAndLogsNothing)
{
    fake::port().cts = false;
    const auto before = logMessages().size();
    EXPECT_EQ(EnviaComando("X"), -2);
    EXPECT_EQ(fake::port().written, "");
    EXPECT_EQ(logMessages().size(), before);
}

TEST_F(SerialExchange, SendFailures)
{
    fake::port().failing = {"GetCommModemStatus"};
    EXPECT_EQ(EnviaComando("X"), 0);
    EXPECT_EQ(logMessages().back(), "ERRO - GetCommModemStatus");
    fake::port().failing = {"WriteFile"};
    EXPECT_EQ(EnviaComando("X"), 0);
    EXPECT_EQ(logMessages().back(), "ERRO - N\xE3o foi possivel enviar: [X]");
}

TEST_F(SerialExchange, EmptyCommandIsWrittenAsZeroBytes)
{
    EXPECT_EQ(EnviaComando(""), 0);
    EXPECT_EQ(logMessages().back(), "Comando Enviado com sucesso: []");
}

TEST_F(SerialExchange, ReplyEndsAtTheFirstGapOf100Ms)
{
    arrive(500, "OK", 99);   // 99 ms apart: one reply
    arrive(800, "late");     // after a 201 ms gap: not part of it
    std::string reply;
    EXPECT_EQ(RecebeRetorno(5, reply), 2);
    EXPECT_EQ(reply, "OK");
    EXPECT_EQ(logMessages().back(), "Recebeu com sucesso: [OK]");
    EXPECT_EQ(fake::port().arrivals.size(), 4u);
}

TEST_F(SerialExchange, ZeroByteCountsButAddsNoText)
{
    arrive(10, std::string("A\0B", 3), 1);
    std::string reply;
    EXPECT_EQ(RecebeRetorno(1, reply), 3);
    EXPECT_EQ(reply, "AB");
}

TEST_F(SerialExchange, TimeOutGivesTheErrorTextAndLogsTheSeconds)
{
    arrive(5001, "X");  // just after the 5-second window
    std::string reply = "untouched";
    EXPECT_EQ(RecebeRetorno(5, reply), -1);
    EXPECT_EQ(reply, kTimeoutText);
    EXPECT_EQ(reply.size(), 87u);
    EXPECT_EQ(logMessages().back(), "ERRO - TimeOut: [5]");
}

TEST_F(SerialExchange, TimeOutOfZeroOrLessMakesOneRead)
{
    for (int t : {0, -3}) {
        fake::port().reads = 0;
        std::string reply;
        EXPECT_EQ(RecebeRetorno(t, reply), -1);
        EXPECT_EQ(fake::port().reads, 1u);
        EXPECT_EQ(logMessages().back(), "ERRO - TimeOut: [" + std::to_string(t) + "]");
    }
    // A byte already there is read, and then the 100 ms windows apply.
    arrive(0, "Z");
    arrive(50, "Y");
    std::string reply;
    EXPECT_EQ(RecebeRetorno(0, reply), 2);
    EXPECT_EQ(reply, "ZY");
}

TEST_F(SerialExchange, WindowSpanningTheTickWrapLastsItsFullLength)
{
    const std::uint32_t start = 0xFFFFFF00u;  // 256 ms before the wrap
    fake::port().nowMs = start;
    arrive(start + 999, "A");  // wraps: arrives at 0x000002E7
    std::string reply;
    EXPECT_EQ(RecebeRetorno(1, reply), 1);
    EXPECT_EQ(reply, "A");
}

TEST_F(SerialExchange, ReadFailureAfterSomeBytesLeavesTheReplyUnchanged)
{
    arrive(0, "ABC", 10);
    fake::port().failReadAfter = 2;
    std::string reply = "before";
    EXPECT_EQ(RecebeRetorno(5, reply), -1);
    EXPECT_EQ(reply, "before");
    EXPECT_EQ(logMessages().back(), "ERRO - N\xE3o foi possivel ler porta. ReadFile");
}

// The waiting is done by the reads, in the system, never by asking again
// and again: a time-out is one read that waits the whole window, and a
// reply costs one wait per gap and a last wait of exactly the 100 ms.
TEST_F(SerialExchange, WaitingIsLeftToTheReads)
{
    std::string reply;
    EXPECT_EQ(RecebeRetorno(3, reply), -1);
    EXPECT_EQ(fake::port().sleptMs, 0u);
    EXPECT_EQ(fake::port().waits, (std::vector<std::uint32_t>{3000}));
    EXPECT_LE(fake::port().reads, 2u);

    fake::port().waits.clear();
    const std::uint32_t start = fake::port().nowMs;
    arrive(start + 500, "AB", 30);
    arrive(start + 530, "C");  // there with B: read without a wait
    EXPECT_EQ(RecebeRetorno(3, reply), 3);
    EXPECT_EQ(reply, "ABC");
    EXPECT_EQ(fake::port().waits, (std::vector<std::uint32_t>{500, 30, 100}));
    EXPECT_EQ(fake::port().nowMs, start + 630);
    EXPECT_EQ(fake::port().sleptMs, 0u);
}

TEST_F(SerialExchange, ReadTimeoutsAreSetBeforeReadingEvenWhenTheOpenFailedEarly)
{
    // An open that failed at SetCommState never set the time-outs.
    fake::reset();
    fake::port().failing = {"SetCommState"};
    ASSERT_EQ(AbrePorta("COM1:9600,n,8,1"), -4);
    ASSERT_FALSE(fake::port().timeoutsSet);
    fake::port().failing.clear();
    arrive(100, "R");
    std::string reply;
    EXPECT_EQ(RecebeRetorno(1, reply), 1);
    EXPECT_EQ(reply, "R");
}

// A cut reception is a failed one: the bytes are kept, no success is logged.
TEST_F(SerialExchange, ALineThatNeverPausesIsCutAtTheByteBound)
{
    std::uint32_t t = 0;
    for (std::uint32_t i = 0; i < LimiteBytesResposta + 100; ++i)
        fake::port().arrivals.push_back({t++ / 16, 'x'});  // 16 bytes a millisecond
    std::string reply;
    EXPECT_EQ(RecebeRetorno(5, reply), 0);
    EXPECT_EQ(reply, std::string(LimiteBytesResposta, 'x'));
    const auto log = logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERRO - Resposta interrompida: 65536 bytes recebidos sem pausa (limite de 65536 bytes).");
    for (const auto& line : log)
        EXPECT_NE(line.substr(0, 19), "Recebeu com sucesso");
}

TEST_F(SerialExchange, ASlowLineThatNeverPausesIsCutAtTheTimeBound)
{
    for (std::uint32_t t = 0; t < LimiteTempoRespostaMs + 1000; t += 50)
        fake::port().arrivals.push_back({t, 'y'});  // one byte every 50 ms
    std::string reply;
    EXPECT_EQ(RecebeRetorno(5, reply), 0);
    EXPECT_GE(reply.size(), LimiteTempoRespostaMs / 50 - 2);
    EXPECT_LE(reply.size(), LimiteTempoRespostaMs / 50 + 2);
    EXPECT_EQ(reply.find_first_not_of('y'), std::string::npos);
    EXPECT_GE(fake::port().nowMs, LimiteTempoRespostaMs);
    const auto log = logMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERRO - Resposta interrompida: " + std::to_string(reply.size()) +
                              " bytes recebidos em 60 segundos sem pausa.");
    for (const auto& line : log)
        EXPECT_NE(line.substr(0, 19), "Recebeu com sucesso");
}

class DriverRoute : public UnitFixture {};

TEST_F(DriverRoute, OpenSendReceive)
{
    TipoImpressora = 1;
    fake_dralixser::scripted().reply = "RESP";
    EXPECT_EQ(AbrePorta("COM2:9600"), 1);
    EXPECT_EQ(EnviaComando("cmd"), 1);
    std::string reply;
    EXPECT_EQ(RecebeRetorno(7, reply), 4);
    EXPECT_EQ(reply, "RESP");
    FechaPorta();
    EXPECT_EQ(fake_dralixser::calls(),
              (std::vector<std::string>{"IniComm COM2:9600", "EnvComm cmd", "RecComm 7"}));
    // Only the open is logged; the close of the driver route does nothing.
    EXPECT_EQ(logMessages(), (std::vector<std::string>{"Porta Inicializada com Sucesso."}));
    EXPECT_EQ(logLines()[0].prefix, "COM2");
}

TEST_F(DriverRoute, Failures)
{
    TipoImpressora = 2;
    fake_dralixser::scripted().ini_result = 0;
    EXPECT_EQ(AbrePorta("X"), -1);
    EXPECT_EQ(logMessages().back(), "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o.");
    fake_dralixser::scripted().env_result = 0;
    EXPECT_EQ(EnviaComando("c"), -2);
    fake_dralixser::scripted().rec_result = 0;
    std::string reply;
    EXPECT_EQ(RecebeRetorno(1, reply), 0);
    EXPECT_EQ(reply, "998");
    fake_dralixser::scripted().rec_result = 1;
    fake_dralixser::scripted().reply = "";
    EXPECT_EQ(RecebeRetorno(1, reply), 0);
    EXPECT_EQ(reply, "");
}

}  // namespace
