/* dralixser: the driver library that carries commands to a Dralix check
 * printer over its serial line.
 *
 * Four functions with C linkage; each returns zero for failure and nonzero
 * for success. The library keeps one port of its own; no handle comes back.
 *
 * The line. Every block travels as a frame: STX (0x02), the data bytes
 * unchanged, ETX (0x03), and the block check byte BCC, the XOR of every byte
 * from the STX to the ETX. The receiver of a frame answers with one byte:
 * ACK (0x06) when the BCC is right, NAK (0x15) when it is not. Each exchange
 * makes at most three attempts.
 *
 * IniComm(config)
 *   Opens and sets up the port named by the configuration text, such as
 *   "COM1:9600,e,8,1": the device is the text before the first colon (the
 *   whole text when there is none) and the settings after it use the mode
 *   command's syntax (baud, parity letter, data bits, stop bits). Without a
 *   colon the port keeps its line settings. On Linux the device name is
 *   opened as a path relative to the current folder when such a file exists,
 *   else COMn stands for /dev/ttyS<n-1>. Software flow control is always
 *   switched off, since it would swallow data and check bytes 0x11 and 0x13.
 *   Input and output waiting on the port are discarded. Fails on a null or
 *   empty text, an empty device name, a device that does not open and
 *   settings that cannot be applied; the port is then closed.
 *   Calling IniComm or IniComm2 again closes the previous port first, also
 *   when the new one then fails to open.
 *
 * IniComm2(config)
 *   As IniComm, then selects the check printer on the switching board by
 *   raising DTR and RTS. Fails (and closes the port) when either cannot be
 *   raised.
 *
 * EnvComm(command)
 *   Sends the zero-terminated command text as the data of one frame and waits
 *   up to 3 seconds for the printer's answer. ACK: success. NAK, any other
 *   byte, or no answer in time: the frame goes again, after pending input has
 *   been discarded; after the third attempt EnvComm fails. So a printer that
 *   never answers makes EnvComm fail after about 9 seconds. An empty command
 *   fails at once and sends nothing: no printer command is empty. Fails also
 *   when no port is open, the text is null or a write fails.
 *
 * RecComm(timeout_seconds, area)
 *   Waits for one reply frame and stores its data in `area`, an array of
 *   4096 bytes, as a zero-terminated text. Bytes before the STX (line noise, a
 *   late answer) are skipped. The STX must come within timeout_seconds; with
 *   a time-out of 0 or less RecComm takes one short look of 100 ms, for a
 *   reply already there or just arriving. Once the STX has come, each further
 *   byte of the frame must follow within 2 seconds. A good frame is answered
 *   with ACK and returned; a frame with a bad BCC is answered with NAK and
 *   awaited again, with the full time-out, up to three frames in all.
 *   The data may hold 4095 bytes at most: a longer frame fails the call
 *   without an answer to the printer, since it could not be returned whole.
 *   A zero byte in the data ends the text there. A second STX inside the
 *   data is an ordinary data byte. `area` is written only on success. Fails
 *   also when no port is open, `area` is null, a read or write on the port
 *   fails, or the time-out passes.
 */
#ifndef DRALIXSER_H
#define DRALIXSER_H

/* Calling convention and visibility of the four functions, written between
 * the result type and the name: WINAPI on Windows, the exported default
 * visibility elsewhere. */
#ifdef _WIN32
#define DRALIXSER_API __stdcall
#else
#define DRALIXSER_API __attribute__((visibility("default")))
#endif

/* Size of the area that RecComm fills: up to 4095 data bytes and a zero. */
#define DRALIXSER_AREA_SIZE 4096

#ifdef __cplusplus
extern "C" {
#endif

int DRALIXSER_API IniComm(const char* config);
int DRALIXSER_API IniComm2(const char* config);
int DRALIXSER_API EnvComm(const char* command);
int DRALIXSER_API RecComm(int timeout_seconds, char* area);

#ifdef __cplusplus
}
#endif

#endif
