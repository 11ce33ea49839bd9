// Layout of the version record that the build embeds in Quorbit's executable
// on POSIX systems, where there are no version resources.
#pragma once

#include "posix/winapi.h"

struct EmbeddedVersion {
    char marker[16];        // "QRBVERSIONINFO" padded with zeros
    VS_FIXEDFILEINFO info;  // dwSignature 0xFEEF04BD follows the marker directly
};
