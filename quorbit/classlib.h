// The small class library Quorbit's units rely on: line lists, integer
// conversion, file names, local time stamps and the executable's path.
// Failures are raised as exceptions, as the units expect.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A text that is not an integer.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that cannot be opened, read or written.
class EFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text file as a list of lines (single-byte texts, no conversion).
// Reading: a line ends at CR LF, CR alone or LF alone; a last line without
// a break counts; a zero byte ends the readable text. The file is opened
// for reading only; others may read it but not write it meanwhile.
// Writing: every line followed by CR LF, into a new file beside the named
// one that then takes its place in one step, so that a reader finds the old
// text or the new, never a mix. A file that another program holds, a
// write-protected file and a folder are refused and left as they were.
class TStringList {
public:
    void LoadFromFile(const std::string& fileName);  // throws EFileError
    void SaveToFile(const std::string& fileName) const;  // throws EFileError
    void SetText(std::string_view text);  // splits text into lines as LoadFromFile does
    int Count() const { return static_cast<int>(lines_.size()); }
    const std::string& Strings(int index) const { return lines_.at(static_cast<std::size_t>(index)); }
    void Add(std::string line) { lines_.push_back(std::move(line)); }

private:
    std::vector<std::string> lines_;
};

// Text to signed 32-bit integer: leading blanks skipped; optional sign and
// decimal digits, or without a sign a hexadecimal number after "$", "x",
// "X", "0x" or "0X" (up to eight digits, taken as a 32-bit pattern).
// Nothing may follow the number.
bool TryStrToInt(std::string_view text, std::int32_t& value);
std::int32_t StrToInt(std::string_view text);  // throws EConvertError

// Why a file could not be replaced (see TStringList::SaveToFile) now.
enum class ReplaceBlock {
    none,             // it can
    invalid_name,     // the name is empty
    is_folder,        // the name is a folder (or another thing that is no file)
    write_protected,  // the file is write-protected or not ours to write
    held,             // another program holds the file
    folder_missing,   // its folder does not exist
    folder_refused,   // no new file can be made in its folder
};
ReplaceBlock CheckReplaceable(const std::string& fileName);

// True when a file (not a folder) exists under the name.
bool FileExists(const std::string& fileName);

// Replaces the extension: the part from the last dot after the last
// backslash and the last colon (also after the last slash off Windows);
// a name without such a dot gets the extension appended.
std::string ChangeFileExt(const std::string& fileName, const std::string& extension);

// The local time now as "dd/mm/yyyy - hh:nn:ss: " with the regional date
// and time separators in place of "/" and ":".
std::string TimeStampNow();

// A text for the console: on a POSIX terminal converted from Windows-1252
// to the locale's character set, else the bytes unchanged.
std::string ConsoleText(std::string_view text);

// Full path of the running executable.
std::string ExeName();
