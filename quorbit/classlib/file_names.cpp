// ChangeFileExt: a file name with its extension replaced.
#include "classlib.h"

namespace {

#ifdef _WIN32
constexpr const char* PATH_DELIMITERS = "\\:";
#else
constexpr const char* PATH_DELIMITERS = "\\:/";  // a slash separates folders here too
#endif

}  // namespace

std::string ChangeFileExt(const std::string& file_name, const std::string& extension)
{
    const auto folder_end = file_name.find_last_of(PATH_DELIMITERS);
    const auto dot = file_name.rfind('.');
    const bool has_extension = dot != std::string::npos && (folder_end == std::string::npos || dot > folder_end);
    return (has_extension ? file_name.substr(0, dot) : file_name) + extension;
}
