// SPDX-License-Identifier: MIT
// stream.h - what the text streams (stream.cpp) give their formatted output
// (format.cpp); private to the two.
#pragma once

#include "platform.h"

// Write `length` bytes of `text` with the text convention, flushing an
// unbuffered stream once at the end: 0, or -1 when the stream failed.
int stream_put_text(pc_file* f, const char* text, int length);
