// The Windows calls Quorbit and dralixser are written against: the real API
// on Windows, the POSIX layer of the same names and signatures elsewhere.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "posix/winapi.h"
#endif
