// The parts of the class library that ask the system, on Windows: file
// existence and whole-file access, the local time stamp with the regional
// separators and the executable's path.
#include "classlib.h"

#include "classlib/text_file.h"
#include "win32api.h"
#include "classlib/win/unique_handle.h"

#include <algorithm>
#include <vector>

namespace {

// Separators used when the regional settings cannot be read.
constexpr char DateSeparatorDefault = '/';
constexpr char TimeSeparatorDefault = ':';

// The regional separator is one character, as the time stamp's format has
// it; a longer setting contributes its first character.
char LocaleSeparator(LCTYPE item, char fallback)
{
    char text[8];  // the system allows at most four characters and the zero
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, item, text, static_cast<int>(sizeof text)) == 0 || text[0] == '\0')
        return fallback;
    return text[0];
}

[[noreturn]] void Fail(const char* what, const std::string& fileName)
{
    const DWORD error = GetLastError();
    throw EFileError(std::string(what) + " \"" + fileName + "\": error " + std::to_string(error));
}

// Bytes asked of one ReadFile or WriteFile call; whole files are small.
constexpr DWORD ChunkBytes = 64 * 1024;

void AppendTwoDigits(std::string& text, unsigned value)
{
    text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
}

}  // namespace

bool FileExists(const std::string& fileName)
{
    const DWORD attributes = GetFileAttributesA(fileName.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string TimeStampNow()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const char date = LocaleSeparator(LOCALE_SDATE, DateSeparatorDefault);
    const char time = LocaleSeparator(LOCALE_STIME, TimeSeparatorDefault);
    std::string text;
    AppendTwoDigits(text, now.wDay);
    text += date;
    AppendTwoDigits(text, now.wMonth);
    text += date;
    AppendTwoDigits(text, now.wYear / 100u);
    AppendTwoDigits(text, now.wYear % 100u);
    text += " - ";
    AppendTwoDigits(text, now.wHour);
    text += time;
    AppendTwoDigits(text, now.wMinute);
    text += time;
    AppendTwoDigits(text, now.wSecond);
    text += time;
    text += ' ';
    return text;
}

std::string ExeName()
{
    // Paths may exceed MAX_PATH; the buffer grows up to the longest path
    // the system supports.
    constexpr DWORD LongestPath = 32768;
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), size);
        if (length == 0)
            return {};
        if (length < size)
            return std::string(path.data(), length);
        if (size >= LongestPath)
            return {};
        path.resize(static_cast<std::size_t>(size) * 2);
    }
}

std::string ReadWholeFile(const std::string& fileName)
{
    // Read access, shared with readers only: a file that someone holds for
    // writing is refused instead of being read half written.
    const UniqueHandle file(
        CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        Fail("Cannot open file", fileName);
    std::string content;
    char chunk[ChunkBytes];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), chunk, ChunkBytes, &got, nullptr))
            Fail("Cannot read file", fileName);
        if (got == 0)
            break;
        content.append(chunk, got);
    }
    return content;
}

void WriteWholeFile(const std::string& fileName, std::string_view bytes)
{
    // No sharing at all while the file is emptied and written; the file is
    // emptied only once that exclusive open has succeeded.
    const UniqueHandle file(
        CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        Fail("Cannot create file", fileName);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, ChunkBytes));
        DWORD written = 0;
        if (!WriteFile(file.Get(), bytes.data() + done, chunk, &written, nullptr) || written == 0)
            Fail("Cannot write file", fileName);
        done += written;
    }
}
