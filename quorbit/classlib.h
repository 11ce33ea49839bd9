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
// Writing: creates or empties the file and writes every line followed by
// CR LF, with the file held exclusively while it is written.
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

// True when a file (not a folder) exists under the name.
bool FileExists(const std::string& fileName);

// Replaces the extension: the part from the last dot after the last
// backslash and the last colon (also after the last slash off Windows);
// a name without such a dot gets the extension appended.
std::string ChangeFileExt(const std::string& fileName, const std::string& extension);

// The local time now as "dd/mm/yyyy - hh:nn:ss: " with the regional date
// and time separators in place of "/" and ":".
std::string TimeStampNow();

// Full path of the running executable.
std::string ExeName();
