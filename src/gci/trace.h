// SPDX-License-Identifier: MIT
// Call tracing: one "VXTGCI: " line per event, to the trace stream (the standard output, or the
// file the DEBUG keyword names), flushed at once; at level 2 and above also a dump of each
// message's bytes on the standard output. Both writers hold the trace lock, a lock of its own
// taken only while tracing, so lines from several threads never mix; it lives as long as the
// process, so tracing works while the library is not initialised. Callers may hold the library
// lock when they trace (never the other way round).
#pragma once

#include <cstdint>
#include <cstdio>

// 0 off (at load), 1 trace lines, 2 and above also message dumps. gciDone leaves it alone.
int trcLevel();
void trcSetLevel(int level);

// Writes "VXTGCI: " and the formatted text. Arguments are printed as they are: every text goes
// in through a %s, never as a format.
void trcLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// The dump of a message: "VXTGCI: label '" then the bytes as characters, "' " and in hexadecimal,
// folded with " \\\n" past column 72; not flushed.
void trcDump(const char* label, const void* buffer, uint32_t length);

// The trace stream: the standard output until a trace file is opened.
void trcSetStream(FILE* stream);
FILE* trcStream();
// Opens a trace file, truncating it (readable and writable by its owner only on POSIX); false
// when it cannot be opened, the stream is then unchanged. A file someone else may have prepared
// at the name (a link, a FIFO, another user's file, one others may write) is refused.
bool trcOpenFile(const char* path);
// The text of message 309 after a failed trcOpenFile on this thread: "cannot open specified file
// to log debug output", and after ": " why the file was refused when it was.
const char* trcOpenFailureText();
// Back to the standard output, closing a trace file the library opened (for tests).
void trcResetForTest();
// Around fork(): the forking thread holds the trace lock across it, and the child's starts free.
void trcForkPrepare();
void trcForkParent();
void trcForkChild();
