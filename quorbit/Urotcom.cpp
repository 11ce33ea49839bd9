// Unit Urotcom: the printer link. The serial route opens and reads a COM
// port itself; the driver route hands everything to dralixser.
#include "Urotcom.h"

#include <cstdint>

#include "Urotpadrao.h"
#include "dralixser.h"

std::int32_t TipoImpressora = 0;
TabelaPortas Portas{};

namespace {

// Buffer sizes asked of the port driver at open.
constexpr DWORD TamanhoBufferPorta = 4096;
// The area handed to RecComm, and the serial read buffer.
constexpr std::size_t TamanhoArea = 4096;

HANDLE& PortaAtual() { return Portas.HandlePorta[TipoImpressora]; }

// Read time-outs under which every read returns at once with what has
// arrived, possibly nothing.
COMMTIMEOUTS TimeoutsImediatos()
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    return t;
}

// Read time-outs under which a read of one byte returns as soon as there is
// one, or after `ms` milliseconds without (an interval time-out or the
// "wait for the first byte" combination would do for more bytes on
// Windows, but Wine waits their total out even when bytes came).
COMMTIMEOUTS TimeoutsAteUmByte(DWORD ms)
{
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = ms;  // never MAXDWORD: windows are below 2^31 ms
    return t;
}

}  // namespace

std::int32_t AbrePorta(const std::string& configuracao)
{
    Portas.ConfigPorta[TipoImpressora] = configuracao;
    return TipoImpressora == 0 ? AbreSerial(configuracao) : AbreDriver(configuracao);
}

std::int32_t EnviaComando(const std::string& comando)
{
    return TipoImpressora == 0 ? EnviaSerial(comando) : EnviaDriver(comando);
}

std::int32_t RecebeRetorno(std::int32_t timeout, std::string& retorno)
{
    return TipoImpressora == 0 ? RecebeSerial(timeout, retorno) : RecebeDriver(timeout, retorno);
}

void FechaPorta()
{
    if (TipoImpressora == 0)
        FechaSerial();
}

