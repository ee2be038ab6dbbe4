// SPDX-License-Identifier: MIT
// Locating the product's files by name (DVR.INI, ERROR.DVR): the installation's registry entry
// when the process runs from a registered installation, else the DOVRANE directories, the current
// directory, the fixed directories and PATH. A readable file that another user could have put
// there (plUntrustedFile) is skipped and the search goes on, as if it were not readable.
#pragma once

#include <cstddef>

// 0 with the path in destination when found, nonzero when not. destinationSize is the size of the
// destination buffer; a joined path that would not fit is skipped.
int cfgLocate(const char* fileName, char* destination, size_t destinationSize);
int cfgSearchDirs(char* destination, size_t destinationSize, const char* directoryList, const char* fileName);
// Joins the null-ended list of pieces; false (destination empty) when the result would not fit.
bool cfgJoinPath(char* destination, size_t destinationSize, const char* const* pieces);
int cfgRegistryDir(const char* fileName, char* destination, size_t destinationSize);
int cfgActiveInstall(char* keyName, size_t keyNameSize);
int cfgInstallMutex();

// Why a readable file found by the search is skipped, or null when it is taken.
const char* cfgDistrust(const char* path);
// Told of each skipped file (its path and why), for the call trace; installed at process attach by
// the layer that traces. Null: nobody is told.
using CfgSkipNote = void (*)(const char* path, const char* why);
void cfgSetSkipNote(CfgSkipNote note);
