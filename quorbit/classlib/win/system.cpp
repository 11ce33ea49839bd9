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
constexpr char DATE_SEPARATOR_DEFAULT = '/';
constexpr char TIME_SEPARATOR_DEFAULT = ':';

// The regional separator is one character, as the time stamp's format has
// it; a longer setting contributes its first character.
char locale_separator(LCTYPE item, char fallback)
{
    char text[8];  // the system allows at most four characters and the zero
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, item, text, static_cast<int>(sizeof text)) == 0 || text[0] == '\0')
        return fallback;
    return text[0];
}

[[noreturn]] void fail(const char* what, const std::string& file_name)
{
    const DWORD error = GetLastError();
    throw EFileError(std::string(what) + " \"" + file_name + "\": error " + std::to_string(error));
}

// Bytes asked of one ReadFile or WriteFile call; whole files are small.
constexpr DWORD CHUNK_BYTES = 64 * 1024;

void append_two_digits(std::string& text, unsigned value)
{
    text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
}

}  // namespace

bool FileExists(const std::string& file_name)
{
    const DWORD attributes = GetFileAttributesA(file_name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string TimeStampNow()
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const char date = locale_separator(LOCALE_SDATE, DATE_SEPARATOR_DEFAULT);
    const char time = locale_separator(LOCALE_STIME, TIME_SEPARATOR_DEFAULT);
    std::string text;
    append_two_digits(text, now.wDay);
    text += date;
    append_two_digits(text, now.wMonth);
    text += date;
    append_two_digits(text, now.wYear / 100u);
    append_two_digits(text, now.wYear % 100u);
    text += " - ";
    append_two_digits(text, now.wHour);
    text += time;
    append_two_digits(text, now.wMinute);
    text += time;
    append_two_digits(text, now.wSecond);
    text += time;
    text += ' ';
    return text;
}

std::string ExeName()
{
    // Paths may exceed MAX_PATH; the buffer grows up to the longest path
    // the system supports.
    constexpr DWORD LONGEST_PATH = 32768;
    std::vector<char> path(MAX_PATH);
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameA(nullptr, path.data(), size);
        if (length == 0)
            return {};
        if (length < size)
            return std::string(path.data(), length);
        if (size >= LONGEST_PATH)
            return {};
        path.resize(static_cast<std::size_t>(size) * 2);
    }
}

std::string ReadWholeFile(const std::string& file_name)
{
    // Read access, shared with readers only: a file that someone holds for
    // writing is refused instead of being read half written.
    const UniqueHandle file(CreateFileA(file_name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        fail("Cannot open file", file_name);
    std::string content;
    char chunk[CHUNK_BYTES];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), chunk, CHUNK_BYTES, &got, nullptr))
            fail("Cannot read file", file_name);
        if (got == 0)
            break;
        content.append(chunk, got);
    }
    return content;
}

namespace {

// A new, empty file of our own beside the named one, open for writing and
// shared with nobody; its name in `name`.
UniqueHandle make_sibling(const std::string& file_name, std::string& name, DWORD flags)
{
    // A name taken by a file left from an earlier run is passed over.
    constexpr int ATTEMPTS = 100;
    const std::string base = file_name + "." + std::to_string(GetCurrentProcessId());
    for (int i = 0; i < ATTEMPTS; ++i) {
        name = base + "-" + std::to_string(i) + ".tmp";
        UniqueHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr));
        if (file.valid() || GetLastError() != ERROR_FILE_EXISTS)
            return file;
    }
    return UniqueHandle(INVALID_HANDLE_VALUE);
}

}  // namespace

ReplaceBlock CheckReplaceable(const std::string& file_name)
{
    if (file_name.empty())
        return ReplaceBlock::invalid_name;
    const DWORD attributes = GetFileAttributesA(file_name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return ReplaceBlock::is_folder;
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
            return ReplaceBlock::write_protected;
        // Replacing takes the right to delete the old file: a program that
        // holds it without sharing that keeps it.
        const UniqueHandle old(CreateFileA(file_name.c_str(), DELETE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!old.valid()) {
            const DWORD error = GetLastError();
            return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? ReplaceBlock::held
                                                                                     : ReplaceBlock::write_protected;
        }
    }
    std::string probe;
    const UniqueHandle file = make_sibling(file_name, probe, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    if (!file.valid()) {
        const DWORD error = GetLastError();
        return error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ? ReplaceBlock::folder_missing
                                                                            : ReplaceBlock::folder_refused;
    }
    return ReplaceBlock::none;
}

// The new text goes to a file of its own beside the old one, which then
// takes the old one's place in one step: a reader finds the old text or
// the new, and a program that holds the old file keeps it whole.
void WriteWholeFile(const std::string& file_name, std::string_view bytes)
{
    const DWORD attributes = GetFileAttributesA(file_name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        fail("Cannot replace", file_name);
    }
    std::string temp;
    {
        UniqueHandle file = make_sibling(file_name, temp, FILE_ATTRIBUTE_NORMAL);
        if (!file.valid())
            fail("Cannot create file", file_name);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, CHUNK_BYTES));
            DWORD written = 0;
            if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0) {
                const DWORD error = GetLastError();
                file.close();
                DeleteFileA(temp.c_str());
                SetLastError(error);
                fail("Cannot write file", temp);
            }
            done += written;
        }
    }
    if (!MoveFileExA(temp.c_str(), file_name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD error = GetLastError();
        DeleteFileA(temp.c_str());
        SetLastError(error);
        fail("Cannot replace", file_name);
    }
}