std::int32_t AbreSerial(const std::string& configuracao)
{
    const std::string& texto = Portas.ConfigPorta[TipoImpressora];
    const std::string dispositivo = texto.substr(0, 4);
    PortaAtual() = CreateFileA(dispositivo.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (PortaAtual() == INVALID_HANDLE_VALUE) {
        GravaLog(TipoImpressora, "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o.");
        return -1;
    }
    GravaLog(TipoImpressora, "Porta Inicializada com Sucesso.");

    if (configuracao.find(':') != std::string::npos) {
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        if (!GetCommState(PortaAtual(), &dcb)) {
            GravaLog(TipoImpressora, "ERRO - Tentando ler configuracoes atuais, GetCommState.");
            return -2;
        }
        if (!BuildCommDCBA(configuracao.c_str(), &dcb)) {
            GravaLog(TipoImpressora, "ERRO - Tentando ler configuracoes atuais, BuildCommDCB.");
            return -3;
        }
        dcb.fBinary = 1;
        dcb.fNull = 0;  // zero bytes of a reply are data
        if (!SetCommState(PortaAtual(), &dcb)) {
            GravaLog(TipoImpressora, "ERRO - Tentando mudar configuracoes, SetCommState.");
            return -4;
        }
        ClearCommBreak(PortaAtual());
        if (!SetupComm(PortaAtual(), TamanhoBufferPorta, TamanhoBufferPorta)) {
            GravaLog(TipoImpressora, "ERRO - Tentando mudar configuracoes, SetupComm.");
            return -5;
        }
        GravaLog(TipoImpressora, "Configuracoes: [" + (configuracao.size() > 5 ? configuracao.substr(5) : "") + "]");
    }

    COMMTIMEOUTS timeouts = TimeoutsImediatos();
    if (!SetCommTimeouts(PortaAtual(), &timeouts)) {
        GravaLog(TipoImpressora, "ERRO - Tentando mudar configuracoes, SetCommTimeouts.");
        return -6;
    }
    if (!PurgeComm(PortaAtual(), PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
        GravaLog(TipoImpressora, "ERRO - Tentando mudar configuracoes, PurgeComm.");
        return -7;
    }
    return 1;
}

std::int32_t EnviaSerial(const std::string& comando)
{
    DWORD estado = 0;
    if (!GetCommModemStatus(PortaAtual(), &estado)) {
        GravaLog(TipoImpressora, "ERRO - GetCommModemStatus");
        return 0;
    }
    if ((estado & MS_CTS_ON) == 0)
        return -2;
    DWORD escritos = 0;
    if (!WriteFile(PortaAtual(), comando.data(), static_cast<DWORD>(comando.size()), &escritos, nullptr)) {
        GravaLog(TipoImpressora, "ERRO - N\xE3o foi possivel enviar: [" + comando + "]");
        return 0;
    }
    GravaLog(TipoImpressora, "Comando Enviado com sucesso: [" + comando + "]");
    return static_cast<std::int32_t>(escritos);
}

std::int32_t RecebeSerial(std::int32_t timeout, std::string& retorno)
{
    std::string recebido;
    std::uint32_t bytes = 0;
    // The first-byte window, a 32-bit count of milliseconds; a time-out too
    // large for it is cut to the largest window the tick count can measure.
    std::int64_t janela = static_cast<std::int64_t>(timeout) * 1000;
    if (janela > 0x7FFFFFFF)
        janela = 0x7FFFFFFF;
    DWORD referencia = GetTickCount();
    DWORD inicioResposta = 0;
    bool limiteAtingido = false;
    // The read time-outs last given to the port: each read waits in the
    // system for the rest of the window, so they change only when that does.
    // The open may have failed before it set any (results -2 to -5): the
    // first read always sets them.
    bool timeoutsDefinidos = false;
    DWORD esperaDefinida = 0;
    char buffer[TamanhoArea];

    for (;;) {
        // What is left of the window: the read returns with the bytes that
        // are there, or waits up to that long for the next one.
        const DWORD decorrido = GetTickCount() - referencia;
        const DWORD espera = janela > static_cast<std::int64_t>(decorrido) ? static_cast<DWORD>(janela - decorrido) : 0;
        if (!timeoutsDefinidos || espera != esperaDefinida) {
            COMMTIMEOUTS timeouts = espera > 0 ? TimeoutsAteUmByte(espera) : TimeoutsImediatos();
            timeoutsDefinidos = SetCommTimeouts(PortaAtual(), &timeouts) != 0;
            esperaDefinida = espera;
        }
        DWORD lidos = 0;
        buffer[0] = '\0';
        if (!ReadFile(PortaAtual(), buffer, 1, &lidos, nullptr)) {
            GravaLog(TipoImpressora, "ERRO - N\xE3o foi possivel ler porta. ReadFile");
            return -1;
        }
        const DWORD agora = GetTickCount();
        if (lidos > 0) {
            if (buffer[0] != '\0')  // a zero byte counts but adds no text
                recebido += buffer[0];
            if (bytes == 0)
                inicioResposta = agora;
            ++bytes;
            janela = 100;
            referencia = agora;
            // A line that never falls silent is cut at a bound: what came
            // is no reply of the printer, so the reception fails.
            if (bytes >= LimiteBytesResposta) {
                GravaLog(TipoImpressora, "ERRO - Resposta interrompida: " + std::to_string(bytes) +
                                             " bytes recebidos sem pausa (limite de " +
                                             std::to_string(LimiteBytesResposta) + " bytes).");
                limiteAtingido = true;
            } else if (agora - inicioResposta >= LimiteTempoRespostaMs) {
                GravaLog(TipoImpressora, "ERRO - Resposta interrompida: " + std::to_string(bytes) +
                                             " bytes recebidos em " + std::to_string(LimiteTempoRespostaMs / 1000) +
                                             " segundos sem pausa.");
                limiteAtingido = true;
            }
            if (limiteAtingido)
                break;
            continue;
        }
        // A read that waited for the rest of the window and got nothing ends
        // it: the system's timer, finer than the tick count, says when.
        if (timeoutsDefinidos)
            break;
        // A port that refused the time-outs reads as it reads: the tick
        // count ends the window, with a pause between reads.
        if (janela <= 0 || static_cast<std::int64_t>(static_cast<DWORD>(agora - referencia)) >= janela)
            break;
        Sleep(1);
    }

    if (limiteAtingido) {
        retorno = recebido;  // kept for whoever looks, but no success
        return 0;
    }
    if (bytes > 0) {
        GravaLog(TipoImpressora, "Recebeu com sucesso: [" + recebido + "]");
        retorno = recebido;
        return static_cast<std::int32_t>(bytes);
    }
    GravaLog(TipoImpressora, "ERRO - TimeOut: [" + std::to_string(timeout) + "]");
    retorno = "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Tempo esgotado ao executar comando\";}";
    return -1;
}

void FechaSerial()
{
    if (CloseHandle(PortaAtual()))
        GravaLog(TipoImpressora, "Porta Fechada com sucesso.");
    else
        GravaLog(TipoImpressora, "ERRO - N\xE3o foi possivel fechar a porta.");
}

std::int32_t AbreDriver(const std::string& configuracao)
{
    const int ok = TipoImpressora == 1 ? IniComm(configuracao.c_str()) : IniComm2(configuracao.c_str());
    if (ok != 0) {
        GravaLog(TipoImpressora, "Porta Inicializada com Sucesso.");
        return 1;
    }
    GravaLog(TipoImpressora, "ERRO - N\xE3o foi possivel iniciar a comunicac\xE3o.");
    return -1;
}

std::int32_t EnviaDriver(const std::string& comando)
{
    return EnvComm(comando.c_str()) != 0 ? 1 : -2;
}

std::int32_t RecebeDriver(std::int32_t timeout, std::string& retorno)
{
    char area[TamanhoArea];
    if (RecComm(timeout, area) == 0) {
        retorno = "998";
        return 0;
    }
    area[TamanhoArea - 1] = '\0';  // a library that overruns its contract must not take us with it
    retorno = area;
    return static_cast<std::int32_t>(retorno.size());
}
