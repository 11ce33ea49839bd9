// BuildCommDCBA of the POSIX layer held against Windows' own, run under Wine:
// the same probe, built over each, reads a generated corpus of port-setting
// texts and the two answers must agree, except for the texts whose answer was
// observed on Windows and differs from Wine's: there Windows' answer holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// Wine starts slowly on a loaded machine; the whole corpus is one run.
constexpr auto RunWait = std::chrono::minutes(5);

// Deterministic pseudo-random choices (a fixed linear congruential walk).
class Walk {
public:
    std::uint32_t next(std::uint32_t bound)
    {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::uint32_t>(state_ >> 33) % bound;
    }
    template <class T>
    const T& pick(const std::vector<T>& from) { return from[next(static_cast<std::uint32_t>(from.size()))]; }

private:
    std::uint64_t state_ = 16;
};

// Flips the case of some letters.
std::string mix_case(std::string text, Walk& walk)
{
    for (char& c : text)
        if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && walk.next(2) == 0)
            c = static_cast<char>(c ^ 0x20);
    return text;
}

const std::vector<std::string> PREFIXES{
    "", "COM1:", "COM1 :", "COM1: ", "COM1 : ", "com2:", "Com3:", "COM1", "COM1 ", "COM10:", "COM0:", "LPT1:",
    " COM1:", "COM:", "COM1::", "\tCOM1:"};

const std::vector<std::string> BAUDS{
    "9600", "96", "11", "15", "30", "60", "12", "24", "48", "19", "110", "0", "00", "38400", "115200", "4294967295",
    "4294967296", "99999999999", "9600x", "-1", "+9600", "", "1200.5", "0x10", "00009600", "1", "14", " 9600"};

const std::vector<std::string> OLD_TAILS{
    "", ",n", ",e,8", ",n,8,1", ",N,8,1", ",e,7,2", ",o,5,1.5", ",m,6,1", ",s,8,2", ",n,8,1,x", ",n,8,1,p",
    ",n,8,1,X", ",n,8,1,P", ",n,8,1,q", ",x,8,1", ",n,9,1", ",n,4,1", ",n,8,3", ",n,8,1.5", ",n,8,", ",,8,1",
    ", n , 8 , 1", ",n,8,1,", ",n,8,1,x,", " ,n,8,1", ",n,8,1 ", ",n,8,1,p,x", " n 8 1", ",n,8,0", ",e,7,1,,"};

struct Keyword {
    std::string name;
    std::vector<std::string> values;
};

const std::vector<Keyword> KEYWORDS{
    {"baud", {"9600", "96", "11", "110", "0", "4294967295", "4294967296", "19200", "12x", ""}},
    {"parity", {"n", "e", "o", "m", "s", "x", "none", ""}},
    {"data", {"5", "6", "7", "8", "9", "4", ""}},
    {"stop", {"1", "1.5", "2", "3", "0", ""}},
    {"to", {"on", "off", "yes"}},
    {"xon", {"on", "off", "x"}},
    {"odsr", {"on", "off", "hs"}},
    {"octs", {"on", "off", "1"}},
    {"dtr", {"on", "off", "hs", "tg"}},
    {"rts", {"on", "off", "hs", "tg", "x"}},
    {"idsr", {"on", "off", ""}},
    {"speed", {"9600"}},
};

// The texts: every old form of each prefix and rate, then keyword forms.
std::vector<std::string> corpus()
{
    std::vector<std::string> texts;
    for (const auto& prefix : PREFIXES)
        for (const auto& baud : BAUDS)
            for (const auto& tail : OLD_TAILS)
                texts.push_back(prefix + baud + tail);
    Walk walk;
    const std::vector<std::string> blanks{" ", " ", " ", "  ", "\t"};
    const std::vector<std::string> around_equals{"=", "=", "=", " =", "= ", " = "};
    for (int i = 0; i < 3000; ++i) {
        std::string text = walk.pick(PREFIXES);
        const auto items = 1 + walk.next(5);
        for (std::uint32_t k = 0; k < items; ++k) {
            const auto& keyword = walk.pick(KEYWORDS);
            if (k > 0)
                text += walk.pick(blanks);
            text += mix_case(keyword.name, walk);
            text += walk.next(8) == 0 ? walk.pick(around_equals) : "=";
            text += mix_case(walk.pick(keyword.values), walk);
        }
        if (walk.next(10) == 0)
            text += walk.pick(blanks);
        texts.push_back(text);
    }
    // A text once: the first occurrence keeps its place.
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (auto& text : texts)
        if (seen.insert(text).second)
            unique.push_back(std::move(text));
    return unique;
}

// An answer observed on Windows NT: the result and members the text sets
// ("name=value" as the probe prints them), the same from a zeroed and from a
// 0xFF-filled DCB. A refused text leaves every member as it was. Windows NT
// never sets DCBlength.
struct WindowsFact {
    std::string text;
    bool ok;
    std::string members;
};

