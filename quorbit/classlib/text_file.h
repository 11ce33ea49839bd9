// Whole-file access for the line list, given by each platform's part of the
// class library with the platform's sharing rules.
#pragma once

#include <string>
#include <string_view>

// The file's bytes, read for reading only while others may read but not
// write it; a file held for writing is refused. Throws EFileError.
std::string ReadWholeFile(const std::string& file_name);

// Creates the file or empties it and writes the bytes, holding it
// exclusively from before it is emptied until it is written; a file that
// someone else holds is refused and left as it was. Throws EFileError.
void WriteWholeFile(const std::string& file_name, std::string_view bytes);
