// SPDX-License-Identifier: MIT
// The windowed-program test: reads the PE headers of an executable under its own error frame.
#include "runtime/windowed.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/context.h"

namespace {

constexpr int kWindowedFailure = 1;  // the code the test raises to its own frame

}  // namespace

int rtIsWindowedFile(const char* path) {
  // Declared outside both lambdas so the failure handler can see how far the test got: while it is
  // still PL_NO_FILE there is no handle to close.
  PlFile file = PL_NO_FILE;
  return errCatch(
      [&]() -> int {
        if (path == nullptr || *path == '\0') errRaise(kWindowedFailure);
        file = plFileOpen(path, PL_ACCESS_READ, PL_SHARE_READ, PL_OPEN_EXISTING);
        if (file == PL_NO_FILE) errRaise(kWindowedFailure);
        // A short read counts as a failure too, so a file that ends inside a header answers 0 and
        // no check below looks at a half-filled buffer.
        auto readExactly = [&](void* buffer, uint32_t count) {
          uint32_t done = 0;
          if (!plFileRead(file, buffer, count, &done) || done != count) errRaise(kWindowedFailure);
        };
        unsigned char dos[64];
        readExactly(dos, sizeof dos);
        if (dos[0] != 'M' || dos[1] != 'Z') errRaise(kWindowedFailure);
        uint32_t peOffset = dos[60] | dos[61] << 8 | dos[62] << 16 | static_cast<uint32_t>(dos[63]) << 24;
        // 0xFFFFFFFF can also be a genuine position, so the seek has failed only if the last error
        // is set as well. Clearing it first keeps an older error from being blamed on this seek.
        plSetLastError(0);
        if (plFileSeek(file, static_cast<int32_t>(peOffset), PL_SEEK_BEGIN) == 0xFFFFFFFFu &&
            plLastError() != 0)
          errRaise(kWindowedFailure);
        unsigned char signature[4];
        readExactly(signature, sizeof signature);
        if (std::memcmp(signature, "PE\0\0", 4) != 0) errRaise(kWindowedFailure);
        unsigned char header[20];
        readExactly(header, sizeof header);
        // Bytes 16 and 17 give the optional header's size. A 32-bit image has 224; a 64-bit one
        // has 240 and is answered 0.
        if ((header[16] | header[17] << 8) != 224) errRaise(kWindowedFailure);
        unsigned char optional[224];
        readExactly(optional, sizeof optional);
        plFileClose(file);
        return (optional[68] | optional[69] << 8) == 2 ? 1 : 0;
      },
      [&](int) {
        if (file != PL_NO_FILE) plFileClose(file);
        return 0;
      });
}

int rtIsWindowedProgram() {
  char path[200];
  if (plExecutablePath(path, sizeof path) == 0) return 0;
  return rtIsWindowedFile(path);
}
