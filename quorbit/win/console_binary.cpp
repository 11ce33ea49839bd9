// Puts standard output in binary mode before main runs, so that console
// texts reach the host byte for byte: the C runtime's text mode would turn
// every line feed into CR LF.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

namespace {

struct BinaryStdout {
    BinaryStdout() { _setmode(_fileno(stdout), _O_BINARY); }
};
const BinaryStdout binaryStdout;

}  // namespace
