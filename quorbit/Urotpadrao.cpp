// Unit Urotpadrao: the log, the console, the version text and the reply file.
#include "Urotpadrao.h"

#include <cstdio>
#include <vector>

#include "Urotcom.h"
#include "classlib/append_file.h"
#include "classlib.h"
#include "win32api.h"

// Carries the program's messages outward: stamped log lines, optional console output, an
// executable's version text and the one-line reply file. Two globals steer it: GravaLog appends to
// whatever ArquivoLog names at the time of the call, and ExibeMensagem stays silent while
// ExibeTela is zero. The reply functions build on these, handing their failures to GravaLog.
// PodeGravarRetorno only probes the present state, so GravaRetorno can still fail after it has
// said yes.
std::string ArquivoLog = "Quorbit.Log";
std::int32_t ExibeTela = 0;

namespace {

// A log that cannot be written is told once per run on standard error (the
// console's standard output is the host's), and the run goes on.
bool logFailureTold = false;

}  // namespace

void GravaLog(std::int32_t index, const std::string& mensagem)
{
    std::string linha;
    if (index >= 0 && index < 3) {
        linha = Portas.ConfigPorta[index].substr(0, 4);
        linha += " - ";
    }
    linha += TimeStampNow();
    // The stamp already ends in a blank, so two blanks stand before the message.
    linha += ' ';
    linha += mensagem;
    linha += "\r\n";

    // One append under a lock: the history already in the log is never
    // rewritten, so a failed write cannot lose it and overlapping runs keep
    // every line.
    std::string motivo;
    // The append is tried on every call, even after a failure; only the notice on standard error
    // is limited to one.
    if (!AppendToFile(ArquivoLog, linha, motivo) && !logFailureTold) {
        logFailureTold = true;
        std::fprintf(stderr, "Quorbit: log file %s cannot be written: %s\n", ArquivoLog.c_str(), motivo.c_str());
        std::fflush(stderr);
    }
}

void ExibeMensagem(const std::string& mensagem, std::int32_t quebraLinha)
{
    if (ExibeTela == 0)
        return;
    // The line feed goes before the message and none follows it, so the cursor stays at the end of
    // the text.
    if (quebraLinha != 0)
        std::fputc('\n', stdout);
    const std::string texto = ConsoleText(mensagem);
    std::fwrite(texto.data(), 1, texto.size(), stdout);
    std::fflush(stdout);
}

std::string LeVersao(const std::string& arquivo)
{
    const std::string erro = "Erro ao ler a versao!";
    DWORD handle = 0;
    const DWORD tamanho = GetFileVersionInfoSizeA(arquivo.c_str(), &handle);
    if (tamanho == 0)
        return erro;
    std::vector<unsigned char> bloco(tamanho);
    if (!GetFileVersionInfoA(arquivo.c_str(), handle, tamanho, bloco.data()))
        return erro;
    void* raiz = nullptr;
    UINT comprimento = 0;
    // The root block is the fixed version record; raiz points into bloco, which must outlive every
    // use of info.
    if (!VerQueryValueA(bloco.data(), "\\", &raiz, &comprimento) || raiz == nullptr ||
        comprimento < sizeof(VS_FIXEDFILEINFO))
        return erro;
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(raiz);
    char texto[64];
    // Each 32-bit half packs two 16-bit numbers: MS 0x00020005 with LS 0x0001000C gives "Versao:
    // 2.5.1 Build: 12". Four five-digit numbers make 38 characters, so texto has room.
    std::snprintf(texto, sizeof texto, "Versao: %u.%u.%u Build: %u",
                  static_cast<unsigned>(info->dwFileVersionMS >> 16),
                  static_cast<unsigned>(info->dwFileVersionMS & 0xFFFFu),
                  static_cast<unsigned>(info->dwFileVersionLS >> 16),
                  static_cast<unsigned>(info->dwFileVersionLS & 0xFFFFu));
    return texto;
}

bool GravaRetorno(std::int32_t index, const std::string& texto, const std::string& arquivo)
{
    ExibeMensagem(texto, 0);
    try {
        TStringList lista;
        lista.Add(texto);
        lista.SaveToFile(arquivo);
        return true;
    } catch (const std::exception&) {
        GravaLog(index, "Erro ao salvar arquivo de retorno");
        return false;
    }
}

bool PodeGravarRetorno(const std::string& arquivo)
{
    const char* motivo = nullptr;
    // A new ReplaceBlock value needs its own case here, or motivo would still be null when the
    // message is built.
    switch (CheckReplaceable(arquivo)) {
    case ReplaceBlock::none:
        return true;
    case ReplaceBlock::invalid_name:
        motivo = "nome invalido";
        break;
    case ReplaceBlock::is_folder:
        motivo = "e uma pasta";
        break;
    case ReplaceBlock::write_protected:
        motivo = "protegido contra gravacao";
        break;
    case ReplaceBlock::held:
        motivo = "em uso por outro programa";
        break;
    case ReplaceBlock::folder_missing:
        motivo = "pasta inexistente";
        break;
    case ReplaceBlock::folder_refused:
        motivo = "pasta sem permissao de gravacao";
        break;
    }
    GravaLog(-1, std::string("ERRO - Arquivo de retorno nao pode ser gravado, comando nao enviado: [") + arquivo +
                     "] (" + motivo + ")");
    return false;
}
