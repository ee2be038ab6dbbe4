// SPDX-License-Identifier: MIT
// tlsnet's settings (see settings.h): a small reader of its own for one section, since the
// transport builds against gcitransport.h alone.
#include "settings.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tlsnet.h"

namespace tlsnet {
namespace {

#ifdef _WIN32
constexpr char kListSeparator = ';';
constexpr char kPathSeparator = '\\';
#else
constexpr char kListSeparator = ':';
constexpr char kPathSeparator = '/';
#endif

// The casts to unsigned char matter because std::isspace is undefined for a negative char, which a
// byte above 0x7f can be. Text that is all blanks gives an empty string, since both loops stop
// where start meets end.
std::string trim(const std::string& text) {
  size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Tested by opening the file, so a file that exists but that this process may not read is passed
// over and the search goes on.
bool readable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// DVR.INI as the library looks for it: the DOVRANE directories, the current directory, the
// DOVRANE directory at the root and the root.
std::string findDvrIni() {
  std::string separator(1, kPathSeparator);
  if (const char* list = std::getenv("DOVRANE")) {
    std::string dirs = list;
    size_t start = 0;
    // Empty entries are skipped: "/a::/b/" tries /a/DVR.INI and then /b/DVR.INI. The last entry
    // has no separator after it, so end becomes the size and start = end + 1 ends the loop.
    while (start <= dirs.size()) {
      size_t end = dirs.find(kListSeparator, start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (!dir.empty()) {
        if (dir.back() != kPathSeparator && dir.back() != '/') dir += separator;
        if (readable(dir + "DVR.INI")) return dir + "DVR.INI";
      }
      start = end + 1;
    }
  }
  const std::string underRoot = separator + "DOVRANE" + separator + "DVR.INI";
  for (const std::string& path : {std::string("DVR.INI"), underRoot, separator + "DVR.INI"})
    if (readable(path)) return path;
  return "";
}

// Any value but 1 gives false, and any but 0 and 1 is also recorded as the problem. The false is
// then of no effect: startup makes no TLS context while a problem is set, so a mistyped
// REQUIRE_CLIENT_CERTIFICATE stops the transport and does not quietly drop the requirement.
bool flag(const std::string& key, const std::string& value, Settings* settings) {
  if (value == "1") return true;
  if (value != "0" && settings->problem.empty()) settings->problem = key + "=" + value + " (0 or 1)";
  return false;
}

// The key must come trimmed and in upper case. A later call for the same key replaces the earlier
// value, which is how the environment wins over the file; of several problems the first is kept.
void take(const std::string& key, const std::string& value, Settings* settings) {
  if (key == "CERTIFICATE") settings->certificate = value;
  else if (key == "KEY") settings->key = value;
  else if (key == "TRUST") settings->trust = value;
  else if (key == "TRACE") settings->trace = value;
  else if (key == "REQUIRE_CLIENT_CERTIFICATE") settings->requireClientCertificate = flag(key, value, settings);
  else if (key == "INSECURE_NO_VERIFICATION") settings->insecureNoVerification = flag(key, value, settings);
  else if (key == "MINIMUM_VERSION") {
    // Both values assign, so 1.2 from the environment undoes 1.3 from the file.
    if (value == "1.2" || value == "1.3") settings->tls13Only = value == "1.3";
    else if (settings->problem.empty()) settings->problem = key + "=" + value + " (1.2 or 1.3)";
  } else if (key == "HANDSHAKE_TIMEOUT") {
    char* end = nullptr;
    unsigned long ms = std::strtoul(value.c_str(), &end, 10);
    // The end pointer must have reached the end of the text: "2500" is taken, "10s" stops at the s
    // and is refused. "-1" and numbers too large for the type come back from strtoul as huge
    // values and fail the upper bound.
    if (!value.empty() && *end == '\0' && ms >= 1 && ms <= 600000) settings->handshakeTimeoutMs = static_cast<uint32_t>(ms);
    else if (settings->problem.empty()) settings->problem = key + "=" + value + " (1 to 600000)";
  }
  // Other keys are left alone: another version's, or a comment's.
}

// The keys that readSettingsFrom looks up in the environment, each with TLSNET_ before it. A key
// added to take must be added here too, or only the file can set it.
const char* const kKeys[] = {"CERTIFICATE", "KEY", "TRUST", "TRACE", "REQUIRE_CLIENT_CERTIFICATE",
                             "INSECURE_NO_VERIFICATION", "MINIMUM_VERSION", "HANDSHAKE_TIMEOUT"};

}  // namespace

bool readSection(const std::string& file, const char* section, Settings* settings) {
  std::FILE* in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) return false;
  std::string wanted = upper(section);
  bool inside = false;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
    // The trim also takes off the line end that fgets leaves, whether LF or CR LF.
    std::string line = trim(buffer);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // Blanks and case do not matter: "[ tlsnet ]" matches TLSNET. A header without its closing
      // bracket matches nothing, so the keys under it are ignored.
      inside = close != std::string::npos && upper(trim(line.substr(1, close - 1))) == wanted;
      continue;
    }
    // The first equals sign divides the line, so a value may contain others.
    size_t equals = line.find('=');
    if (!inside || equals == std::string::npos) continue;
    take(upper(trim(line.substr(0, equals))), trim(line.substr(equals + 1)), settings);
  }
  std::fclose(in);
  settings->source = file;
  return true;
}

Settings readSettings() {
  std::string file;
  // TLSNET_INI replaces the search altogether: if the file it names cannot be read, DVR.INI is not
  // tried.
  if (const char* named = std::getenv("TLSNET_INI")) file = named;
  else file = findDvrIni();
  return readSettingsFrom(file);
}

Settings readSettingsFrom(const std::string& file) {
  Settings settings;
  if (!file.empty() && !readSection(file, "TLSNET", &settings) && settings.problem.empty())
    settings.problem = "TLSNET_INI=" + file + " (cannot be read)";
  // Comes after the file so that each variable set overrides the file's value.
  for (const char* key : kKeys) {
    std::string variable = std::string("TLSNET_") + key;
    if (const char* value = std::getenv(variable.c_str())) take(key, trim(value), &settings);
  }
  return settings;
}

void traceLine(const Settings& settings, const std::string& line) {
  if (settings.trace.empty()) return;
  // One lock for the whole process keeps the lines of sessions on different threads apart. The
  // file is opened and closed for each line, so no handle stays open between lines; a file that
  // cannot be opened loses the line without an error.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::FILE* out = std::fopen(settings.trace.c_str(), "ab");
  if (out == nullptr) return;
  std::string text = "tlsnet: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

}  // namespace tlsnet
