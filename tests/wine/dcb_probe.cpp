// Reads port-setting texts, one a line on standard input, and prints for each
// what BuildCommDCBA makes of it from a zeroed and from a 0xFF-filled DCB:
// the result and every member. Built over the POSIX layer and, with mingw,
// over the Windows API, so that the two answers can be held side by side.
#include "win32api.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void print_dcb(std::string& out, BOOL ok, const DCB& d)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%d len=%lu baud=%lu bin=%u par=%u octs=%u odsr=%u dtr=%u idsr=%u txc=%u outx=%u inx=%u "
                  "errc=%u null=%u rts=%u abort=%u dummy=%u wres=%u xonlim=%u xofflim=%u size=%u parity=%u "
                  "stop=%u xon=%d xoff=%d err=%d eof=%d evt=%d wres1=%u",
                  ok ? 1 : 0, static_cast<unsigned long>(d.DCBlength), static_cast<unsigned long>(d.BaudRate),
                  unsigned(d.fBinary), unsigned(d.fParity), unsigned(d.fOutxCtsFlow), unsigned(d.fOutxDsrFlow),
                  unsigned(d.fDtrControl), unsigned(d.fDsrSensitivity), unsigned(d.fTXContinueOnXoff),
                  unsigned(d.fOutX), unsigned(d.fInX), unsigned(d.fErrorChar), unsigned(d.fNull),
                  unsigned(d.fRtsControl), unsigned(d.fAbortOnError), unsigned(d.fDummy2), unsigned(d.wReserved),
                  unsigned(d.XonLim), unsigned(d.XoffLim), unsigned(d.ByteSize), unsigned(d.Parity),
                  unsigned(d.StopBits), int(d.XonChar), int(d.XoffChar), int(d.ErrorChar), int(d.EofChar),
                  int(d.EvtChar), unsigned(d.wReserved1));
    out += text;
}

}  // namespace

int main()
{
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        std::string def(buffer);
        while (!def.empty() && (def.back() == '\n' || def.back() == '\r'))
            def.pop_back();
        std::string line;
        for (const int fill : {0x00, 0xFF}) {
            DCB dcb;
            std::memset(&dcb, fill, sizeof dcb);
            const BOOL ok = BuildCommDCBA(def.c_str(), &dcb);
            if (fill != 0)
                line += " | ";
            print_dcb(line, ok, dcb);
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    return 0;
}
