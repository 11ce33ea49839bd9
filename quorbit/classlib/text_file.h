// Whole-file access for the line list, given by each platform's part of the
// class library with the platform's sharing rules.
#pragma once

#include <string>
#include <string_view>

// The file's bytes, read for reading only while others may read but not
// write it; a file held for writing is refused. Throws EFileError.
std::string ReadWholeFile(const std::string& file_name);

// Replaces the file with the bytes: they are written to a new file in the
// same folder, which is then renamed over the old one; a file that someone
// else holds, a write-protected file and a folder are refused and left as
// they were. Throws EFileError.
void WriteWholeFile(const std::string& file_name, std::string_view bytes);
