// Fuzz target of the line list: SetText and LoadFromFile split alike, no
// line holds CR or LF, the lines joined again give the text up to its first
// zero byte (line breaks normalised), and a save reads back the same lines.
#include "classlib.h"
#include "fuzz_check.h"
#include "mem_file.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace {

// CR LF and CR alone become LF.
std::string NormaliseBreaks(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool SameLines(const TStringList& a, const TStringList& b)
{
    if (a.Count() != b.Count())
        return false;
    for (int i = 0; i < a.Count(); ++i)
        if (a.Strings(i) != b.Strings(i))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const MemFile file;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view readable = input.substr(0, input.find('\0'));

    TStringList list;
    list.Add("left over");  // SetText replaces what the list held
    list.SetText(input);

    std::string joined;
    for (int i = 0; i < list.Count(); ++i) {
        const std::string& line = list.Strings(i);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(line.find('\0') == std::string::npos);
        if (i > 0)
            joined += '\n';
        joined += line;
    }
    std::string expected = NormaliseBreaks(readable);
    // One break at the very end adds no line.
    if (!expected.empty() && expected.back() == '\n')
        expected.pop_back();
    FUZZ_CHECK(joined == expected);
    FUZZ_CHECK((list.Count() == 0) == readable.empty());

    file.Set(std::span(data, size));
    TStringList loaded;
    loaded.LoadFromFile(file.Path());
    FUZZ_CHECK(SameLines(loaded, list));

    list.SaveToFile(file.Path());
    TStringList reloaded;
    reloaded.LoadFromFile(file.Path());
    FUZZ_CHECK(SameLines(reloaded, list));
    return 0;
}
