// Fuzz target of the mode-command parser BuildCommDCBA: a failure leaves the
// DCB as it was; a success changes only what a mode text can name, and to
// values a port can take.
#include "fuzz_check.h"
#include "posix/winapi.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A port's settings before the call, with every member the text cannot
// name set to a value of its own so that any change shows.
DCB BaseDcb()
{
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 4800;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fTXContinueOnXoff = 1;
    dcb.fErrorChar = 1;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 1;
    dcb.fDummy2 = 0x1234;
    dcb.wReserved = 0x1111;
    dcb.XonLim = 0x2222;
    dcb.XoffLim = 0x3333;
    dcb.ByteSize = 7;
    dcb.Parity = ODDPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = 0x3F;
    dcb.EofChar = 0x1A;
    dcb.EvtChar = 0x7E;
    dcb.wReserved1 = 0x4444;
    return dcb;
}

// The members a mode text may set, put back to the base values.
DCB WithoutNameable(DCB dcb, const DCB& base)
{
    dcb.BaudRate = base.BaudRate;
    dcb.ByteSize = base.ByteSize;
    dcb.Parity = base.Parity;
    dcb.StopBits = base.StopBits;
    dcb.fOutxCtsFlow = base.fOutxCtsFlow;
    dcb.fOutxDsrFlow = base.fOutxDsrFlow;
    dcb.fDtrControl = base.fDtrControl;
    dcb.fRtsControl = base.fRtsControl;
    dcb.fDsrSensitivity = base.fDsrSensitivity;
    dcb.fOutX = base.fOutX;
    dcb.fInX = base.fInX;
    return dcb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);  // ends at its first zero byte
    const DCB base = BaseDcb();
    DCB dcb = base;
    SetLastError(0);
    const BOOL ok = BuildCommDCBA(text.c_str(), &dcb);

    if (!ok) {
        FUZZ_CHECK(std::memcmp(&dcb, &base, sizeof dcb) == 0);
        FUZZ_CHECK(GetLastError() == ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DCB rest = WithoutNameable(dcb, base);
    FUZZ_CHECK(std::memcmp(&rest, &base, sizeof rest) == 0);
    // Any 32-bit rate may come back: SetCommState judges it.
    FUZZ_CHECK(dcb.ByteSize >= 5 && dcb.ByteSize <= 8);
    FUZZ_CHECK(dcb.Parity <= SPACEPARITY);
    FUZZ_CHECK(dcb.StopBits <= TWOSTOPBITS);
    FUZZ_CHECK(dcb.fDtrControl <= DTR_CONTROL_HANDSHAKE);
    FUZZ_CHECK(dcb.fInX == dcb.fOutX);
    // The same text on the result sets the same values again.
    DCB again = dcb;
    FUZZ_CHECK(BuildCommDCBA(text.c_str(), &again) == TRUE);
    FUZZ_CHECK(std::memcmp(&again, &dcb, sizeof dcb) == 0);
    return 0;
}
