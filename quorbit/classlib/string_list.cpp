// TStringList: a text file as a list of lines, read and written whole.
#include "classlib.h"

#include "posix/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

[[noreturn]] void Fail(const char* what, const std::string& fileName, int errnoValue)
{
    throw EFileError(std::string(what) + " \"" + fileName + "\": " + std::strerror(errnoValue));
}

}  // namespace

void TStringList::SetText(std::string_view text)
{
    // A zero byte ends the text, as in a C string.
    text = text.substr(0, text.find('\0'));
    lines_.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines_.emplace_back(text.substr(start));
            break;
        }
        lines_.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

// Read only, under a shared lock: others may read too, but a writer holding
// the file (exclusive lock) makes the load fail instead of reading half a file.
void TStringList::LoadFromFile(const std::string& fileName)
{
    const UniqueFd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        Fail("Cannot open file", fileName, errno);
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0)
        Fail("Cannot lock file", fileName, errno);
    std::string content;
    struct stat info {};
    if (::fstat(fd.Get(), &info) == 0 && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[16 * 1024];  // a few reads for a log of some hundred lines
    for (;;) {
        const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            Fail("Cannot read file", fileName, errno);
        if (got == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    SetText(content);
}

// The file is held exclusively from before it is emptied until it is
// closed, so no reader sees it half written; one already holding it makes
// the save fail and leaves its content alone.
void TStringList::SaveToFile(const std::string& fileName) const
{
    const UniqueFd fd(::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.Valid())
        Fail("Cannot create file", fileName, errno);
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        Fail("Cannot lock file", fileName, errno);
    if (::ftruncate(fd.Get(), 0) != 0)
        Fail("Cannot empty file", fileName, errno);
    std::string text;
    for (const auto& line : lines_) {
        text += line;
        text += "\r\n";
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd.Get(), text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            Fail("Cannot write file", fileName, errno);
        written += static_cast<std::size_t>(put);
    }
}
