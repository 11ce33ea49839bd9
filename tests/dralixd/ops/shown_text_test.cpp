// What dralixctl shows of texts others may write, and the state files it
// reads: control characters escaped, JSON valid UTF-8, names that never
// share a file, files that are too large or links refused.
#include "shown_text.h"
#include "paths.h"
#include "state.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Drives the text escapers and the save and load functions of the state, disable and config-result
// files with hand-built bytes, and compares what comes out byte for byte. Most tests walk a table
// of inputs and expected results. The file tests either write raw bytes and load them, to show
// what a reader accepts, or save and load again, to show what the writer changes. Loaders return
// whether they accepted the file and fill variables passed by the caller, so several tests preset
// those to tell a written value from a leftover.
struct shown_case {
    std::string raw;
    std::string terminal;
    std::string json;
    std::string label;  // a Prometheus label value
};

TEST(ShownText, ControlsEscapedUtf8KeptLatin1Read) {
    // Byte e9 alone is not UTF-8: the terminal form shows it as \xe9, while JSON and the label
    // read it as Latin-1 and write U+00E9 as c3 a9. The surrogate's three bytes are likewise read
    // one by one, as U+00ED, U+00A0 and U+0080. The terminal form doubles a backslash, so text
    // that merely spells \x1b differs from an escaped control. Labels escape the line feed, quote
    // and backslash but leave other controls raw. The literal before "1m" is split because \x9b
    // would otherwise take the 1 as another hex digit.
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
    // Chosen to collide under a careless mapping: "a/b" becomes a%2Fb, so the literal name "a%2Fb"
    // must have its own percent sign changed too, and replacing the slash by an underscore would
    // meet "a_b".
    const char* names[] = {"a/b", "a_b", "a%2Fb", "a%b", "..", ".", "a b", "caixa\xe9"};
    std::set<std::string> paths;
    for (const char* n : names) {
        const std::string p = state_path("/run/x", n);
        // Index 7 is the first character after "/run/x/", so a slash found from there would come
        // from the name and lead into another folder.
        EXPECT_EQ(p.find('/', 7), std::string::npos) << p;
        paths.insert(p);
    }
    // The set drops equal paths, so its size matches the number of names only when no two of them
    // collided.
    EXPECT_EQ(paths.size(), std::size(names));
    EXPECT_EQ(state_path("/run/x", "caixa1"), "/run/x/caixa1.state");
    EXPECT_EQ(state_path("/run/x", "a/b"), "/run/x/a%2Fb.state");
}

// The "field=value" lines every reader of the folders' files shares: what
// a line gives, whatever bytes another account left in it.
TEST(StateFiles, FieldValueLines) {
    using fields = std::vector<std::pair<std::string, std::string>>;
    struct field_case {
        const char* what;
        std::string text;
        fields taken;
    };
    // Longer than the 16 KiB a state file may have: the line splitter has no length limit of its
    // own, the bound belongs to the loaders.
    const std::string long_value(20000, 'v');
    // The entry with NUL bytes gives its length, 21, because a string built from the bare literal
    // would end at the first NUL. A line without '=' yields nothing, and only the first '='
    // separates, so "reason=a=b" gives the value "a=b".
    const field_case cases[] = {
        {"whole", "pid=42\nphase=serving\n", {{"pid", "42"}, {"phase", "serving"}}},
        {"no line end at the end", "pid=42\nphase=serving", {{"pid", "42"}, {"phase", "serving"}}},
        {"missing '='", "pid 42\n\nphase=serving\nreason\n", {{"phase", "serving"}}},
        {"empty value and empty field", "reason=\n=x\n", {{"reason", ""}, {"", "x"}}},
        {"'=' in the value", "reason=a=b\n", {{"reason", "a=b"}}},
        {"NUL and CR kept",
         std::string("last_error=a\0b\r\nk\0=v\n", 21),
         {{"last_error", std::string("a\0b\r", 4)}, {std::string("k\0", 2), "v"}}},
        {"duplicate field, both in order", "pid=1\npid=2\n", {{"pid", "1"}, {"pid", "2"}}},
        {"overlong line, whole", "reason=" + long_value + "\n", {{"reason", long_value}}},
        {"nothing", "", {}},
    };
    for (const field_case& c : cases) {
        SCOPED_TRACE(c.what);
        fields taken;
        // The views are copied into strings, in call order, so the comparison also checks the
        // order of duplicate fields.
        for_each_field(c.text, [&](std::string_view k, std::string_view v) { taken.emplace_back(k, v); });
        EXPECT_EQ(taken, c.taken);
    }

    // Each reader keeps the later of a field given twice; a file at its
    // reader's bound is read, one byte more refused.
    test_support::scratch_dir dir;
    const auto state = (dir.path() / "p.state").string();
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the load below. A named stream still open here could leave the loader an empty
    // file.
    std::ofstream(state, std::ios::binary) << "pid=1\nlast_error=one\npid=2\nlast_error=two\n";
    printer_state st;
    ASSERT_TRUE(load_state(state, st));
    EXPECT_EQ(st.pid, 2);
    EXPECT_EQ(st.last_error, "two");
    const auto config = (dir.path() / CONFIG_RESULT_NAME).string();
    std::ofstream(config, std::ios::binary) << "generation=1\nresult=accepted\ngeneration=2\nresult=refused\n";
    config_result cr;
    // Takes the folder and finds CONFIG_RESULT_NAME in it, unlike the other two loaders, which
    // take the file's own path.
    ASSERT_TRUE(load_config_result(dir.path().string(), cr));
    EXPECT_EQ(cr.generation, 2);
    EXPECT_FALSE(cr.accepted);
    const auto disabled = disabled_path(dir.path().string(), "caixa1");
    std::ofstream(disabled, std::ios::binary) << "since=5\nreason=a\nsince=6\nreason=b\n";
    long long since = 0;
    std::string reason;
    ASSERT_TRUE(load_disabled(disabled, since, reason));
    EXPECT_EQ(since, 6);
    EXPECT_EQ(reason, "b");

    struct bound_case {
        std::string path;
        std::size_t bound;  // the reader's: 16 KiB for a state file, 4 KiB for a disable file
        bool state;
    };
    for (const bound_case& b : {bound_case{state, 16 * 1024, true}, bound_case{disabled, 4096, false}}) {
        for (const std::size_t size : {b.bound, b.bound + 1}) {
            SCOPED_TRACE(std::to_string(size) + " bytes");
            const std::string head = b.state ? "last_error=" : "since=7\nreason=";
            // Fills the file to exactly `size` bytes, the 1 being the line end. For a state file
            // of 16384 bytes, the 11 of "last_error=" leave 16372 of filler; for a disable file of
            // 4096, the 15 of its head leave 4080.
            std::ofstream(b.path, std::ios::binary | std::ios::trunc)
                << head << std::string(size - head.size() - 1, 'e') << "\n";
            printer_state s;
            EXPECT_EQ(b.state ? load_state(b.path, s) : load_disabled(b.path, since, reason), size == b.bound);
            // Only last_error is expected back at full length; a disable reason is held to
            // DISABLED_REASON_MAX, which a test below covers.
            if (b.state && size == b.bound) {
                EXPECT_EQ(s.last_error.size(), size - head.size() - 1);
            }
        }
    }
}

