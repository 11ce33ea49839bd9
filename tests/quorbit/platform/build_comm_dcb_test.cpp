// BuildCommDCBA: which texts parse, which DCB members they change, and that a
// text that does not parse leaves the DCB as it was.
#include "posix/winapi.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// A DCB in which every member holds a recognisable value that no text sets.
DCB Base()
{
    DCB dcb;
    std::memset(&dcb, 0xA5, sizeof dcb);
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fInX = dcb.fOutX = dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = 1;
    return dcb;
}

// The flow-control members that the old form always sets.
void NoFlow(DCB& d)
{
    d.fInX = d.fOutX = d.fOutxCtsFlow = d.fOutxDsrFlow = 0;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
}

struct Case {
    const char* text;
    void (*expect)(DCB&);  // what changes from Base(); null: the text fails
};

constexpr Case Cases[] = {
    {"COM1:9600,e,8,1", [](DCB& d) { d.BaudRate = 9600; d.Parity = EVENPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"9600,n,8,1", [](DCB& d) { d.BaudRate = 9600; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"com2:19200,O,7,2", [](DCB& d) { d.BaudRate = 19200; d.Parity = ODDPARITY; d.ByteSize = 7; d.StopBits = TWOSTOPBITS; NoFlow(d); }},
    {"COM1: 9600 , E , 8 , 1 ", [](DCB& d) { d.BaudRate = 9600; d.Parity = EVENPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"COM10:115200,n,8,1", [](DCB& d) { d.BaudRate = 115200; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"COM1:19,m,5,1.5", [](DCB& d) { d.BaudRate = 19200; d.Parity = MARKPARITY; d.ByteSize = 5; d.StopBits = ONE5STOPBITS; NoFlow(d); }},
    // Only these two-digit rates are abbreviations; 15 is 15 baud.
    {"COM1:15,n,8,2", [](DCB& d) { d.BaudRate = 15; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = TWOSTOPBITS; NoFlow(d); }},
    {"COM1:11, n ,8 ,1 , ", [](DCB& d) { d.BaudRate = 110; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"COM1:110,n,8,1", [](DCB& d) { d.BaudRate = 110; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"COM1:9600,s,8,1,x", [](DCB& d) { d.BaudRate = 9600; d.Parity = SPACEPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); d.fInX = d.fOutX = 1; }},
    {"COM1:9600,n,8,1,P", [](DCB& d) {
         d.BaudRate = 9600; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d);
         d.fOutxCtsFlow = d.fOutxDsrFlow = 1; d.fDtrControl = DTR_CONTROL_HANDSHAKE; d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
    // Any 32-bit rate is taken, 0 too, as on Windows (SetCommState judges it).
    {"COM1:0,n,8,1", [](DCB& d) { d.BaudRate = 0; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    {"0,M,7,1,P", [](DCB& d) {
         d.BaudRate = 0; d.Parity = MARKPARITY; d.ByteSize = 7; d.StopBits = ONESTOPBIT; NoFlow(d);
         d.fOutxCtsFlow = d.fOutxDsrFlow = 1; d.fDtrControl = DTR_CONTROL_HANDSHAKE; d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
    {"BAUD=4000000000 parity=n", [](DCB& d) { d.BaudRate = 4000000000u; d.Parity = NOPARITY; d.StopBits = ONESTOPBIT; }},
    {"COM1:4294967295,n,8,1", [](DCB& d) { d.BaudRate = 4294967295u; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    // A larger number is read as the largest, as the C library reads it.
    {"baud=99999999999999999999", [](DCB& d) { d.BaudRate = 4294967295u; d.StopBits = ONESTOPBIT; }},
    {"COM1:99999999999,n,8,1", [](DCB& d) { d.BaudRate = 4294967295u; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    // The new form changes only what it names, but one stop bit unless it
    // names them (two at 110 baud), as Windows does.
    {"baud=1200 parity=N data=8 stop=1", [](DCB& d) { d.BaudRate = 1200; d.Parity = NOPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; }},
    {"COM1:baud=38400 data=8", [](DCB& d) { d.BaudRate = 38400; d.ByteSize = 8; d.StopBits = ONESTOPBIT; }},
    {"COM1 : xon=on odsr=off", [](DCB& d) { d.fInX = d.fOutX = 1; d.fOutxDsrFlow = 0; d.StopBits = ONESTOPBIT; }},
    {"COM3: baud=110", [](DCB& d) { d.BaudRate = 110; d.StopBits = TWOSTOPBITS; }},
    {"COM1: PARITY=e", [](DCB& d) { d.Parity = EVENPARITY; d.StopBits = ONESTOPBIT; }},
    {"COM1: to=off dtr=off rts=off", [](DCB& d) { d.fDtrControl = DTR_CONTROL_DISABLE; d.fRtsControl = RTS_CONTROL_DISABLE; d.StopBits = ONESTOPBIT; }},
    // The keyword form has no abbreviated rates.
    {"COM1:baud=96 data=7 stop=2 xon=off octs=off odsr=off dtr=on rts=on idsr=on to=on", [](DCB& d) {
         d.BaudRate = 96; d.ByteSize = 7; d.StopBits = TWOSTOPBITS; d.fInX = d.fOutX = 0; d.fOutxCtsFlow = 0;
         d.fOutxDsrFlow = 0; d.fDtrControl = DTR_CONTROL_ENABLE; d.fRtsControl = RTS_CONTROL_ENABLE; d.fDsrSensitivity = 1; }},
    // No settings at all: a keyword form that names nothing.
    {"", [](DCB& d) { d.StopBits = ONESTOPBIT; }},
    {"COM1:", [](DCB& d) { d.StopBits = ONESTOPBIT; }},
    {"COM1 ", [](DCB& d) { d.StopBits = ONESTOPBIT; }},
    // An empty flow-control field is no flow control.
    {"COM1:9600,e,8,1,", [](DCB& d) { d.BaudRate = 9600; d.Parity = EVENPARITY; d.ByteSize = 8; d.StopBits = ONESTOPBIT; NoFlow(d); }},
    // Texts that do not parse.
    {"   ", nullptr},
    {"COM1", nullptr},
    {"COM:9600,n,8,1", nullptr},
    {"COM1;9600,n,8,1", nullptr},
    // The old form needs rate, parity, data and stop bits.
    {"COM1:96,e,7", nullptr},
    {"COM1:1200", nullptr},
    {"COM1:11,n,8", nullptr},
    {"COM1:0", nullptr},
    {"COM1:abc", nullptr},
    {"COM1:4294967296", nullptr},
    // A leading blank is refused, as on Windows.
    {" baud=9600", nullptr},
    {"\tCOM1:9600,n,8,1", nullptr},
    {" 9600,n,8,1", nullptr},
    {"COM1:-9600", nullptr},
    {"COM1:9600,x,8,1", nullptr},
    {"COM1:9600,e,9,1", nullptr},
    {"COM1:9600,e,4,1", nullptr},
    {"COM1:9600,e,8,3", nullptr},
    {"COM1:9600,e,8,1.0", nullptr},
    {"COM1:9600,e,8,1,z", nullptr},
    {"COM1:9600,e,8,1,x,7", nullptr},
    {"COM1:9600,,8,1", nullptr},
    {"COM1:9600;e;8;1", nullptr},
    {"COM1:9600 e 8 1", nullptr},
    {"COM0:9600", nullptr},
    {"LPT1:9600,e,8,1", nullptr},
    {":9600,e,8,1", nullptr},
    {"baud=9600 parity=q", nullptr},
    {"baud=9600 speed=1", nullptr},
    {"baud=9600,parity=e", nullptr},
    {"baud= 9600", nullptr},
    {"COM1: baud=9600 stop", nullptr},
    {"COM1: baud=9600 xon=yes", nullptr},
    {"COM1: to=maybe", nullptr},
    {"COM1: rts=tg dtr=tg", nullptr},
    // Only the space separates; a blank at the end of the keyword form or a
    // value not followed by one is refused.
    {"COM1: baud=9600\tdata=8", nullptr},
    {"COM1: baud=9600 ", nullptr},
    {"COM1: xon=onx", nullptr},
    {"COM1: dtr=hs", nullptr},
    {"COM1: rts=hs", nullptr},
    {"COM1: baud=12x", nullptr},
};

class BuildCommDcbTest : public ::testing::TestWithParam<Case> {};

TEST_P(BuildCommDcbTest, ChangesOnlyWhatTheTextSays)
{
    const Case& c = GetParam();
    DCB expected = Base();
    if (c.expect != nullptr)
        c.expect(expected);
    DCB dcb = Base();
    EXPECT_EQ(BuildCommDCBA(c.text, &dcb) != FALSE, c.expect != nullptr) << '"' << c.text << '"';
    EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0)
        << '"' << c.text << "\" baud " << dcb.BaudRate << " parity " << int{dcb.Parity} << " bits "
        << int{dcb.ByteSize} << " stop " << int{dcb.StopBits};
}

INSTANTIATE_TEST_SUITE_P(Table, BuildCommDcbTest, ::testing::ValuesIn(Cases));

TEST(BuildCommDcb, NullArgumentsFail)
{
    DCB dcb = Base();
    EXPECT_EQ(BuildCommDCBA(nullptr, &dcb), FALSE);
    EXPECT_EQ(BuildCommDCBA("9600", nullptr), FALSE);
}

}  // namespace
