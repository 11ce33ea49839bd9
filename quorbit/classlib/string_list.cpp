// TStringList: a text file as a list of lines, read and written whole.
#include "classlib.h"

#include "classlib/text_file.h"

void TStringList::SetText(std::string_view text)
{
    // A zero byte ends the text, as in a C string.
    text = text.substr(0, text.find('\0'));
    lines_.clear();
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines_.emplace_back(text.substr(start));
            break;
        }
        lines_.emplace_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

void TStringList::LoadFromFile(const std::string& file_name) { SetText(ReadWholeFile(file_name)); }

// Every line followed by CR LF, in one write where the system allows.
void TStringList::SaveToFile(const std::string& file_name) const
{
    std::string text;
    for (const auto& line : lines_) {
        text += line;
        text += "\r\n";
    }
    WriteWholeFile(file_name, text);
}
