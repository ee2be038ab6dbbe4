// Locating the product's files by name (DVR.INI, ERROR.DVR): the installation's registry entry
// when the process runs from a registered installation, else the DOVRANE directories, the current
// directory, the fixed directories and PATH.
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
