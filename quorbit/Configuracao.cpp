// Reading Quorbit's five-line configuration file.
#include "Configuracao.h"

#include <exception>

#include "classlib.h"

void LeConfiguracao(const std::string& caminho, Configuracao& cfg)
{
    TStringList lista;
    try {
        lista.LoadFromFile(caminho);
        cfg.configPorta = lista.Strings(0);
        cfg.arquivoComando = lista.Strings(1);
        cfg.arquivoRetorno = lista.Strings(2);
        cfg.exibeTela = StrToInt(lista.Strings(3));
        cfg.tipoImpressora = StrToInt(lista.Strings(4));
        cfg.linhas = lista.Count();
    } catch (const std::exception&) {
        cfg.linhas = 0;
    }
}

bool ConfiguracaoValida(const Configuracao& cfg)
{
    return cfg.linhas == 5 && cfg.tipoImpressora >= 0 && cfg.tipoImpressora <= 2 && cfg.exibeTela >= 0 &&
           cfg.exibeTela <= 1;
}
