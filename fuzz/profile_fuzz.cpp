// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary files to the mail engine's profile loader, saves what it
// read and loads the saved file again, twice: the second load must give the
// first load's lasting entries (saving leaves out providers and transient
// sessions), each as the normaliser gives it when it meets the tag a second
// time, and the third load the second's.
//
// The comparison is made for tags of the shape that the tag writer and the
// tag reader agree on (see Clean); the tag functions disagree on others by
// their own rules: the normaliser lets an unquoted value hold quotes and
// full stops, which the reader and the writer take as the start of a quoted
// value and the end of the tag; it drops a last attribute without a value
// each time it meets one; and the saved layout puts blanks around every
// "=", which can make a tag near the reader's 1024 bytes too long for it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/object/avpstr.h"
#include "qlbase/session/mengine.h"
#include "qlbase/util/file.h"
#include "qlbase/util/strgml.h"
#include "scratch.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string g_dir;  // a scratch directory; removed at exit
int g_input = -1;   // its file in.pro, kept open to be rewritten for each input

void MakeDir() {
  std::string pattern = ScratchBase() + "/profile-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  g_dir = pattern;
  g_input = open((g_dir + "/in.pro").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_input < 0) std::abort();
  std::atexit([] { (void)FileDeleteDirectoryTree(g_dir.c_str()); });
}

// TRUE for a normalised tag of the shape the writer and the reader agree
// on: attributes one blank apart, each with a name; every attribute but the last may lack a
// value; no control character and no byte 0xFF (the reader's end of
// input); an unquoted value without quotes (the reader would open a quoted
// value there), full stops (the writer ends a value there) or "//" (the
// reader's comment); nothing after the final full stop.
bool Clean(const std::string& tag) {
  if (tag.size() > MENGINE_TAG_BUFFER / 2 || tag.empty() || tag.back() != '.') return false;
  for (char c : tag) {
    // Byte 0xFF ends the reader's input; line ends end values.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0xFF) return false;
  }
  const std::size_t end = tag.size() - 1;
  bool hasValue = true;
  std::size_t i = tag.find(' ');
  if (i == std::string::npos) return tag.find('.') == end;
  if (tag.find('.') < i) return false;
  while (i < end) {
    // Two blanks would be one blank of an unquoted value.
    if (tag[i] != ' ' || (i + 1 < end && tag[i + 1] == ' ')) return false;
    ++i;
    const std::size_t name = i;
    while (i < end && tag[i] != '=' && tag[i] != ' ') ++i;
    if (i == name) return false;  // "x =y": normalised again, it is "x=y"
    hasValue = i < end && tag[i] == '=';
    if (!hasValue) continue;
    ++i;
    if (i < end && (tag[i] == '\'' || tag[i] == '"')) {
      const char q = tag[i++];
      while (i < end && !(tag[i] == q && tag[i + 1] != q)) i += tag[i] == q ? 2 : 1;
      if (i >= end) return false;
      ++i;
      if (i < end && tag[i] != ' ') return false;
    } else {
      const std::size_t start = i;
      while (i < end && tag[i] != ' ') ++i;
      if (tag.find_first_of("'\".", start) < i || tag.find("//", start) < i) return false;
    }
  }
  return hasValue;
}

bool Lasting(const std::string& value) {
  if (strncasecmp(value.c_str(), ":PROVIDER", 9) == 0) return false;
  if (strncasecmp(value.c_str(), ":SESSION", 8) != 0) return true;
  ULONG length = 0;
  MemPtr<char> persistence(GmlStrParseValue("persistence", value.c_str(), &length, nullptr));
  return !persistence || strcasecmp(persistence.get(), "transient") != 0;
}

// The entries of the profile (only those a save keeps, when lastingOnly is
// set); with save the profile is saved beside itself. FALSE if it did not
// load.
bool Load(const std::string& path, bool lastingOnly, bool save, Entries* entries) {
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  if (engine->MailEngineLoadProfile(path.c_str()) != 0) return false;
  Entries& out = *entries;
  for (LISTITEM* item = engine->MailEngineQueryProfileList()->ListQueryFirstItem(); item != nullptr;
       item = item->ListItemQueryNext()) {
    auto* pair = static_cast<AVPSTR*>(item);
    const char* value = pair->AvpStrQueryValue();
    if (value == nullptr || (lastingOnly && !Lasting(value))) continue;
    out.emplace_back(pair->AvpQueryAttr(), value);
  }
  if (save && engine->MailEngineSaveProfile((path + ".saved").c_str()) != 0) std::abort();
  return true;
}

[[noreturn]] void Diverged(const char* step, const Entries& before, const Entries& after) {
  std::fprintf(stderr, "profile changed on its way through %s:\n", step);
  for (const auto& e : before)
    std::fprintf(stderr, "  < %s %s\n", e.first.c_str(), e.second.c_str());
  for (const auto& e : after)
    std::fprintf(stderr, "  > %s %s\n", e.first.c_str(), e.second.c_str());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    LogSetOutputDestination(0);
    MakeDir();
    return true;
  }();
  (void)ready;
  const std::string path = g_dir + "/in.pro";
  if (size == 0) return 0;
  if (ftruncate(g_input, 0) != 0 || pwrite(g_input, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  Entries first;
  if (!Load(path, true, true, &first)) return 0;
  // The saved file must load whatever the input; it is saved and loaded
  // once more only when the entries can be compared.
  bool clean = true;
  for (const auto& entry : first) clean = clean && Clean(entry.second);
  Entries second;
  if (!Load(path + ".saved", true, clean, &second)) std::abort();
  if (!clean) return 0;
  for (const auto& entry : second) {
    if (!Clean(entry.second)) return 0;
  }
  Entries third;
  if (!Load(path + ".saved.saved", false, false, &third)) std::abort();
  for (auto& [name, value] : first) {
    std::vector<char> buffer(value.begin(), value.end());
    buffer.resize(MENGINE_TAG_BUFFER, '\0');
    (void)GmlStrNormalize(buffer.data(), MENGINE_TAG_BUFFER);
    value = buffer.data();
  }
  if (second != third) Diverged("a second save", second, third);
  if (first != second) Diverged("a save", first, second);
  return 0;
}
