// The parts of the class library that ask the system, on POSIX: file
// existence and whole-file access, the local time stamp and the
// executable's path.
#include "classlib.h"

#include "classlib/text_file.h"
#include "posix/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Read size: a few reads for a log of some hundred lines.
constexpr std::size_t CHUNK_BYTES = 16 * 1024;

[[noreturn]] void fail(const char* what, const std::string& file_name, int errno_value)
{
    throw EFileError(std::string(what) + " \"" + file_name + "\": " + std::strerror(errno_value));
}

}  // namespace

bool FileExists(const std::string& file_name)
{
    struct stat info {};
    return ::stat(file_name.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// POSIX has no regional date and time separators: "/" and ":" are used.
std::string TimeStampNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];  // "dd/mm/yyyy - hh:nn:ss: " is 23 bytes
    const std::size_t length = std::strftime(text, sizeof text, "%d/%m/%Y - %H:%M:%S: ", &local);
    return std::string(text, length);
}

std::string ExeName()
{
    char path[4096];  // room for any path the kernel gives for /proc/self/exe
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof path)
        return {};
    return std::string(path, static_cast<std::size_t>(length));
}

// Read only, under a shared lock: others may read too, but a writer holding
// the file (exclusive lock) makes the read fail instead of reading half a file.
std::string ReadWholeFile(const std::string& file_name)
{
    const UniqueFd fd(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        fail("Cannot open file", file_name, errno);
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0)
        fail("Cannot lock file", file_name, errno);
    std::string content;
    char chunk[CHUNK_BYTES];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Cannot read file", file_name, errno);
        if (got == 0)
            break;
        content.append(chunk, static_cast<std::size_t>(got));
    }
    return content;
}

// Opened without truncating, so that a file someone else holds is refused
// before anything of it is lost; emptied only under the exclusive lock.
void WriteWholeFile(const std::string& file_name, std::string_view bytes)
{
    const UniqueFd fd(::open(file_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid())
        fail("Cannot create file", file_name, errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        fail("Cannot lock file", file_name, errno);
    if (::ftruncate(fd.get(), 0) != 0)
        fail("Cannot empty file", file_name, errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            fail("Cannot write file", file_name, errno);
        written += static_cast<std::size_t>(put);
    }
}
