// SPDX-License-Identifier: MIT
// A named pipe held by the test (see rawpipe.h).
#include "rawpipe.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

intptr_t rawPipeHold(const std::string& name) {
  std::string path = "\\\\.\\pipe\\" + name;
  // The first-instance flag makes this call fail when the name already has an instance.
  HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  // A failed create gives -1, not null, so it is turned into the 0 that rawPipeRelease ignores.
  return pipe == INVALID_HANDLE_VALUE ? 0 : reinterpret_cast<intptr_t>(pipe);
}

void rawPipeRelease(intptr_t pipe) {
  if (pipe != 0) CloseHandle(reinterpret_cast<HANDLE>(pipe));
}
