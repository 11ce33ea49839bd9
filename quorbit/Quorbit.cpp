// Quorbit's main file: one run relays one command file to one printer,
// writes the reply file, logs every step and exits with a code.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "Configuracao.h"
#include "Urotcom.h"
#include "Urotpadrao.h"
#include "classlib.h"

namespace {

// Time-out of the reply, in seconds, when the command line gives none.
constexpr std::int32_t TimeoutPadrao = 5;

const char* const TextoSemCts =
    "{;11010;NomeErro=\"ErroProtTimeout\" Circunstancia=\"Sem sinal de CTS\";}";

#ifdef _WIN32
const char* const NomePrograma = "Quorbit";
#else
const char* const NomePrograma = "quorbit";
#endif

std::string Banner() { return "Quorbit - Dralix Impressoras - " + LeVersao(ExeName()); }

// The five lines of the configuration file, as the help shows them.
void MostraSintaxe()
{
    ExibeMensagem("Sintaxe do arquivo de configura\xE7\xE3o:", 1);
    ExibeMensagem("1 Linha: Configuracao da Porta. Ex.: [COM1:9600,e,8,1]", 1);
    ExibeMensagem("2 Linha: Nome do arquivo contendo o comando a ser enviado.", 1);
    ExibeMensagem("3 Linha: Nome do arquivo a receber o retorno da impressora.", 1);
    ExibeMensagem("4 Linha: 0 = Nao Exibir mensagem tela \n         1 = Exibe mensagem tela.\n", 1);
    ExibeMensagem("5 Linha: 0 = Impressora Fenmar Fiscal / Ostrel Fiscal \n         1 = Impressora Dralix. \n"
                  "         2 = Impressora Dralix com Placa Chaveadora\n",
                  1);
}

void MostraAjuda(bool arquivoExiste, const std::string& caminho)
{
    ExibeTela = 1;
    ExibeMensagem(arquivoExiste ? "Arquivo de configura\xE7\xE3o invalido, verifique a sintaxe."
                                : "Nao foi possivel encontrar o arquivo de configuracoes.",
                  0);
    ExibeMensagem("Arquivo [" + caminho + "].", 1);
    ExibeMensagem("", 1);
    MostraSintaxe();
    ExibeMensagem("", 1);
    ExibeMensagem(Banner(), 1);
    ExibeMensagem("", 1);
}

// -h / --help: how to run the program and which configuration file it
// reads; nothing is logged and no command is run.
void MostraUso(const std::string& caminho)
{
    ExibeTela = 1;
    const std::string nome = NomePrograma;
    ExibeMensagem("Uso: " + nome + " [TIMEOUT]", 0);
    ExibeMensagem("     " + nome + " -h | --help", 1);
    ExibeMensagem("     " + nome + " --version", 1);
    ExibeMensagem("", 1);
    ExibeMensagem("Envia a impressora o comando do arquivo de comando e grava a resposta no", 1);
    ExibeMensagem("arquivo de retorno. TIMEOUT: segundos de espera pela resposta (padrao 5).", 1);
    ExibeMensagem("Codigo de saida: 1 resposta recebida e gravada no arquivo de retorno;", 1);
    ExibeMensagem("0 nenhuma resposta gravada; -1 porta nao aberta. Log: Quorbit.Log na pasta atual.", 1);
    ExibeMensagem("", 1);
    ExibeMensagem("Arquivo de configuracao: [" + caminho + "]", 1);
    MostraSintaxe();
    ExibeMensagem("", 1);
    ExibeMensagem(Banner(), 1);
    ExibeMensagem("", 1);
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::string caminhoConfig = CaminhoConfiguracao(ExeName());
    std::int32_t timeout = TimeoutPadrao;

    // The two requests a person makes by hand; a host passes at most the
    // time-out, which never looks like these.
    if (argc >= 2) {
        const std::string_view pedido = argv[1];
        if (pedido == "-h" || pedido == "--help") {
            MostraUso(caminhoConfig);
            return 0;
        }
        if (pedido == "--version") {
            ExibeTela = 1;
            ExibeMensagem(Banner(), 0);
            ExibeMensagem("", 1);
            return 0;
        }
    }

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

    // A reply that could not be stored would leave the host an old one
    // behind exit 1: the command goes out only when the reply file can be
    // written, and otherwise the run ends with 0, having done nothing.
    if (!PodeGravarRetorno(arquivoRetorno))
        return 0;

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
        if (!GravaRetorno(TipoImpressora, retorno, arquivoRetorno) && recebido > 0) {
            // Exit 1 would tell the host to read a reply that is not there.
            GravaLog(TipoImpressora,
                     "ERRO - A impressora respondeu, mas o retorno nao foi gravado: [" + arquivoRetorno + "]");
            recebido = 0;
        }
    }

    FechaPorta();
    return recebido > 0 ? 1 : 0;
}
