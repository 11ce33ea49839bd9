// Quorbit's main file: one run relays one command file to one printer,
// writes the reply file, logs every step and exits with a code.
#include <cstdint>
#include <exception>
#include <string>

#include "Configuracao.h"
#include "Urotcom.h"
#include "Urotpadrao.h"
#include "classlib.h"

namespace {

// Time-out of the reply, in seconds, when the command line gives none.
constexpr std::int32_t TimeoutPadrao = 5;

const char* const TextoSemCts =
    "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Sem sinal de CTS\";}";

void MostraAjuda(bool arquivoExiste, const std::string& caminho)
{
    ExibeTela = 1;
    ExibeMensagem(arquivoExiste ? "Arquivo de configura\xE7\xE3o invalido, verifique a sintaxe."
                                : "Nao foi possivel encontrar o arquivo de configuracoes.",
                  0);
    ExibeMensagem("Arquivo [" + caminho + "].", 1);
    ExibeMensagem("", 1);
    ExibeMensagem("Sintaxe do arquivo de configura\xE7\xE3o:", 1);
    ExibeMensagem("1 Linha: Configuracao da Porta. Ex.: [COM1:9600,e,8,1]", 1);
    ExibeMensagem("2 Linha: Nome do arquivo contendo o comando a ser enviado.", 1);
    ExibeMensagem("3 Linha: Nome do arquivo a receber o retorno da impressora.", 1);
    ExibeMensagem("4 Linha: 0 = Nao Exibir mensagem tela \n         1 = Exibe mensagem tela.\n", 1);
    ExibeMensagem("5 Linha: 0 = Impressora Fenmar Fiscal / Ostrel Fiscal \n         1 = Impressora Dralix. \n"
                  "         2 = Impressora Dralix com Placa Chaveadora\n",
                  1);
    ExibeMensagem("", 1);
    ExibeMensagem("Quorbit - Dralix Impressoras - " + LeVersao(ExeName()), 1);
    ExibeMensagem("", 1);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string caminhoConfig = ChangeFileExt(ExeName(), ".QRB");
    std::int32_t timeout = TimeoutPadrao;

    GravaLog(-1, "");
    GravaLog(-1, "--------------------------------");

    if (argc == 2) {
        try {
            timeout = StrToInt(argv[1]);
        } catch (const EConvertError&) {
            GravaLog(-1, "TimeOut informado \xE9 invalido.");
        }
    }

    Configuracao cfg;
    const bool configExiste = FileExists(caminhoConfig);
    if (configExiste)
        LeConfiguracao(caminhoConfig, cfg);
    ExibeTela = cfg.exibeTela;
    TipoImpressora = cfg.tipoImpressora;
    if (!ConfiguracaoValida(cfg)) {
        MostraAjuda(configExiste, caminhoConfig);
        GravaLog(-1, "Arquivo configura\xE7\xF5" "es Invalido.");
        return 0;
    }
    const std::string& arquivoComando = cfg.arquivoComando;
    const std::string& arquivoRetorno = cfg.arquivoRetorno;

    if (!FileExists(arquivoComando)) {
        GravaLog(-1, "ERRO - Arquivo n\xE3o existente: [" + arquivoComando + "]");
        return 0;
    }
    TStringList lista;
    try {
        lista.LoadFromFile(arquivoComando);
    } catch (const std::exception&) {
        // Held for writing by another program, or not readable by us.
        GravaLog(-1, "ERRO - N\xE3o foi possivel ler o arquivo: [" + arquivoComando + "]");
        return 0;
    }
    if (lista.Count() != 1) {
        GravaLog(-1, "ERRO - Arquivo invalido: [" + arquivoComando + "]");
        return 0;
    }
    const std::string comando = lista.Strings(0);

    if (AbrePorta(cfg.configPorta) == -1)
        return -1;

    std::int32_t recebido = 0;
    const std::int32_t enviado = EnviaComando(comando);
    if (enviado == -2) {
        if (TipoImpressora == 0)
            GravaRetorno(TipoImpressora, TextoSemCts, arquivoRetorno);
        GravaRetorno(TipoImpressora, "999", arquivoRetorno);
        recebido = -2;
    } else if (enviado > 0) {
        std::string retorno;
        recebido = RecebeRetorno(timeout, retorno);
        GravaRetorno(TipoImpressora, retorno, arquivoRetorno);
    }

    FechaPorta();
    return recebido > 0 ? 1 : 0;
}
