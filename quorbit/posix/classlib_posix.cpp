// The parts of the class library that ask the system: file existence, the
// local time stamp and the executable's path, on POSIX.
#include "classlib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

bool FileExists(const std::string& fileName)
{
    struct stat info {};
    return ::stat(fileName.c_str(), &info) == 0 && S_ISREG(info.st_mode);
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
