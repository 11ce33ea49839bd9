// Unit Urotcom: Quorbit's printer link, over a COM port driven directly
// (fiscal printers) or through the dralixser driver library (check printers).
#pragma once

#include <cstdint>
#include <string>

#include "win32api.h"

// 0 fiscal printer (serial route), 1 check printer, 2 check printer with
// switching board (1 and 2: driver route).
extern std::int32_t TipoImpressora;

// The port table, indexed by TipoImpressora.
struct TabelaPortas {
    HANDLE HandlePorta[3];
    std::string ConfigPorta[3];
};
extern TabelaPortas Portas;

std::int32_t AbrePorta(const std::string& configuracao);
std::int32_t EnviaComando(const std::string& comando);
std::int32_t RecebeRetorno(std::int32_t timeout, std::string& retorno);
void FechaPorta();

// The two routes.
std::int32_t AbreSerial(const std::string& configuracao);
std::int32_t EnviaSerial(const std::string& comando);
std::int32_t RecebeSerial(std::int32_t timeout, std::string& retorno);
void FechaSerial();
std::int32_t AbreDriver(const std::string& configuracao);
std::int32_t EnviaDriver(const std::string& comando);
std::int32_t RecebeDriver(std::int32_t timeout, std::string& retorno);

// Bounds on one serial reply: a line that never falls silent (a wrong speed,
// a babbling device) must not keep the run alive for ever. Real replies are
// a few hundred bytes that arrive within seconds, far below both.
constexpr std::uint32_t LimiteBytesResposta = 64u * 1024u;
constexpr std::uint32_t LimiteTempoRespostaMs = 60u * 1000u;
