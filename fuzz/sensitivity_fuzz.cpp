// QLBASE - base library of the Quillon mail system.
//
// Feeds arbitrary tag texts to the note class's sensitivity tag reader. The
// list it builds must hold, in order, for each of the attributes "none",
// "personal", "private" and "confidential" that the tag reader finds, one
// item per comma-separated word of the attribute's value (blanks before a
// word dropped, a comma at the end giving nothing more), named by the word
// and valued with the attribute's sensitivity. Reading the tag again gives
// the same list; no tag gives no list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/core/mem.h"
#include "qlbase/notes/note.h"
#include "qlbase/object/avplist.h"
#include "qlbase/object/avpulong.h"
#include "qlbase/util/strgml.h"

namespace {

void Expect(bool ok) {
  if (!ok) __builtin_trap();
}

using Items = std::vector<std::pair<std::string, ULONG>>;

Items Model(const char* tag) {
  static const std::pair<const char*, ULONG> kWords[] = {
      {"none", NOTE_SENSITIVITY_NONE},
      {"personal", NOTE_SENSITIVITY_PERSONAL},
      {"private", NOTE_SENSITIVITY_PRIVATE},
      {"confidential", NOTE_SENSITIVITY_CONFIDENTIAL},
  };
  Items items;
  for (const auto& [attribute, sensitivity] : kWords) {
    ULONG length = 0;
    const MemPtr<char> value(GmlStrParseValue(attribute, tag, &length, nullptr));
    if (!value) continue;
    const std::string v = value.get();
    for (std::size_t start = 0; start < v.size();) {
      std::size_t end = v.find(',', start);
      if (end == std::string::npos) end = v.size();
      std::size_t word = start;
      while (word < end && v[word] == ' ') ++word;
      items.emplace_back(v.substr(word, end - word), sensitivity);
      start = end + 1;
    }
  }
  return items;
}

Items Listed(AVPLIST* list) {
  Items items;
  for (LISTITEM* i = list->ListQueryFirstItem(); i != nullptr; i = i->ListItemQueryNext()) {
    Expect(i->somIsA(AVPULONG::ClassObject()));
    auto* pair = static_cast<AVPULONG*>(i);
    items.emplace_back(pair->AvpQueryAttr(), pair->AvpUlongQueryValue());
  }
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (LogSetOutputDestination(0), true);
  (void)quiet;
  const std::string tag(reinterpret_cast<const char*>(data), size);
  M_NOTE* cls = NOTE::ClassObject();
  Expect(cls->NoteParseSensitivityTag(tag.c_str()) == 0);
  AVPLIST* list = cls->NoteQuerySensitivityList();
  Expect(list != nullptr);
  const Items first = Listed(list);
  Expect(first == Model(tag.c_str()));
  Expect(cls->NoteParseSensitivityTag(tag.c_str()) == 0);
  Expect(Listed(cls->NoteQuerySensitivityList()) == first);
  Expect(cls->NoteParseSensitivityTag(nullptr) == 0 && cls->NoteQuerySensitivityList() == nullptr);
  return 0;
}