TEST(StateFiles, LinksAndOversizedFilesRefused) {
    test_support::scratch_dir dir;
    const auto path = (dir.path() / "p.state").string();
    printer_state st;
    st.pid = 42;
    // Written as it stands, the line feed would make "y=1" a line of its own, and so a field;
    // saving turns it into a space.
    st.last_error = "ERRO: x\ny=1";
    ASSERT_TRUE(save_state(path, st));
    printer_state back;
    ASSERT_TRUE(load_state(path, back));
    EXPECT_EQ(back.pid, 42);
    EXPECT_EQ(back.last_error, "ERRO: x y=1") << "a line end cannot start a field";

    const auto big = (dir.path() / "big.state").string();
    {
        std::ofstream out(big);
        // The pid line comes first and is well formed, so a loader that read only up to its bound
        // would still report 7. The 5 set below shows that a refused file changes nothing.
        out << "pid=7\n" << std::string(64 * 1024, '#') << "\n";
    }
    printer_state untouched;
    untouched.pid = 5;
    EXPECT_FALSE(load_state(big, untouched));
    EXPECT_EQ(untouched.pid, 5);

    const auto link = (dir.path() / "l.state").string();
    // The target is the valid file loaded above, so the refusal below can only come from the link.
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(load_state(link, untouched));
    // Writing replaces the link itself, never its target.
    st.pid = 43;
    ASSERT_TRUE(save_state(link, st));
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    ASSERT_TRUE(load_state(path, back));
    // Still 42, not 43: had the save followed the link, the target would hold the new pid.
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
    // Each control byte becomes one space, so DEL and NUL side by side give two. In the third case
    // an unchanged line feed would start a second "reason=" line, and the later field wins on
    // loading. The fourth gives its length, 9, to keep the NUL and the z after it.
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
        // Preset so that the case with an empty reason proves the loader stored the empty text.
        std::string reason = "?";
        ASSERT_TRUE(load_disabled(path, since, reason));
        EXPECT_EQ(since, 1700000000);
        EXPECT_EQ(reason, c.kept);

        const auto state = (dir.path() / "p.state").string();
        printer_state st;
        st.phase = printer_phase::disabled;
        st.disabled_since = 1700000000;
        // The raw text is given here, not the reason just loaded, so the state file's own save and
        // load must bring it to the same form.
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
    // 8208 bytes with its head and line end, about twice the 4096 a disable file may have.
    std::ofstream(big) << "since=1\nreason=" << std::string(8192, 'b') << "\n";
    long long since = 0;
    std::string reason;
    EXPECT_FALSE(load_disabled(link, since, reason));
    EXPECT_FALSE(load_disabled(big, since, reason));
    // With no file at all the loader also returns false, the ordinary condition of a printer
    // nobody disabled.
    EXPECT_FALSE(load_disabled(disabled_path(dir.path().string(), "none"), since, reason));
}

}  // namespace
