// Tests of the configuration reader: decimal reading, le_linha, inic_conf and
// dralix_get_config on small fixture files.
#include "conf.h"
#include "dralix_msg.h"
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A configuration file with the given text, removed when the test ends.
class ConfFile {
public:
    // The text goes in byte for byte with no line end added, so a case can hold a file whose last
    // line is unfinished. The checks are EXPECT because GoogleTest's ASSERT macros return from the
    // function and cannot be used in a constructor.
    explicit ConfFile(const std::string& text) {
        // mkstemp overwrites the six X's in place, so this has to be a writable array, and path_
        // can take the name only after the call.
        char name[] = "/tmp/dralixd_conf_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // A copy would unlink the same path when it is destroyed and take the file away from the test
    // still using it.
    ConfFile(const ConfFile&) = delete;
    ConfFile& operator=(const ConfFile&) = delete;
    ~ConfFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Builds a well-formed five-word line; entry_line(59) gives "P59 1059 /dev/ttyS59 DX 9600". Name,
// key and device all change with i, so long files do not trip the checks for repeated names or
// keys.
std::string entry_line(int i, const char* speed = "9600") {
    return "P" + std::to_string(i) + " " + std::to_string(1000 + i) + " /dev/ttyS" + std::to_string(i) + " DX " +
           speed + "\n";
}

// ---- decimal reading ----

struct DecimalCase {
    const char* text;
    // Upper limit on the characters read, not the length of the text: it may be larger, as in
    // {"42", 10, 42}.
    std::size_t n;
    std::int32_t value;
};

// Reading stops at the first character that does not fit, and no digits gives 0: "0x10" ends at
// the x, and "- 5" at the blank after the sign. A leading zero does not mean octal, so "030" is
// 30.
constexpr DecimalCase DECIMAL_CASES[] = {
    {"42", 10, 42},
    {"  \t-17", 10, -17},
    {"+5", 10, 5},
    {"9600abc", 10, 9600},
    {"0x10", 10, 0},
    {"abc", 10, 0},
    {"", 10, 0},
    {"- 5", 10, 0},
    {"12 3", 10, 12},
    {"12345", 3, 123},  // only n characters are looked at
    {"  7", 2, 0},      // ... blanks and sign included
    {"030", 3, 30},
    {"99999999999", 20, INT32_MAX},  // held at the 32-bit limit
    {"-99999999999", 20, INT32_MIN},
};

TEST(DecimalReading, TableOfTexts) {
    for (const DecimalCase& c : DECIMAL_CASES) {
        EXPECT_EQ(le_decimal(c.text, c.n), c.value) << "text \"" << c.text << "\" n " << c.n;
    }
}

// ---- inic_conf over fixture files ----

struct Entry {
    // The name as stored, already cut to 16 characters.
    std::string name;
    std::int32_t key;
    std::string tty;
    // Compared as a whole word, so a stray bit fails the case. "#dtroff #probe=5" must give both
    // flag bits plus 5 shifted left by CONF_PROBE_SHIFT.
    std::uint32_t options;
    // A termios constant such as B9600, not the number written in the file.
    std::int32_t speed;
};

struct ConfCase {
    std::string label;
    std::string text;
    // What inic_conf must return: 1 for an accepted file, 0 for a rejected one.
    int result;
    std::string message;         // the daemon's line for the fault ("" when accepted)
    std::vector<Entry> entries;  // expected first entries (all of them when result is 1)
};

std::vector<ConfCase> conf_cases() {
    std::string sixty_one;
    // P0 to P59 make 60 good entries, the last with key 1059. If the reader went on to the next
    // line, its speed 300 would turn the expected 1 into 0.
    for (int i = 0; i < 60; ++i) sixty_one += entry_line(i);
    sixty_one += entry_line(60, "300");  // never read, so never reported

    // A line needs five words to count: "A 1 /dev/a 300" is skipped before its speed matters.
    // "#dtroff" counts only as the sixth word, while "#probe=N" counts as sixth or seventh with N
    // from 0 to 65535. So "#probe=3x #dtroff" sets nothing: the first word is malformed and the
    // second stands seventh. Names are compared after the cut to 16, which makes
    // ABCDEFGHIJKLMNOPfront and ABCDEFGHIJKLMNOPback the same name. A key may repeat on one device
    // but not across two.
    return {
        {"four_words_skipped", "A 1 /dev/a 300\nP1 7 /dev/ttyS0 DX 1200\n", 1, "", {{"P1", 7, "/dev/ttyS0", 0, B1200}}},
        {"blank_and_empty_lines", "\n   \n\t\nP1 7 /dev/ttyS0 DX 2400\n\n", 1, "", {{"P1", 7, "/dev/ttyS0", 0, B2400}}},
        {"comment_skipped", "#P0 1 /dev/a DX 300\n# x y z w v\nP1 7 /dev/b DX 4800\n", 1, "",
         {{"P1", 7, "/dev/b", 0, B4800}}},
        {"dtroff_word_6_and_7",
         "P1 1 /dev/a DX 9600 #dtroff\nP2 2 /dev/b DX 9600 x #dtroff\nP3 3 /dev/c DX 9600 #DTROFF\n"
         "P4 4 /dev/d DX 9600 #dtroff y z\n",
         1,
         "",
         {{"P1", 1, "/dev/a", CONF_OPT_DTROFF, B9600},
          {"P2", 2, "/dev/b", 0, B9600},
          {"P3", 3, "/dev/c", 0, B9600},
          {"P4", 4, "/dev/d", CONF_OPT_DTROFF, B9600}}},
        // The probe word, sixth or seventh; anything else there is ignored
        // as it always was, the first "#probe=" word counts.
        {"probe_word_6_or_7",
         "P1 1 /dev/a DX 9600 #probe=30\nP2 2 /dev/b DX 9600 #dtroff #probe=5\nP3 3 /dev/c DX 9600 x #probe=0\n"
         "P4 4 /dev/d DX 9600 #probe=65535 #probe=7\nP5 5 /dev/e DX 9600 y z #probe=9\n",
         1,
         "",
         {{"P1", 1, "/dev/a", CONF_OPT_PROBE | (30U << CONF_PROBE_SHIFT), B9600},
          {"P2", 2, "/dev/b", CONF_OPT_DTROFF | CONF_OPT_PROBE | (5U << CONF_PROBE_SHIFT), B9600},
          {"P3", 3, "/dev/c", CONF_OPT_PROBE, B9600},
          {"P4", 4, "/dev/d", CONF_OPT_PROBE | (65535U << CONF_PROBE_SHIFT), B9600},
          {"P5", 5, "/dev/e", 0, B9600}}},
        {"probe_words_not_understood_ignored",
         "P1 1 /dev/a DX 9600 #probe=\nP2 2 /dev/b DX 9600 #probe=65536\nP3 3 /dev/c DX 9600 #probe=-1\n"
         "P4 4 /dev/d DX 9600 #probe=3x #dtroff\nP5 5 /dev/e DX 9600 #PROBE=3\nP6 6 /dev/f DX 9600 #probe=+4\n",
         1,
         "",
         {{"P1", 1, "/dev/a", 0, B9600},
          {"P2", 2, "/dev/b", 0, B9600},
          {"P3", 3, "/dev/c", 0, B9600},
          {"P4", 4, "/dev/d", 0, B9600},
          {"P5", 5, "/dev/e", 0, B9600},
          {"P6", 6, "/dev/f", 0, B9600}}},
        {"name_cut_device_whole", "ABCDEFGHIJKLMNOPQRST 5 /dev/serial/by-id/usb-0123456789abcdef DX 9600\n", 1, "",
         {{"ABCDEFGHIJKLMNOP", 5, "/dev/serial/by-id/usb-0123456789abcdef", 0, B9600}}},
        {"device_of_4000_characters", "P1 5 /dev/" + std::string(3990, 'd') + " DX 9600\n", 1, "",
         {{"P1", 5, "/dev/" + std::string(3990, 'd'), 0, B9600}}},
        {"one_key_on_two_devices", "P1 5 /dev/a DX 9600\nP2 6 /dev/b DX 9600\nP3 5 /dev/c DX 9600\n", 0,
         "ERRO: Chave de fila repetida em dispositivos diferentes [5: P1, P3]\n", {}},
        {"one_key_on_one_device", "P1 5 /dev/a DX 9600\nP2 5 /dev/a DX 9600\n", 1, "",
         {{"P1", 5, "/dev/a", 0, B9600}, {"P2", 5, "/dev/a", 0, B9600}}},
        // A name keys the state file, the log lines and the status row.
        {"one_name_twice", "P1 5 /dev/a DX 9600\nP2 6 /dev/b DX 9600\nP1 7 /dev/c DX 9600\n", 0,
         "ERRO: Nome de impressora repetido [P1: 5, 7]\n", {}},
        {"one_name_on_one_key_and_device", "P1 5 /dev/a DX 9600\nP1 5 /dev/a DX 4800\n", 0,
         "ERRO: Nome de impressora repetido [P1: 5, 5]\n", {}},
        {"names_equal_once_cut_to_16",
         "ABCDEFGHIJKLMNOPfront 5 /dev/a DX 9600\nABCDEFGHIJKLMNOPback 6 /dev/b DX 9600\n", 0,
         "ERRO: Nome de impressora repetido [ABCDEFGHIJKLMNOP: 5, 6]\n", {}},
        {"names_differing_in_case", "caixa1 5 /dev/a DX 9600\nCAIXA1 6 /dev/b DX 9600\n", 1, "",
         {{"caixa1", 5, "/dev/a", 0, B9600}, {"CAIXA1", 6, "/dev/b", 0, B9600}}},
        {"first_pair_in_file_order_reported",
         "P1 5 /dev/a DX 9600\nP2 5 /dev/b DX 9600\nP1 6 /dev/c DX 9600\n", 0,
         "ERRO: Chave de fila repetida em dispositivos diferentes [5: P1, P2]\n", {}},
        {"speed_300_rejects_file", "P1 1 /dev/a DX 9600\nP2 2 /dev/b DX 300\nP3 3 /dev/c DX 9600\n", 0,
         "ERRO: Configuracao velocidade incorreta [300]\n",
         {{"P1", 1, "/dev/a", 0, B9600}}},
        {"speed_with_letters", "P1 1 /dev/a DX 9600abc\n", 1, "", {{"P1", 1, "/dev/a", 0, B9600}}},
        {"long_word_cut_to_95", "P1 1 /dev/a DX " + std::string(120, '1') + "\n", 0,
         "ERRO: Configuracao velocidade incorreta [" + std::string(95, '1') + "]\n",
         {}},
        {"sixty_one_entries", sixty_one, 1, "", {}},
        {"last_line_without_end", "P1 1 /dev/a DX 9600\nP2 -2 /dev/b DX 1200", 1, "",
         {{"P1", 1, "/dev/a", 0, B9600}, {"P2", -2, "/dev/b", 0, B1200}}},
        {"key_without_digits", "P1 abc /dev/a DX 9600\nP2 0x10 /dev/b DX 9600\n", 1, "",
         {{"P1", 0, "/dev/a", 0, B9600}, {"P2", 0, "/dev/b", 0, B9600}}},
        {"crlf_lines", "P1 1 /dev/a DX 9600\r\nP2 2 /dev/b DX 4800 #dtroff\r\n", 1, "",
         {{"P1", 1, "/dev/a", 0, B9600}, {"P2", 2, "/dev/b", CONF_OPT_DTROFF, B4800}}},
    };
}

// The fault as the daemon prints it.
std::string printed(const conf_fault& fault) {
    // The fault line comes without a line end. An empty one stays empty, so that an accepted file
    // compares equal to the "" in its case.
    const std::string line = conf_fault_line(fault);
    return line.empty() ? line : line + "\n";
}

class InicConf : public ::testing::TestWithParam<ConfCase> {};

TEST_P(InicConf, FillsTheTable) {
    const ConfCase& c = GetParam();
    ConfFile file(c.text);
    // One table serves all the cases, so the fill below must come before each read to wipe what
    // the previous case left.
    static conf_table table;
    // With a nonzero fill, a field the reader forgets to write, such as options expected to be 0,
    // shows up as a mismatch instead of passing by luck.
    std::memset(&table, 0x5A, sizeof table);
    StderrCapture err;
    conf_fault fault;
    EXPECT_EQ(inic_conf(&table, file.path(), &fault), c.result);
    EXPECT_EQ(err.text(), "");  // the reader prints nothing
    EXPECT_EQ(printed(fault), c.message);

    // This case lists no entries, so it has to leave before the count check below, which would
    // expect 0 printers.
    if (c.label == "sixty_one_entries") {
        ASSERT_EQ(table.num_printers, 60);
        EXPECT_STREQ(table.printers[59].printer_name, "P59");
        return;
    }
    // The count is checked only for accepted files. The loop after it also runs for rejected ones:
    // speed_300_rejects_file expects P1 to be in the table although the second line made the call
    // fail.
    if (c.result == 1) {
        EXPECT_EQ(table.num_printers, static_cast<int>(c.entries.size()));
    }
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        const Entry& e = c.entries[i];
        const printer_conf& p = table.printers[i];
        EXPECT_STREQ(p.printer_name, e.name.c_str()) << "entry " << i;
        EXPECT_EQ(p.queue_key, e.key) << "entry " << i;
        EXPECT_STREQ(p.tty_path, e.tty.c_str()) << "entry " << i;
        EXPECT_EQ(p.options, e.options) << "entry " << i;
        EXPECT_EQ(p.speed, e.speed) << "entry " << i;
    }
}

// The label becomes part of the test name, so labels must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, InicConf, ::testing::ValuesIn(conf_cases()),
                         [](const ::testing::TestParamInfo<ConfCase>& name_of) { return name_of.param.label; });

