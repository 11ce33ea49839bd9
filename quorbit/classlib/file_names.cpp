// ChangeFileExt: a file name with its extension replaced.
#include "classlib.h"

namespace {

#ifdef _WIN32
constexpr const char* PathDelimiters = "\\:";
#else
constexpr const char* PathDelimiters = "\\:/";  // a slash separates folders here too
#endif

}  // namespace

std::string ChangeFileExt(const std::string& fileName, const std::string& extension)
{
    const auto folderEnd = fileName.find_last_of(PathDelimiters);
    const auto dot = fileName.rfind('.');
    const bool hasExtension = dot != std::string::npos && (folderEnd == std::string::npos || dot > folderEnd);
    return (hasExtension ? fileName.substr(0, dot) : fileName) + extension;
}
