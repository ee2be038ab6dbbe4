// SPDX-License-Identifier: MIT
// POSIX stand-in for the read-only registry: the keys of HKEY_LOCAL_MACHINE come from a .reg file
// (the format regedit exports) named by VADEVEV_REGISTRY. No variable or no file: no keys.
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Brevant\Dovrane\1]
//   "Active"=dword:00000001
//   "ConfigFilesDirectory"="C:\\cfg"
//
// The file is read when a key is opened, so the key sees the file as it is then.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_internal.h"

namespace {

// Parses the registry text into nested case-insensitive maps, from subkey path to value name to
// typed bytes. Opening a key parses the file and hands out a heap copy of that one key as the
// handle; queries read only this copy until closing frees it. The two test functions load the
// whole file, change the map and write everything back. Nothing is cached between calls. This
// prefix is stripped from key names on reading and put back on writing.
constexpr const char* kHive = "HKEY_LOCAL_MACHINE\\";

struct Value {
  uint32_t type;
  std::vector<unsigned char> data;
};

// Names that differ only in case are one map entry, which keeps the spelling inserted first.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

using Key = std::map<std::string, Value, NoCase>;
using Hive = std::map<std::string, Key, NoCase>;

// Keys as stored in the file; the open key is a copy of one of them.
struct OpenKey {
  Key values;
};

std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A quoted string with \\ and \" escapes starting at text[*at] == '"'; false when malformed.
bool unquote(const std::string& text, size_t* at, std::string* out) {
  if (*at >= text.size() || text[*at] != '"') return false;
  out->clear();
  for (size_t i = *at + 1; i < text.size(); ++i) {
    char c = text[i];
    // The character after a backslash is taken literally, whatever it is, so \n yields a plain n.
    if (c == '\\' && i + 1 < text.size()) {
      out->push_back(text[++i]);
    } else if (c == '"') {
      *at = i + 1;
      // *at now stands just past the closing quote: for "Active"=dword:00000001 it is 8, the index
      // of the equals sign.
      return true;
    } else {
      out->push_back(c);
    }
  }
  return false;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

Hive readHive(const char* path) {
  Hive hive;
  std::ifstream in(path);
  std::string line;
  // Points into hive; it stays valid while keys are added because std::map never moves its
  // elements.
  Key* current = nullptr;
  while (std::getline(in, line)) {
    // Also removes the carriage return that getline leaves on files with Windows line ends.
    line = trimmed(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = line.substr(1, line.size() - 2);
      // Cleared first, so values below a section of another hive are skipped instead of landing in
      // the previous key.
      current = nullptr;
      if (name.size() > std::strlen(kHive) && strncasecmp(name.c_str(), kHive, std::strlen(kHive)) == 0)
        current = &hive[name.substr(std::strlen(kHive))];
      continue;
    }
    if (current == nullptr) continue;
    size_t at = 0;
    std::string name;
    // @ marks the default value, stored under the empty name, where a query with a null name finds
    // it.
    if (line[0] == '@') {
      at = 1;
    } else if (!unquote(line, &at, &name)) {
      continue;
    }
    if (at >= line.size() || line[at] != '=') continue;
    std::string rest = line.substr(at + 1);
    Value value;
    if (rest.size() >= 6 && strncasecmp(rest.c_str(), "dword:", 6) == 0) {
      char* end = nullptr;
      unsigned long number = std::strtoul(rest.c_str() + 6, &end, 16);
      if (end == rest.c_str() + 6) continue;
      value.type = PL_REG_DWORD;
      uint32_t n = static_cast<uint32_t>(number);
      // The number is kept in the machine's own byte order, as a caller reading it into a uint32_t
      // expects.
      value.data.assign(reinterpret_cast<unsigned char*>(&n), reinterpret_cast<unsigned char*>(&n) + 4);
    } else {
      size_t q = 0;
      std::string text;
      // Values that are neither dword nor a quoted string are skipped.
      if (!unquote(rest, &q, &text)) continue;
      value.type = PL_REG_SZ;
      value.data.assign(text.begin(), text.end());
      // The terminating zero counts in the size: C:\cfg takes 7 bytes.
      value.data.push_back(0);
    }
    (*current)[name] = value;
  }
  return hive;
}

bool writeHive(const char* path, const Hive& hive) {
  // Opening empties the file, so the hive must have been read before this call.
  std::ofstream out(path, std::ios::trunc);
  if (!out) return false;
  out << "REGEDIT4\n";
  for (const auto& [keyName, values] : hive) {
    out << "\n[" << kHive << keyName << "]\n";
    for (const auto& [name, value] : values) {
      out << quote(name) << "=";
      if (value.type == PL_REG_DWORD && value.data.size() == 4) {
        uint32_t n;
        std::memcpy(&n, value.data.data(), 4);
        char hex[16];
        std::snprintf(hex, sizeof hex, "dword:%08x", n);
        out << hex << "\n";
      } else {
        std::string text(value.data.begin(), value.data.end());
        // The stored terminator is not written; readHive adds it again.
        if (!text.empty() && text.back() == '\0') text.pop_back();
        out << quote(text) << "\n";
      }
    }
  }
  return static_cast<bool>(out);
}

}  // namespace

PlHandle plRegOpenKey(const char* subkey) {
  const char* path = plGetEnv("VADEVEV_REGISTRY");
  if (path == nullptr || subkey == nullptr) {
    plSetLastError(PL_ERROR_FILE_NOT_FOUND);
    return 0;
  }
  Hive hive = readHive(path);
  auto found = hive.find(subkey);
  if (found == hive.end()) {
    plSetLastError(PL_ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // A copy, since hive ends with this call; plRegCloseKey must free it.
  auto* key = new OpenKey{found->second};
  return reinterpret_cast<PlHandle>(key);
}

// Errors come back as the return value; the last error is not set here.
uint32_t plRegQueryValue(PlHandle handle, const char* name, uint32_t* type, void* data, uint32_t* size) {
  auto* key = reinterpret_cast<OpenKey*>(handle);
  if (key == nullptr) return PL_ERROR_INVALID_HANDLE;
  auto found = key->values.find(name != nullptr ? name : "");
  if (found == key->values.end()) return PL_ERROR_FILE_NOT_FOUND;
  const Value& value = found->second;
  if (type != nullptr) *type = value.type;
  uint32_t needed = static_cast<uint32_t>(value.data.size());
  // Without a size only existence and type can be asked for; a buffer of unknown capacity is
  // refused.
  if (size == nullptr) return data == nullptr ? 0u : static_cast<uint32_t>(PL_ERROR_INVALID_PARAMETER);
  if (data == nullptr) {
    *size = needed;
    return 0;
  }
  // On entry *size is the buffer's capacity. With 4 given and 7 needed, it becomes 7 and data
  // stays untouched.
  if (*size < needed) {
    *size = needed;
    return PL_ERROR_MORE_DATA;
  }
  std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return 0;
}

void plRegCloseKey(PlHandle handle) { delete reinterpret_cast<OpenKey*>(handle); }

bool plRegTestWrite(const char* subkey, const char* name, uint32_t type, const void* data, uint32_t size) {
  const char* path = plGetEnv("VADEVEV_REGISTRY");
  if (path == nullptr) return false;
  // A file that does not exist yet reads as an empty hive, so the first write creates it.
  Hive hive = readHive(path);
  Value value{type, {}};
  const auto* bytes = static_cast<const unsigned char*>(data);
  value.data.assign(bytes, bytes + size);
  if (type == PL_REG_SZ && (value.data.empty() || value.data.back() != 0)) value.data.push_back(0);
  hive[subkey][name] = value;
  return writeHive(path, hive);
}

bool plRegTestDeleteTree(const char* subkey) {
  const char* path = plGetEnv("VADEVEV_REGISTRY");
  if (path == nullptr) return false;
  Hive hive = readHive(path);
  // The trailing backslash keeps a sibling out: deleting Dovrane\1 must not take Dovrane\10.
  std::string prefix = std::string(subkey) + "\\";
  for (auto it = hive.begin(); it != hive.end();) {
    bool inside = strcasecmp(it->first.c_str(), subkey) == 0 ||
                  (it->first.size() > prefix.size() &&
                   strncasecmp(it->first.c_str(), prefix.c_str(), prefix.size()) == 0);
    // erase returns the next element; the erased iterator must not be advanced.
    it = inside ? hive.erase(it) : std::next(it);
  }
  return writeHive(path, hive);
}