TEST(InicConfFailures, MissingFileGivesZeroSilently) {
    conf_table table{};
    // Starting from 9 shows that the count is reset even when the file cannot be opened.
    table.num_printers = 9;
    StderrCapture err;
    conf_fault fault;
    // Cleared first, so that the ENOENT checked below must come from this call.
    errno = 0;
    EXPECT_EQ(inic_conf(&table, "/nonexistent/arq_conf.dat", &fault), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(table.num_printers, 0);
    // A missing file is told through errno and leaves the fault at none; a file that opens but
    // cannot be read sets read_failed instead.
    EXPECT_EQ(fault.problem, conf_problem::none);
    EXPECT_EQ(err.text(), "");
}

TEST(InicConfFailures, ReadErrorIsReported) {
    conf_table table{};
    StderrCapture err;
    conf_fault fault;
    EXPECT_EQ(inic_conf(&table, "/tmp", &fault), 0);  // a directory opens but cannot be read
    EXPECT_EQ(fault.problem, conf_problem::read_failed);
    EXPECT_EQ(printed(fault), "ERRO: Falha leitura arquivo configuracao\n");
    EXPECT_EQ(err.text(), "");
}

// ---- le_linha on its own ----

TEST(LeLinha, RejectedLineLeavesEveryFieldButSpeed) {
    // Only the speed is wrong here. The sixth word follows it and must still reach options, so the
    // line is taken apart in full before it is rejected.
    ConfFile file("NAME 77 /dev/x DX 300 #dtroff\n");
    std::FILE* f = std::fopen(file.path(), "r");
    ASSERT_NE(f, nullptr);
    printer_conf p{};
    // A marker that must survive the call, proving that a refused speed is not stored.
    p.speed = -123;
    int fim = 0;
    StderrCapture err;
    conf_fault fault;
    EXPECT_EQ(le_linha(f, &p, &fim, &fault), 0);
    std::fclose(f);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(fault.problem, conf_problem::bad_speed);
    EXPECT_STREQ(fault.word, "300");
    // A rejected line is not the end of the file: it returns 0 with fim at 0, whereas the end
    // returns 1 with fim at 1.
    EXPECT_EQ(fim, 0);
    EXPECT_STREQ(p.printer_name, "NAME");
    EXPECT_EQ(p.queue_key, 77);
    EXPECT_STREQ(p.tty_path, "/dev/x");
    EXPECT_EQ(p.options, CONF_OPT_DTROFF);
    EXPECT_EQ(p.speed, -123);
}

TEST(LeLinha, EndOfFileSetsFlagAndLeavesRecord) {
    ConfFile file("P1 1 /dev/a DX 9600\n# only a comment after it\n");
    std::FILE* f = std::fopen(file.path(), "r");
    ASSERT_NE(f, nullptr);
    printer_conf p{};
    int fim = 0;
    EXPECT_EQ(le_linha(f, &p, &fim), 1);
    EXPECT_EQ(fim, 0);
    EXPECT_STREQ(p.printer_name, "P1");
    // This call skips the comment line and meets the end. It still returns 1 and leaves P1 in the
    // record, so a caller has to look at fim before counting an entry, or it would take P1 twice.
    EXPECT_EQ(le_linha(f, &p, &fim), 1);
    EXPECT_EQ(fim, 1);
    EXPECT_STREQ(p.printer_name, "P1");
    std::fclose(f);
}

// ---- dralix_get_config ----

struct LookupCase {
    const char* label;
    std::string text;
    const char* name;
    int result;
    int code;  // expected result code on failure
    std::int32_t key;  // expected key on success
};

std::vector<LookupCase> lookup_cases() {
    std::string sixty_one;
    // Unlike the list in conf_cases, the 61st line is valid here, so P60 is missed because of the
    // 60-entry limit and not because of a bad line.
    for (int i = 0; i < 61; ++i) sixty_one += entry_line(i);
    // The stored name is cut to 16 letters but the name asked for is not, so the first 16 letters
    // find the entry and the full 20 do not.
    const std::string twenty = "ABCDEFGHIJKLMNOPQRST 5 /dev/a DX 9600\n";
    return {
        {"found", "P1 1 /dev/a DX 9600\nP2 2 /dev/b DX 9600\n", "P2", 1, 0, 2},
        {"case_sensitive", "P1 1 /dev/a DX 9600\n", "p1", 0, DRALIX_NOT_FOUND, 0},
        {"name_cut_to_16_found", twenty, "ABCDEFGHIJKLMNOP", 1, 0, 5},
        {"full_long_name_not_found", twenty, "ABCDEFGHIJKLMNOPQRST", 0, DRALIX_NOT_FOUND, 0},
        {"sixtieth_found", sixty_one, "P59", 1, 0, 1059},
        {"sixty_first_not_found", sixty_one, "P60", 0, DRALIX_NOT_FOUND, 0},
        {"bad_speed_before_name", "P1 1 /dev/a DX 300\nP2 2 /dev/b DX 9600\n", "P2", 0, DRALIX_CONF_UNREADABLE, 0},
        {"found_before_bad_speed", "P1 1 /dev/a DX 9600\nP2 2 /dev/b DX 300\n", "P1", 1, 0, 1},
    };
}

class GetConfig : public ::testing::TestWithParam<LookupCase> {};

TEST_P(GetConfig, LooksUpByName) {
    const LookupCase& c = GetParam();
    ConfFile file(c.text);
    printer_conf p{};
    // A value no case expects, so that the success branch can tell that code was left alone.
    int code = -1;
    StderrCapture err;
    EXPECT_EQ(dralix_get_config(c.name, file.path(), &p, &code), c.result);
    EXPECT_EQ(err.text(), "");
    if (c.result == 1) {
        EXPECT_EQ(code, -1);  // not written
        EXPECT_EQ(p.queue_key, c.key);
    } else {
        EXPECT_EQ(code, c.code);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, GetConfig, ::testing::ValuesIn(lookup_cases()),
                         [](const ::testing::TestParamInfo<LookupCase>& name_of) { return std::string(name_of.param.label); });

// A missing file gives the same code as a bad speed met before the name, so the code alone does
// not tell the two apart.
TEST(GetConfigFailures, MissingFileGives1009) {
    printer_conf p{};
    int code = 0;
    EXPECT_EQ(dralix_get_config("P1", "/nonexistent/arq_conf.dat", &p, &code), 0);
    EXPECT_EQ(code, DRALIX_CONF_UNREADABLE);
}

}  // namespace
