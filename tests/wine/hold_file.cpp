// Test helper for Windows: holds a file open the way another program would
// (for reading or for writing, with that program's sharing), so that tests
// can show how Quorbit's file access meets it. Prints "holding" once the
// file is open, then keeps it open until killed or until the seconds pass.
// hold_file.exe FILE read|write SECONDS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 2;
    const bool write = std::strcmp(argv[2], "write") == 0;
    // A writer lets others read; a reader lets others read and write.
    const DWORD access = write ? GENERIC_WRITE : GENERIC_READ;
    const DWORD share = write ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE file = CreateFileA(argv[1], access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    std::fputs("holding\n", stdout);
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(std::atoi(argv[3])) * 1000u);
    CloseHandle(file);
    return 0;
}
