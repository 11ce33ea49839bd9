// Fuzz target of Quorbit's ".QRB" reader LeConfiguracao: fields are taken
// in line order from the file's lines, a failure stops the reading with
// linhas 0, and validity is exactly five lines with values in range.
#include "Configuracao.h"
#include "classlib.h"
#include "fuzz_check.h"
#include "mem_file.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const MemFile file;
    file.Set(std::span(data, size));

    TStringList lines;
    lines.SetText(std::string_view(reinterpret_cast<const char*>(data), size));

    // Values from an earlier reading, to see what the call leaves alone.
    Configuracao cfg;
    cfg.configPorta = "antes1";
    cfg.arquivoComando = "antes2";
    cfg.arquivoRetorno = "antes3";
    cfg.exibeTela = -77;
    cfg.tipoImpressora = -88;
    cfg.linhas = -1;
    LeConfiguracao(file.Path(), cfg);

    const int n = lines.Count();
    std::int32_t exibe = 0;
    std::int32_t tipo = 0;
    const bool exibeOk = n >= 4 && TryStrToInt(lines.Strings(3), exibe);
    const bool tipoOk = exibeOk && n >= 5 && TryStrToInt(lines.Strings(4), tipo);

    FUZZ_CHECK(cfg.configPorta == (n >= 1 ? lines.Strings(0) : "antes1"));
    FUZZ_CHECK(cfg.arquivoComando == (n >= 2 ? lines.Strings(1) : "antes2"));
    FUZZ_CHECK(cfg.arquivoRetorno == (n >= 3 ? lines.Strings(2) : "antes3"));
    FUZZ_CHECK(cfg.exibeTela == (exibeOk ? exibe : -77));
    FUZZ_CHECK(cfg.tipoImpressora == (tipoOk ? tipo : -88));
    FUZZ_CHECK(cfg.linhas == (tipoOk ? n : 0));

    const bool valid = n == 5 && tipoOk && exibe >= 0 && exibe <= 1 && tipo >= 0 && tipo <= 2;
    FUZZ_CHECK(ConfiguracaoValida(cfg) == valid);
    return 0;
}
