// Unit Urotpadrao: Quorbit's log, console messages, version text and reply file.
#pragma once

#include <cstdint>
#include <string>

extern std::string ArquivoLog;   // "Quorbit.Log", in the current directory
extern std::int32_t ExibeTela;   // nonzero: console messages are shown

// Appends one time-stamped line to the log; index 0..2 adds the port prefix
// of that slot of the port table, a negative index none.
void GravaLog(std::int32_t index, const std::string& mensagem);

// Writes the message to standard output when ExibeTela is set, after one
// line feed when quebraLinha is nonzero.
void ExibeMensagem(const std::string& mensagem, std::int32_t quebraLinha);

// "Versao: a.b.c Build: d" of the named executable, or "Erro ao ler a versao!".
std::string LeVersao(const std::string& arquivo);

// Shows the text and replaces the reply file with it as one line; false
// (after logging "Erro ao salvar arquivo de retorno") when it could not.
bool GravaRetorno(std::int32_t index, const std::string& texto, const std::string& arquivo);

// Whether the reply file can be replaced now (checked before a command
// goes out); when not, logs why and gives false.
bool PodeGravarRetorno(const std::string& arquivo);
