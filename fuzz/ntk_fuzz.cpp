// QLBASE - base library of the Quillon mail system.
//
// Drives the nickname store from arbitrary bytes: each input is a program
// of store calls (create, destroy and change nicknames and tags, searches,
// user values, stale and made-up handles) with records cut from the input,
// so names and values come too long, unterminated, with "." and line feeds.
// A plain model of the store runs beside it and predicts every result code
// and search answer; after each call the store must pass its own check and
// hold exactly what the model holds. Any disagreement traps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qlbase/core/log.h"
#include "qlbase/nick/ntk.h"

namespace {

[[noreturn]] void Disagree() { __builtin_trap(); }
void Expect(bool ok) {
  if (!ok) Disagree();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  std::string Bytes(size_t len) {
    if (len > n_) len = n_;
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// A record as the caller's bytes fill it: the field takes what fits and is
// zero-padded, so a text of the field's size or more is unterminated.
struct Raw {
  std::string name;
  std::string value;
};

NTKTAG Record(const Raw& raw) {
  NTKTAG t;
  std::memset(&t, 0, sizeof t);
  std::memcpy(t.szName, raw.name.data(), std::min(raw.name.size(), sizeof t.szName));
  std::memcpy(t.szValue, raw.value.data(), std::min(raw.value.size(), sizeof t.szValue));
  return t;
}

// The text the store sees in a field: up to the first zero byte; a text
// filling the field has none and is too long.
std::string_view FieldView(const std::string& bytes, size_t size) {
  const std::string_view in = std::string_view(bytes).substr(0, size);
  return in.substr(0, in.find('\0'));
}
std::string Field(const std::string& bytes, size_t size) {
  return std::string(FieldView(bytes, size));
}

bool Valid(const Raw& raw) {
  const std::string_view name = FieldView(raw.name, NTK_NAME_MAX + 1);
  const std::string_view value = FieldView(raw.value, NTK_VALUE_MAX + 1);
  return name.size() <= NTK_NAME_MAX && value.size() <= NTK_VALUE_MAX &&
         name.find('.') == std::string::npos && value.find('\n') == std::string::npos;
}

const char* const kNames[] = {"NICK", "NAME", "USERID", "NODE", "LIST", "X-LIST", "TYPE", ""};

// Mostly texts from a small set, so that nicknames collide and searches
// hit; sometimes raw bytes of any length.
Raw MakeRaw(Input& in) {
  const uint8_t how = in.Byte();
  Raw raw;
  if ((how & 0x80) != 0) {
    raw.name = in.Bytes(in.Byte() % 40);
    raw.value = in.Bytes(in.Byte() + (how & 0x40 ? 8 : 0));
  } else {
    raw.name = kNames[how % 8];
    raw.value = "v" + std::to_string((how >> 3) % 6);
  }
  return raw;
}

std::vector<Raw> MakeRaws(Input& in, ULONG count) {
  std::vector<Raw> raws;
  raws.reserve(count);
  for (ULONG i = 0; i < count; ++i) raws.push_back(MakeRaw(in));
  return raws;
}

std::vector<NTKTAG> Records(const std::vector<Raw>& raws) {
  std::vector<NTKTAG> records;
  records.reserve(raws.size());
  for (const Raw& r : raws) records.push_back(Record(r));
  return records;
}

// The code for a set of records of which at most max fit, before any
// handle or name is looked at.
ULONG Expected(const std::vector<Raw>& raws, ULONG max) {
  if (raws.size() > max) return NTK_TOO_MANY_TAGS;
  for (const Raw& r : raws) {
    if (!Valid(r)) return NTK_INVALID_RECORD;
  }
  return 0;
}

struct ModelTag {
  HTAG h;
  std::string name, value;
};
struct ModelNick {
  HNICK h;
  ULONG user;
  std::vector<ModelTag> tags;
};

class Model {
 public:
  std::vector<ModelNick> nicks;  // store order
  std::vector<ULONG> dead;       // handles of destroyed nicknames and tags

  ModelNick* ByText(const std::string& text) {
    for (auto& n : nicks) {
      if (n.tags[0].value == text) return &n;
    }
    return nullptr;
  }
  // Learns the tag handles of a nickname by walking it.
  static void Learn(ModelNick& n) {
    HTAG t = NtkGetFirstTag(n.h);
    for (auto& tag : n.tags) {
      Expect(t != 0);
      tag.h = t;
      t = NtkGetNextTag(t);
    }
    Expect(t == 0);
  }
  void Bury(const ModelNick& n) {
    dead.push_back(n.h);
    for (const auto& t : n.tags) dead.push_back(t.h);
  }
};

std::string Text(const Raw& raw, bool value) {
  return value ? Field(raw.value, NTK_VALUE_MAX + 1) : Field(raw.name, NTK_NAME_MAX + 1);
}

bool KeyMatches(const NTKSEARCHKEY& key, const ModelTag& tag) {
  const std::string_view name(key.tag.szName, strnlen(key.tag.szName, sizeof key.tag.szName));
  const std::string_view value(key.tag.szValue, strnlen(key.tag.szValue, sizeof key.tag.szValue));
  if (key.usMode == NTK_MATCH_NAME) return tag.name == name;
  if (key.usMode == NTK_MATCH_VALUE) return tag.name == name && tag.value == value;
  return false;
}

NTKSEARCHKEY MakeKey(Input& in) {
  NTKSEARCHKEY key;
  std::memset(&key, 0, sizeof key);
  const uint8_t mode = in.Byte();
  key.usMode = (mode & 3) == 0 ? static_cast<USHORT>(mode) : ((mode & 1) ? 3 : 1);
  key.tag = Record(MakeRaw(in));
  return key;
}

// The store holds exactly what the model holds.
void Compare(HNF hnf, const Model& model) {
  Expect(NtkCheckNames(hnf) == 0);
  std::vector<NTKNICKCOPY> copy;
  Expect(NtkCopyNames(hnf, &copy) == 0);
  Expect(copy.size() == model.nicks.size());
  for (size_t i = 0; i < copy.size(); ++i) {
    const ModelNick& m = model.nicks[i];
    Expect(copy[i].hNick == m.h && copy[i].ulUser == m.user);
    Expect(copy[i].tags.size() == m.tags.size());
    for (size_t k = 0; k < m.tags.size(); ++k) {
      Expect(copy[i].tags[k].strName == m.tags[k].name);
      Expect(copy[i].tags[k].strValue == m.tags[k].value);
    }
    Expect(NtkSearchNick(hnf, m.tags[0].value.c_str()) == m.h);
  }
  NTKNAMESINFO info;
  Expect(NtkQueryNamesInfo(hnf, &info) == 0 && info.ulNickCount == model.nicks.size());
}

void Step(HNF hnf, Model& model, Input& in) {
  const uint8_t op = in.Byte();
  const uint8_t pick = in.Byte();
  ModelNick* target = model.nicks.empty() ? nullptr : &model.nicks[pick % model.nicks.size()];
  switch (op % 11) {
    case 0: {  // create a nickname
      const ULONG count = in.Byte() % 36;
      const std::vector<Raw> raws = MakeRaws(in, count);
      const std::vector<NTKTAG> records = Records(raws);
      ULONG want = count == 0 ? NTK_INVALID_PARAMETER : Expected(raws, NTK_TAGS_MAX);
      if (want == 0 && model.ByText(Text(raws[0], true)) != nullptr) want = NTK_DUPLICATE_NICK;
      HNICK nick = 1;
      Expect(NtkCreateNick(hnf, records.data(), count, &nick) == want);
      Expect((want == 0) == (nick != 0));
      if (want == 0) {
        ModelNick n{nick, 0, {}};
        n.tags.reserve(raws.size());
        for (const Raw& r : raws) n.tags.push_back({0, Text(r, false), Text(r, true)});
        Model::Learn(n);
        model.nicks.push_back(n);
      }
      break;
    }
    case 1:  // destroy a nickname
      if (target != nullptr) {
        Expect(NtkDestroyNick(target->h) == 0);
        model.Bury(*target);
        model.nicks.erase(model.nicks.begin() + (target - model.nicks.data()));
      }
      break;
    case 2: {  // add a tag
      if (target == nullptr) break;
      const Raw raw = MakeRaw(in);
      const NTKTAG record = Record(raw);
      const ULONG want = !Valid(raw)                           ? NTK_INVALID_RECORD
                         : target->tags.size() >= NTK_TAGS_MAX ? NTK_TOO_MANY_TAGS
                                                               : 0;
      HTAG tag = 0;
      Expect(NtkCreateTag(target->h, &tag, &record) == want);
      if (want == 0) target->tags.push_back({tag, Text(raw, false), Text(raw, true)});
      break;
    }
    case 3: {  // destroy a tag
      if (target == nullptr) break;
      const size_t k = in.Byte() % target->tags.size();
      const ULONG rc = NtkDestroyTag(target->tags[k].h);
      Expect(rc == (k == 0 ? NTK_FIRST_TAG : 0));
      if (k != 0) {
        model.dead.push_back(target->tags[k].h);
        target->tags.erase(target->tags.begin() + static_cast<std::ptrdiff_t>(k));
      }
      break;
    }
    case 4: {  // change a tag
      if (target == nullptr) break;
      const size_t k = in.Byte() % target->tags.size();
      const Raw raw = MakeRaw(in);
      const NTKTAG record = Record(raw);
      ULONG want = Valid(raw) ? 0 : NTK_INVALID_RECORD;
      const std::string value = Text(raw, true);
      if (want == 0 && k == 0 && value != target->tags[0].value && model.ByText(value) != nullptr) {
        want = NTK_DUPLICATE_NICK;
      }
      HTAG tag = target->tags[k].h;
      Expect(NtkChangeTag(&tag, &record) == want && tag == target->tags[k].h);
      if (want == 0) target->tags[k] = {tag, Text(raw, false), value};
      break;
    }
    case 5: {  // replace all tags but the first
      if (target == nullptr) break;
      const ULONG count = in.Byte() % 35;
      const std::vector<Raw> raws = MakeRaws(in, count);
      const std::vector<NTKTAG> records = Records(raws);
      const ULONG want = Expected(raws, NTK_TAGS_MAX - 1);
      Expect(NtkReplaceTags(target->h, records.data(), count) == want);
      if (want == 0) {
        for (size_t i = 1; i < target->tags.size(); ++i) model.dead.push_back(target->tags[i].h);
        target->tags.resize(1);
        for (const Raw& r : raws) target->tags.push_back({0, Text(r, false), Text(r, true)});
        Model::Learn(*target);
      }
      break;
    }
    case 6: {  // search tags of a nickname, continuing after each hit
      if (target == nullptr) break;
      const NTKSEARCHKEY key = MakeKey(in);
      HTAG after = 0;
      for (const ModelTag& t : target->tags) {
        if (!KeyMatches(key, t)) continue;
        const HTAG hit = NtkSearchTag(target->h, after, &key);
        Expect(hit == t.h);
        after = hit;
      }
      Expect(NtkSearchTag(target->h, after, &key) == 0);
      break;
    }
    case 7: {  // search nicknames by keys, from the start or after one
      NTKSEARCHKEY keys[3];
      const ULONG count = in.Byte() % 4;
      for (ULONG i = 0; i < count; ++i) keys[i] = MakeKey(in);
      size_t from = target != nullptr && (op & 0x80) ? (target - model.nicks.data()) + 1 : 0;
      HNICK want = 0;
      for (size_t i = from; i < model.nicks.size() && want == 0; ++i) {
        ULONG k = 0;
        for (; k < count; ++k) {
          bool any = false;
          for (const ModelTag& t : model.nicks[i].tags) any = any || KeyMatches(keys[k], t);
          if (!any) break;
        }
        if (k == count) want = model.nicks[i].h;
      }
      Expect(NtkSearchNickWithTags(hnf, from == 0 ? 0 : target->h, keys, count) == want);
      break;
    }
    case 8: {  // search a nickname by a text that may or may not be one
      const std::string text = Field(MakeRaw(in).value, NTK_VALUE_MAX + 1);
      const ModelNick* n = model.ByText(text);
      Expect(NtkSearchNick(hnf, text.c_str()) == (n != nullptr ? n->h : 0));
      break;
    }
    case 9:  // user value
      if (target != nullptr) {
        const ULONG value = in.Byte() * 0x01010101U;
        Expect(NtkSetNickUserLong(target->h, value) == 0);
        target->user = value;
      }
      break;
    default: {  // stale and made-up handles in every kind of call
      ULONG h = 0;
      if (!model.dead.empty() && (op & 0x80)) {
        h = model.dead[in.Byte() % model.dead.size()];
      } else {
        h = (static_cast<ULONG>(in.Byte()) << 24) | (in.Byte() << 16) | (in.Byte() << 8) |
            in.Byte();
        for (const auto& n : model.nicks) {
          if (n.h == h) return;  // a live nickname or tag is no stale handle
          for (const auto& t : n.tags) {
            if (t.h == h) return;
          }
        }
      }
      NTKTAG record;
      USHORT count = 0;
      Expect(NtkDestroyNick(h) == NTK_INVALID_HANDLE);
      Expect(NtkDestroyTag(h) == NTK_INVALID_HANDLE);
      Expect(NtkQueryTagInfo(h, &record) == NTK_INVALID_HANDLE);
      Expect(NtkQueryNickInfo(h, nullptr, &count) == NTK_INVALID_HANDLE);
      Expect(NtkGetNextNick(h) == 0 && NtkGetNickFromTag(h) == 0 && !NtkIsNickValid(hnf, h));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    LogSetOutputDestination(0);
    return true;
  }();
  (void)quiet;
  HNF hnf = 0;
  if (NtkCreateNames(&hnf, 1) != 0) Disagree();
  Model model;
  Input in(data, size);
  // Every call's result is checked as it is made; the whole store, whose
  // comparison costs as much as all the calls of a program together when
  // made after each, every few calls and at the end.
  for (int steps = 0; !in.empty() && steps < 2000; ++steps) {
    Step(hnf, model, in);
    if (steps % 16 == 15) Compare(hnf, model);
  }
  Compare(hnf, model);
  Expect(NtkDestroyNames(hnf) == 0);
  for (const auto& n : model.nicks) Expect(!NtkIsNickValid(hnf, n.h));
  return 0;
}
