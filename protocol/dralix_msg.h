// The request/reply record that client programs exchange with dralixd, and
// the result codes it carries back: declared once, in the client library's
// header dralix.h, which compiles as C and as C++.
#pragma once

#include "dralix.h"