const std::vector<WindowsFact>& windows_facts();

std::vector<std::string> run_probe(const std::vector<std::string>& argv, const fs::path& input, const fs::path& dir,
                                   std::vector<std::string> env)
{
    test_support::spawn_options options;
    options.argv = argv;
    options.cwd = dir;
    options.env = std::move(env);
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.stdin_file = input;
    options.stdout_file = dir / (fs::path(argv.back()).filename().string() + ".out");
    options.stderr_file = dir / "probe.err";
    options.kill_leftovers = false;
    test_support::child_process probe(options);
    const auto status = probe.finish(RunWait);
    EXPECT_TRUE(status && test_support::exit_code(*status) == 0)
        << argv.back() << " " << test_support::read_file(options.stderr_file);
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_file(options.stdout_file));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Wine sets DCBlength on every call, as Windows 9x did; Windows NT leaves it
// as it was: Windows' answer for every text is Wine's with the length the DCB
// had, 0 or all ones.
std::string as_windows_nt(std::string answer)
{
    const auto replace = [&](std::size_t from, std::string_view length) {
        const auto at = answer.find("len=", from);
        if (at == std::string::npos)
            return std::string::npos;
        const auto end = answer.find(' ', at);
        answer.replace(at + 4, end - at - 4, length);
        return at + 4 + length.size();
    };
    const auto next = replace(0, "0");
    if (next != std::string::npos)
        replace(next, "4294967295");
    return answer;
}

std::string wine_prefix()
{
    std::string prefix = test_support::read_file(QRB_WINE_STATE);
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == ' '))
        prefix.pop_back();
    return prefix;
}

TEST(DcbDiff, PosixLayerAnswersAsWindows)
{
    const auto texts = corpus();
    ASSERT_GT(texts.size(), 2000u);
    test_support::scratch_dir scratch("qrb-dcb");
    const fs::path input = scratch.path() / "corpus.txt";
    std::string bytes;
    for (const auto& text : texts)
        bytes += text + "\n";
    test_support::write_file(input, bytes);

    const auto ours = run_probe({QRB_DCB_PROBE}, input, scratch.path(), {});
    const auto prefix = wine_prefix();
    ASSERT_FALSE(prefix.empty()) << "no Wine prefix: " << QRB_WINE_STATE;
    const auto wine = run_probe({QRB_WINE, QRB_DCB_PROBE_EXE}, input, scratch.path(),
                                {"WINEPREFIX=" + prefix, "WINEDEBUG=-all",
                                 "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"});
    ASSERT_EQ(ours.size(), texts.size());
    ASSERT_EQ(wine.size(), texts.size());

    // A text with an observed answer is held to it by WindowsFactsHold.
    std::set<std::string> observed;
    for (const auto& fact : windows_facts())
        observed.insert(fact.text);
    // Every difference also goes to a file in the working folder, a few to the log.
    std::ofstream list("dcb_differences.txt", std::ios::trunc);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string expected = as_windows_nt(wine[i]);
        if (ours[i] == expected || observed.count(texts[i]) != 0)
            continue;
        list << texts[i] << "\n" << ours[i] << "\n" << expected << "\n";
        if (++differ <= 40)
            ADD_FAILURE() << "\"" << texts[i] << "\"\n  ours: " << ours[i] << "\n  Wine: " << expected;
    }
    EXPECT_EQ(differ, 0u) << "of " << texts.size() << " texts";
    std::cout << texts.size() << " texts compared\n";
}

// The two halves of a probe's line, each with a blank at its end so that
// every "name=value" is followed by one.
std::pair<std::string, std::string> halves(const std::string& line)
{
    const auto bar = line.find(" | ");
    return {line.substr(0, bar) + " ", line.substr(bar + 3) + " "};
}

// Members as a refused text leaves them: from a zeroed and from a filled DCB.
struct Untouched {
    const char* member;
    const char* zero;
    const char* filled;
};
constexpr Untouched UNTOUCHED[] = {
    {"baud=", "0", "4294967295"}, {"size=", "0", "255"}, {"parity=", "0", "255"}, {"stop=", "0", "255"},
    {"dtr=", "0", "3"},           {"rts=", "0", "3"},    {"outx=", "0", "1"},     {"octs=", "0", "1"},
};

