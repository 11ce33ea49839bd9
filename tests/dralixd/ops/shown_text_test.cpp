// What dralixctl shows of texts others may write, and the state files it
// reads: control characters escaped, JSON valid UTF-8, names that never
// share a file, files that are too large or links refused.
#include "shown_text.h"
#include "state.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

struct shown_case {
    std::string raw;
    std::string terminal;
    std::string json;
    std::string label;  // a Prometheus label value
};

TEST(ShownText, ControlsEscapedUtf8KeptLatin1Read) {
    const shown_case cases[] = {
        {"caixa1", "caixa1", "\"caixa1\"", "caixa1"},
        {"caixa\xc3\xa9", "caixa\xc3\xa9", "\"caixa\xc3\xa9\"", "caixa\xc3\xa9"},  // UTF-8 kept as it is
        {"caixa\xe9", "caixa\\xe9", "\"caixa\xc3\xa9\"", "caixa\xc3\xa9"},          // a Latin-1 byte
        {"a\x1b[2Jb", "a\\x1b[2Jb", "\"a\\u001b[2Jb\"", "a\x1b[2Jb"},               // terminal escape
        {"a\nb\rc\x7f", "a\\x0ab\\x0dc\\x7f", "\"a\\u000ab\\u000dc\\u007f\"", "a\\nb\rc\x7f"},
        {"a\xc2\x9b" "1m", "a\\u009b1m", "\"a\\u009b1m\"", "a\xc2\x9b" "1m"},        // C1 control (CSI)
        {"q\"b\\s", "q\"b\\\\s", "\"q\\\"b\\\\s\"", "q\\\"b\\\\s"},
        // a surrogate is no UTF-8
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\xc3\xad\xc2\xa0\\u0080\"", "\xc3\xad\xc2\xa0\xc2\x80"},
        {"\xf0\x9f\x96\xa8", "\xf0\x9f\x96\xa8", "\"\xf0\x9f\x96\xa8\"", "\xf0\x9f\x96\xa8"},  // four bytes
        {"\xc3", "\\xc3", "\"\xc3\x83\"", "\xc3\x83"},                                   // cut short
    };
    for (const shown_case& c : cases) {
        EXPECT_EQ(terminal_text(c.raw), c.terminal) << c.raw;
        EXPECT_EQ(json_text(c.raw), c.json) << c.raw;
        EXPECT_EQ(label_text(c.raw), c.label) << c.raw;
    }
}

TEST(StateFiles, NamesNeverShareAFile) {
    const char* names[] = {"a/b", "a_b", "a%2Fb", "a%b", "..", ".", "a b", "caixa\xe9"};
    std::set<std::string> paths;
    for (const char* n : names) {
        const std::string p = state_path("/run/x", n);
        EXPECT_EQ(p.find('/', 7), std::string::npos) << p;
        paths.insert(p);
    }
    EXPECT_EQ(paths.size(), std::size(names));
    EXPECT_EQ(state_path("/run/x", "caixa1"), "/run/x/caixa1.state");
    EXPECT_EQ(state_path("/run/x", "a/b"), "/run/x/a%2Fb.state");
}

TEST(StateFiles, LinksAndOversizedFilesRefused) {
    test_support::scratch_dir dir;
    const auto path = (dir.path() / "p.state").string();
    printer_state st;
    st.pid = 42;
    st.last_error = "ERRO: x\ny=1";
    ASSERT_TRUE(save_state(path, st));
    printer_state back;
    ASSERT_TRUE(load_state(path, back));
    EXPECT_EQ(back.pid, 42);
    EXPECT_EQ(back.last_error, "ERRO: x y=1") << "a line end cannot start a field";

    const auto big = (dir.path() / "big.state").string();
    {
        std::ofstream out(big);
        out << "pid=7\n" << std::string(64 * 1024, '#') << "\n";
    }
    printer_state untouched;
    untouched.pid = 5;
    EXPECT_FALSE(load_state(big, untouched));
    EXPECT_EQ(untouched.pid, 5);

    const auto link = (dir.path() / "l.state").string();
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(load_state(link, untouched));
    // Writing replaces the link itself, never its target.
    st.pid = 43;
    ASSERT_TRUE(save_state(link, st));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    ASSERT_TRUE(load_state(path, back));
    EXPECT_EQ(back.pid, 42);
}

}  // namespace

namespace {

// A disable's reason stays one line of at most DISABLED_REASON_MAX bytes,
// in the disable file (which root may have written) and in the state file
// alike; a disable file that is a link or too large disables nothing.
TEST(StateFiles, DisabledReasonOneBoundedLine) {
    struct reason_case {
        std::string given;
        std::string kept;
    };
    const reason_case cases[] = {
        {"papel preso", "papel preso"},
        {"", ""},
        {"a\nreason=b\rc", "a reason=b c"},
        {std::string("x\x1b[2Jy\x7f\0z", 9), "x [2Jy  z"},
        {std::string(300, 'r'), std::string(DISABLED_REASON_MAX, 'r')},
    };
    test_support::scratch_dir dir;
    for (const reason_case& c : cases) {
        SCOPED_TRACE(c.given);
        const auto path = disabled_path(dir.path().string(), "caixa/1");
        EXPECT_EQ(path, dir.path().string() + "/caixa%2F1.disabled");
        ASSERT_TRUE(save_disabled(path, 1700000000, c.given));
        long long since = 0;
        std::string reason = "?";
        ASSERT_TRUE(load_disabled(path, since, reason));
        EXPECT_EQ(since, 1700000000);
        EXPECT_EQ(reason, c.kept);

        const auto state = (dir.path() / "p.state").string();
        printer_state st;
        st.phase = printer_phase::disabled;
        st.disabled_since = 1700000000;
        st.disabled_reason = c.given;
        ASSERT_TRUE(save_state(state, st));
        printer_state back;
        ASSERT_TRUE(load_state(state, back));
        EXPECT_EQ(back.phase, printer_phase::disabled);
        EXPECT_EQ(back.disabled_since, 1700000000);
        EXPECT_EQ(back.disabled_reason, c.kept);
    }

    const auto real = disabled_path(dir.path().string(), "real");
    ASSERT_TRUE(save_disabled(real, 1, "x"));
    const auto link = disabled_path(dir.path().string(), "link");
    std::filesystem::create_symlink(real, link);
    const auto big = disabled_path(dir.path().string(), "big");
    std::ofstream(big) << "since=1\nreason=" << std::string(8192, 'b') << "\n";
    long long since = 0;
    std::string reason;
    EXPECT_FALSE(load_disabled(link, since, reason));
    EXPECT_FALSE(load_disabled(big, since, reason));
    EXPECT_FALSE(load_disabled(disabled_path(dir.path().string(), "none"), since, reason));
}

}  // namespace
