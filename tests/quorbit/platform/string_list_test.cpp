// The line list: how files split into lines, how lines are written back,
// and when loading or saving must fail.
#include "classlib.h"
#include "scoped_fd.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

// Exercises TStringList against real files: splitting on load, joining on save, and the cases
// where either must throw EFileError. Most failure tests set up an obstacle first, such as a lock,
// a file mode or a folder mode. They then look at the file or folder again, since a refused save
// must not change the old content or add entries. The last test forks, so that a child can give up
// root before it tries to save.
struct SplitCase {
    std::string_view bytes;
    std::vector<std::string> lines;
};

// CR LF is one break, a lone CR or LF is one each, so "\r\r\n" gives two empty lines. A final
// break ends the last line and opens no further one. A zero byte ends the text: of the nine bytes
// "a\r\nb\0c\r\nd" only "a" and "b" remain.
const SplitCase SplitCases[] = {
    {"a\r\nb\r\n", {"a", "b"}},
    {"a\rb\r", {"a", "b"}},
    {"a\nb\n", {"a", "b"}},
    {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
    {"last line without break", {"last line without break"}},
    {"a\r\n\r\n", {"a", ""}},
    {"a\n\n", {"a", ""}},
    {"\r\n", {""}},
    {"", {}},
    {"\n\r", {"", ""}},
    {"\r\r\n", {"", ""}},
    {std::string_view("a\r\nb\0c\r\nd", 9), {"a", "b"}},
    {std::string_view("\0abc", 4), {}},
    {"\xE9t\xE9\r\n%d", {"\xE9t\xE9", "%d"}},
};

class LoadSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LoadSplitTest, SplitsAtEveryKindOfBreak)
{
    const SplitCase& c = GetParam();
    test_support::scratch_dir dir;
    TStringList list;
    // Loading must replace this line; if it appended, the count below would be one too high.
    list.Add("left over");
    list.LoadFromFile(dir.write("in.txt", c.bytes));
    ASSERT_EQ(list.Count(), static_cast<int>(c.lines.size()));
    for (int i = 0; i < list.Count(); ++i)
        EXPECT_EQ(list.Strings(i), c.lines[static_cast<std::size_t>(i)]) << "line " << i;

    // SetText has to find as many lines in the same bytes as the load from a file did.
    TStringList fromText;
    fromText.SetText(c.bytes);
    ASSERT_EQ(fromText.Count(), list.Count());
}

INSTANTIATE_TEST_SUITE_P(Table, LoadSplitTest, ::testing::ValuesIn(SplitCases));

TEST(StringListSave, WritesEveryLineWithCrLfAndLeavesInnerBreaksAlone)
{
    test_support::scratch_dir dir;
    const std::string file = dir.write("out.txt", std::string(200, 'z'));  // longer than the new text
    TStringList list;
    for (const char* line : {"first", "", "lone\nfeed", "cr\rinside", "\xE9"})
        list.Add(line);
    list.SaveToFile(file);
    EXPECT_EQ(test_support::read_file(file), "first\r\n\r\nlone\nfeed\r\ncr\rinside\r\n\xE9\r\n");

    // Read back, a lone break inside a line becomes a line break of its own.
    TStringList again;
    again.LoadFromFile(file);
    // Seven lines: "first", the empty one, "lone", "feed", "cr", "inside" and the \xE9 byte.
    EXPECT_EQ(again.Count(), 7);
}

