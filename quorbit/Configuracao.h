// Reading Quorbit's five-line configuration file.
#pragma once

#include <cstdint>
#include <string>

struct Configuracao {
    std::string configPorta;      // line 1: port settings, such as "COM1:9600,e,8,1"
    std::string arquivoComando;   // line 2
    std::string arquivoRetorno;   // line 3
    std::int32_t exibeTela = 0;   // line 4
    std::int32_t tipoImpressora = 0;  // line 5
    int linhas = 0;               // lines read; 0 when reading failed
};

// The system-wide configuration file of an installed Quorbit (not Windows).
inline constexpr const char* ConfiguracaoSistema = "/etc/quorbit/quorbit.QRB";

// The configuration file of the executable: the file beside it with its
// base name and the extension ".QRB" when there is one. Off Windows, when
// there is none and the executable lies in a system program folder (where
// a file of ours does not belong), the system-wide file `sistema`.
std::string CaminhoConfiguracao(const std::string& executavel, const std::string& sistema = ConfiguracaoSistema);

// Reads the file into cfg, field by field in line order; a field that fails
// (an unreadable file, a missing line, a line 4 or 5 that is not an integer)
// stops the reading with linhas = 0, and the fields already taken keep
// their values.
void LeConfiguracao(const std::string& caminho, Configuracao& cfg);

// Exactly five lines, a printer type of 0 to 2 and a console switch of 0 or 1.
bool ConfiguracaoValida(const Configuracao& cfg);
