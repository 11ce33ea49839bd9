// Reading Quorbit's five-line configuration file.
#include "Configuracao.h"

#include <array>
#include <exception>
#include <string_view>

#include "classlib.h"

// Picks the path of the configuration file, loads it into a Configuracao and judges the result;
// loading reports failure only through linhas, so a caller must run the validity check before
// using the fields.
std::string CaminhoConfiguracao(const std::string& executavel, const std::string& sistema)
{
    const std::string aoLado = ChangeFileExt(executavel, ".QRB");
#ifdef _WIN32
    static_cast<void>(sistema);
    return aoLado;
#else
    if (FileExists(aoLado))
        return aoLado;
    // The folders a package or an administrator installs programs into.
    constexpr std::array<std::string_view, 6> pastasSistema = {"/usr/bin/", "/usr/sbin/",      "/bin/",
                                                               "/sbin/",    "/usr/local/bin/", "/usr/local/sbin/"};
    // The slash stays in: "/usr/bin/quorbit" gives "/usr/bin/". Without a slash, npos + 1 wraps to
    // 0 and the folder is empty, matching none.
    const std::string_view pasta = std::string_view(executavel).substr(0, executavel.rfind('/') + 1);
    for (const std::string_view sistemaPasta : pastasSistema)
        if (pasta == sistemaPasta)
            return sistema;
    return aoLado;
#endif
}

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
        // The full count, so a sixth line gives 6 and fails validation although all five fields
        // were read.
        cfg.linhas = lista.Count();
    } catch (const std::exception&) {
        cfg.linhas = 0;
    }
}

bool ConfiguracaoValida(const Configuracao& cfg)
{
    // The type later indexes the three-entry arrays of Portas, so 2 is the highest it may be.
    return cfg.linhas == 5 && cfg.tipoImpressora >= 0 && cfg.tipoImpressora <= 2 && cfg.exibeTela >= 0 &&
           cfg.exibeTela <= 1;
}