TEST(StringListSave, EmptyListGivesEmptyFileAndSaveCreatesTheFile)
{
    test_support::scratch_dir dir;
    const std::string file = dir.file("new.txt");
    TStringList list;
    // One empty line still writes its CR LF, which keeps it distinct from a list without lines,
    // saved below as zero bytes.
    list.Add("");
    list.SaveToFile(file);
    EXPECT_EQ(test_support::read_file(file), "\r\n");
    list = TStringList();
    list.SaveToFile(file);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST(StringListLoad, FailsOnMissingFileFolderAndEmptyName)
{
    test_support::scratch_dir dir;
    TStringList list;
    EXPECT_THROW(list.LoadFromFile(dir.file("missing.txt")), EFileError);
    // On Linux a folder can be opened with O_RDONLY, so that call alone would not give this error.
    EXPECT_THROW(list.LoadFromFile(dir.path().string()), EFileError);
    EXPECT_THROW(list.LoadFromFile(""), EFileError);
}

TEST(StringListLoad, FailsWhileAWriterHoldsTheFile)
{
    test_support::scratch_dir dir;
    const std::string file = dir.write("held.txt", "a\r\n");
    // flock belongs to the open file, not the process, so this descriptor conflicts with a
    // separate open of the file in the same test.
    const test_support::scoped_fd writer(::open(file.c_str(), O_RDWR));
    // LOCK_NB makes an unexpected conflict fail at once instead of hanging the test.
    ASSERT_EQ(::flock(writer.get(), LOCK_EX | LOCK_NB), 0);
    TStringList list;
    EXPECT_THROW(list.LoadFromFile(file), EFileError);

    // Releasing the lock is enough: the file stays open for writing here, and the list that failed
    // to load is used again.
    ASSERT_EQ(::flock(writer.get(), LOCK_UN), 0);
    list.LoadFromFile(file);
    EXPECT_EQ(list.Count(), 1);
}

TEST(StringListSave, FailsWhileAReaderHoldsTheFileAndLeavesItAlone)
{
    test_support::scratch_dir dir;
    const std::string file = dir.write("held.txt", "keep\r\n");
    const test_support::scoped_fd reader(::open(file.c_str(), O_RDONLY));
    // Even a shared lock must stop a save, though it would let other shared locks in.
    ASSERT_EQ(::flock(reader.get(), LOCK_SH | LOCK_NB), 0);
    TStringList list;
    list.Add("other");
    EXPECT_THROW(list.SaveToFile(file), EFileError);
    EXPECT_EQ(test_support::read_file(file), "keep\r\n");
}

// The save replaces the file in one step: a reader of the old file keeps it
// whole, a link is followed (and made good when it dangles), the old file's
// mode stays, and nothing is left beside it.
TEST(StringListSave, ReplacesTheFileInOneStepThroughLinks)
{
    test_support::scratch_dir dir;
    const std::string file = dir.write("reply.txt", "old\r\n");
    // 0640 differs from the 0600 mkstemp gives and the 0644 usual under umask 022, so a
    // replacement that does not take over the mode shows up.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    const test_support::scoped_fd reader(::open(file.c_str(), O_RDONLY));
    TStringList list;
    list.Add("new");
    list.SaveToFile(file);
    char old[16] = {};
    // The descriptor opened before the save still reads the five old bytes, so the name now leads
    // to a new file and the old one was not rewritten. The zeroed, longer array keeps the text
    // terminated for EXPECT_STREQ.
    EXPECT_EQ(::read(reader.get(), old, sizeof old), 5);
    EXPECT_STREQ(old, "old\r\n");
    EXPECT_EQ(test_support::read_file(file), "new\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // Both targets are relative, so they have to be resolved from the folder of the link, not from
    // the current directory.
    std::filesystem::create_symlink("reply.txt", dir / "link.txt");
    std::filesystem::create_symlink("made.txt", dir / "dangling.txt");
    list.SaveToFile(dir.file("link.txt"));
    list.SaveToFile(dir.file("dangling.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.txt"));
    EXPECT_EQ(test_support::read_file(dir / "made.txt"), "new\r\n");
    // Four entries: reply.txt, link.txt, dangling.txt and made.txt. A temporary file left behind
    // would make five.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 4);
}

// What the check before a save finds, each case left as it was.
TEST(StringListSave, CheckTellsWhyAFileCannotBeReplaced)
{
    test_support::scratch_dir dir;
    std::filesystem::create_directory(dir / "adir");
    const std::string protectedFile = dir.write("protected.txt", "old\r\n");
    // Renaming over a read-only file needs write permission only on the folder, so the refusal has
    // to come from a check of the file itself.
    ASSERT_EQ(::chmod(protectedFile.c_str(), 0444), 0);
    const std::string held = dir.write("held.txt", "old\r\n");
    const test_support::scoped_fd holder(::open(held.c_str(), O_RDONLY));
    ASSERT_EQ(::flock(holder.get(), LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(CheckReplaceable(dir.file("new.txt")), ReplaceBlock::none);
    EXPECT_EQ(CheckReplaceable(""), ReplaceBlock::invalid_name);
    EXPECT_EQ(CheckReplaceable(dir.file("adir")), ReplaceBlock::is_folder);
    EXPECT_EQ(CheckReplaceable(protectedFile), ReplaceBlock::write_protected);
    EXPECT_EQ(CheckReplaceable(held), ReplaceBlock::held);
    EXPECT_EQ(CheckReplaceable(dir.file("missing/new.txt")), ReplaceBlock::folder_missing);
    // Here the parent exists but is a plain file, which must be reported like a parent that is
    // absent.
    EXPECT_EQ(CheckReplaceable(dir.file("held.txt/new.txt")), ReplaceBlock::folder_missing);
    // A save refuses the same files and leaves them alone.
    TStringList list;
    list.Add("new");
    EXPECT_THROW(list.SaveToFile(protectedFile), EFileError);
    EXPECT_EQ(test_support::read_file(protectedFile), "old\r\n");
    // Still only adir, protected.txt and held.txt: neither the checks nor the refused save added
    // an entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
}

TEST(StringListSave, FailsInAFolderWithoutWritePermission)
{
    test_support::scratch_dir dir;
    // Others keep read and search permission, so the unprivileged child can enter the folder and
    // only writing is denied.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    const std::string file = dir.file("out.txt");
    // In a child, as an unprivileged user when run as root (root may write
    // anywhere): 0 the save failed with EFileError, 1 it succeeded.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // The group must change first, because after setuid the process may no longer call setgid
        // for it. Exit code 3 keeps a failed switch apart from the results of the save.
        if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(3);
        // Each way out of the child is _exit, so no exception carries it back into the test runner
        // and no destructor removes the folder the parent still uses.
        try {
            TStringList list;
            list.Add("x");
            list.SaveToFile(file);
            ::_exit(1);
        } catch (const EFileError&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so WEXITSTATUS means something only after
    // this check.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