// Windows' answer holds where it differs from Wine's, and the layer keeps the
// observed answers of texts the corpus lacks.
TEST(DcbDiff, WindowsFactsHold)
{
    test_support::scratch_dir scratch("qrb-dcb");
    const fs::path input = scratch.path() / "facts.txt";
    std::string bytes;
    for (const auto& fact : windows_facts())
        bytes += fact.text + "\n";
    test_support::write_file(input, bytes);
    const auto ours = run_probe({QRB_DCB_PROBE}, input, scratch.path(), {});
    ASSERT_EQ(ours.size(), windows_facts().size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const auto& fact = windows_facts()[i];
        const auto [zeroed, filled] = halves(ours[i]);
        std::vector<std::string> zero_tokens{fact.ok ? "1 " : "0 ", "len=0 "};
        std::vector<std::string> fill_tokens{fact.ok ? "1 " : "0 ", "len=4294967295 "};
        if (!fact.ok)
            for (const auto& [member, zero, filled_value] : UNTOUCHED) {
                zero_tokens.push_back(std::string(member) + zero + " ");
                fill_tokens.push_back(std::string(member) + filled_value + " ");
            }
        std::istringstream members(fact.members);
        for (std::string member; members >> member;) {
            zero_tokens.push_back(member + " ");
            fill_tokens.push_back(member + " ");
        }
        for (const auto& token : zero_tokens) {
            const bool first = token == zero_tokens.front();
            EXPECT_TRUE(first ? zeroed.starts_with(token) : zeroed.find(" " + token) != std::string::npos)
                << "\"" << fact.text << "\" from a zeroed DCB: " << token << "\n  " << zeroed;
        }
        for (const auto& token : fill_tokens) {
            const bool first = token == fill_tokens.front();
            EXPECT_TRUE(first ? filled.starts_with(token) : filled.find(" " + token) != std::string::npos)
                << "\"" << fact.text << "\" from a filled DCB: " << token << "\n  " << filled;
        }
    }
}

const std::vector<WindowsFact>& windows_facts()
{
    static const std::vector<WindowsFact> facts{
        // The keyword form without stop= sets one stop bit.
        {"COM1:baud=38400 data=8", true, "baud=38400 size=8 stop=0"},
        {"COM1 : xon=on odsr=off", true, "outx=1 inx=1 odsr=0 stop=0"},
        {"PaRiTy=s           Data=7          DTR=on", true, "parity=4 size=7 dtr=1 stop=0"},
        {"Baud=115200 Parity=O Data=8 To=On", true, "baud=115200 parity=1 size=8 stop=0"},
        // Any 32-bit rate, 0 too.
        {"0,M,7,1,P", true, "baud=0 parity=3 size=7 stop=0 octs=1 odsr=1 dtr=2 rts=2 outx=0 inx=0"},
        {"BAUD=4000000000 parity=n data=7 stop=2 to=off", true, "baud=4000000000 parity=0 size=7 stop=2"},
        {"4000000000,O,7,1.5,X", true, "baud=4000000000 parity=1 size=7 stop=1 outx=1 inx=1 dtr=1 rts=1"},
        {"baud=0 parity=M data=6 stop=1.5 xon=off odsr=on octs=ON dtr=off rts=off idsr=OFF", true,
         "baud=0 parity=3 size=6 stop=1 outx=0 inx=0 odsr=1 octs=1 dtr=0 rts=0 idsr=0"},
        {"baud=9600 parity=e data=5 stop=1 xon=on odsr=off octs=off dtr=on rts=on idsr=on", true,
         "baud=9600 parity=2 size=5 stop=0 outx=1 inx=1 odsr=0 octs=0 dtr=1 rts=1 idsr=1"},
        // The old form: abbreviated rates, spaces around the commas.
        {"11,n,8,1", true, "baud=110 parity=0 size=8 stop=0 dtr=1 rts=1 outx=0 inx=0 octs=0 odsr=0"},
        {"30 ,E, 5,1.5", true, "baud=300 parity=2 size=5 stop=1"},
        {"60, m, 6, 2 ", true, "baud=600 parity=3 size=6 stop=2"},
        {"12 , o , 7 , 1", true, "baud=1200 parity=1 size=7 stop=0"},
        {"24,s,8,1.5", true, "baud=2400 parity=4 size=8 stop=1"},
        {"48,n,8,1,p", true, "baud=4800 octs=1 odsr=1 dtr=2 rts=2"},
        {"96,N,8,1 , x ", true, "baud=9600 outx=1 inx=1 dtr=1 rts=1"},
        {"19, e, 7, 1, x", true, "baud=19200 parity=2 size=7 stop=0 outx=1 inx=1"},
        // Refused.
        {" baud=9600", false, ""},
        {"baud= 9600", false, ""},
        {"baud=9600,data=8", false, ""},
        {"data=4", false, ""},
        {"data=9", false, ""},
        {"parity=no", false, ""},
        {"stop=0", false, ""},
        {"stop=1.501", false, ""},
        {"stop=3", false, ""},
        {"to=foobar", false, ""},
        {"96,N,8,1 to=on", false, ""},
        {"96,NO,8,1", false, ""},
    };
    return facts;
}

}  // namespace
