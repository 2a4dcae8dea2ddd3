// QLBASE - base library of the Quillon mail system.
//
// Notes for the store's tests: a process engine that reads every class a
// note carries, and notes as objects and as the bytes a folder file holds.
#ifndef QLBASE_TESTS_STORE_STORENOTES_H_
#define QLBASE_TESTS_STORE_STORENOTES_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/notes/qladdr.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "qlbase/store/exchange.h"

namespace storetest {

using Bytes = std::vector<unsigned char>;

// The process's server engine while it lives, with the base classes.
class Engine {
 public:
  Engine() : engine_(ObjNew<MENGINE>()) {
    (void)ExchangeSetDefaultClasses(engine_.get());
    pServerMailEngine = engine_.get();
  }
  ~Engine() { pServerMailEngine = nullptr; }

 private:
  ObjPtr<MENGINE> engine_;
};

// A note and its parts, the NOTE first.
struct Note {
  std::vector<ObjPtr<QLANY>> records;
  std::vector<QLANY*> Release() {
    std::vector<QLANY*> raw;
    for (auto& r : records) raw.push_back(r.release());
    records.clear();
    return raw;
  }
};

inline NPDATA* Part(ULONG size, int seed) {
  auto* part = ObjNew<NPDATA>();
  auto* body = static_cast<BYTE*>(MemAllocMem(__FILE__, __LINE__, size));
  for (ULONG k = 0; k < size; ++k) body[k] = static_cast<BYTE>(k * 31 + seed);
  (void)part->NpDataSetData(size, body);
  return part;
}

// Note i of writer c: a unique name, a subject, one part whose size and
// bytes vary.
inline Note MakeNote(int c, int i, ULONG size = 0) {
  Note n;
  auto* note = ObjNew<NOTE>();
  const std::string name = "note " + std::to_string(c) + "." + std::to_string(i);
  (void)note->ObjSetName(name.c_str());
  (void)note->NpHeaderSetString(6, ("subject " + std::to_string(i)).c_str());
  (void)note->NoteSetNoteFlags(NOTE_FLAG_NOTE);
  // Fixed date-times: a new note is made at the current time, and the
  // bytes of two makes must be the same.
  DATETIME when{12, 0, 0, 0, 1, 6, 2026, 0, 1, 0};
  (void)note->NoteSetDateTime(0x05, &when);
  n.records.emplace_back(note);
  n.records.emplace_back(Part(size != 0 ? size : 1 + static_cast<ULONG>((c * 131 + i * 7) % 700),
                              c + i));
  return n;
}

inline void AddAddress(NOTE* note, ULONG list, const char* name, const char* user,
                       const char* node) {
  QLADDR* a = QLADDR::ClassObject()->AddressCreate(nullptr, name, user, node);
  ASSERT_NE(nullptr, a);
  ASSERT_EQ(0u, note->NpHeaderListAppendItem(list, a));
}

// A note as mail carries it: From, To, Cc and Bcc lists, two date-times,
// two parts.
inline Note MailNote() {
  Note n;
  auto* note = ObjNew<NOTE>();
  (void)note->ObjSetName("mail 1");
  (void)note->NpHeaderSetString(6, "Minutes of the meeting");
  (void)note->NoteSetNoteFlags(NOTE_FLAG_NOTE);
  AddAddress(note, 1, "Ann Sender", "ann", "example.org");
  AddAddress(note, 2, "Bob", "bob", "example.org");
  AddAddress(note, 2, "Carl", "carl", "example.net");
  AddAddress(note, 3, "Dora", "dora", "example.com");
  AddAddress(note, 4, "Eve Hidden", "eve", "example.com");
  DATETIME sent{9, 30, 15, 0, 24, 12, 2026, -60, 4, 0};
  DATETIME received{10, 1, 2, 50, 24, 12, 2026, 300, 4, 0};
  (void)note->NoteSetDateTime(0x01, &sent);
  (void)note->NoteSetDateTime(0x04, &received);
  n.records.emplace_back(note);
  NPDATA* text = Part(40, 1);
  (void)text->NpHeaderSetString(1, "plain");
  NPDATA* image = Part(300, 2);
  (void)image->NpHeaderSetString(0, "image");
  (void)image->NpHeaderSetString(1, "png");
  (void)image->NpHeaderSetString(4, "base64");
  n.records.emplace_back(text);
  n.records.emplace_back(image);
  return n;
}

// The typed records of the objects, as a pipe carries them.
inline Bytes Records(const std::vector<QLANY*>& objects) {
  ObjPtr<PIPEMEM> pipe(ObjNew<PIPEMEM>());
  for (QLANY* obj : objects) EXPECT_EQ(0u, ExchangeWriteRecord(pipe.get(), obj));
  void* block = nullptr;
  ULONG size = 0;
  (void)pipe->PipeMemGetWriteBuffer(&block, &size);
  Bytes bytes(static_cast<unsigned char*>(block), static_cast<unsigned char*>(block) + size);
  MemFreeMem(__FILE__, __LINE__, block);
  return bytes;
}

inline Bytes Records(const Note& note) {
  std::vector<QLANY*> raw;
  for (const auto& r : note.records) raw.push_back(r.get());
  return Records(raw);
}

inline void Append(Bytes* to, const Bytes& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

}  // namespace storetest

#endif  // QLBASE_TESTS_STORE_STORENOTES_H_
