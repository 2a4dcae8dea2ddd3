// QLBASE - base library of the Quillon mail system.
//
// The bundled sample stream, read in-process: every record writes back to
// the very bytes it was read from, as a checker of streams expects; and the
// README draws one of its records as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "qlbase/nick/nickdb.h"
#include "qlbase/notes/note.h"
#include "qlbase/notes/npdata.h"
#include "qlbase/object/startup.h"
#include "qlbase/pipe/pipemem.h"
#include "qlbase/session/mengine.h"
#include "testutil/objstream.h"
#include "testutil/testutil.h"

namespace {

TEST(Sample, EveryRecordRoundTripsAndTheNoteBringsItsParts) {
  std::ifstream in(QLSAMPLE_PATH, std::ios::binary);
  const testutil::Bytes bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  // Texts come back in this process's code page: compare in the one the
  // stream was written in, which precedes each text (here the note's name).
  const std::string name = "Sample note";
  const auto at_name = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_TRUE(at_name - bytes.begin() >= 4);
  struct Restore {
    ULONG cp = ulCp;
    ~Restore() {
      ulCp = cp;
      pServerMailEngine = nullptr;
    }
  } restore;
  ulCp = static_cast<ULONG>(at_name[-4]) << 24 | static_cast<ULONG>(at_name[-3]) << 16 |
         static_cast<ULONG>(at_name[-2]) << 8 | at_name[-1];
  ObjPtr<MENGINE> engine(ObjNew<MENGINE>());
  (void)engine->MailEngineSetObjClass(OBJTYPE_NOTE, NOTE::ClassObject());
  (void)engine->MailEngineSetObjClass(OBJTYPE_NPDATA, NPDATA::ClassObject());
  (void)engine->MailEngineSetObjClass(OBJTYPE_NICKDB, NICKDB::ClassObject());
  pServerMailEngine = engine.get();
  testutil::RecordReader reader(bytes);
  std::vector<USHORT> types;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto r = reader.Next();
    ASSERT_EQ(ObjReadStatus::kOk, r.status) << "offset " << at;
    const std::size_t end = reader.Consumed();
    const testutil::Bytes record(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(end));
    EXPECT_EQ(testutil::ToHex(record), testutil::ToHex(testutil::TypedRecords({r.object.get()})))
        << "offset " << at;
    types.push_back(r.type);
    at = end;
  }
  // The note is followed by its two parts; the nickname database comes last.
  const std::vector<USHORT> note = {OBJTYPE_NOTE, OBJTYPE_NPDATA, OBJTYPE_NPDATA};
  EXPECT_NE(types.end(), std::search(types.begin(), types.end(), note.begin(), note.end()));
  EXPECT_EQ(OBJTYPE_NICKDB, types.back());
}

// The record the README draws byte by byte is the sample's, byte for byte:
// each drawn line starts at the offset it names, and its bytes are the
// stream's (the code page is the build's own, whatever the README shows).
TEST(Sample, TheRecordTheReadmeDrawsIsTheSamples) {
  std::ifstream in(QLSAMPLE_PATH, std::ios::binary);
  const testutil::Bytes bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  const std::string readme = testutil::ReadFileText(README_PATH);
  const std::size_t table = readme.find("\noffset  bytes ");
  ASSERT_NE(std::string::npos, table);
  std::istringstream lines(readme.substr(table + 1, readme.find("```", table) - table - 1));
  std::string line;
  std::getline(lines, line);  // the heading
  std::size_t next = 0;
  int drawn = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::size_t offset = 0;
    ASSERT_TRUE(words >> offset) << line;
    if (drawn > 0) {
      EXPECT_EQ(next, offset) << line;
    }
    next = offset;
    std::string word;
    const bool codePage = line.find("code page") != std::string::npos;
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    while (words >> word && word.size() == 2 && hex(word[0]) && hex(word[1])) {
      ASSERT_LT(next, bytes.size());
      if (!codePage) {
        EXPECT_EQ(std::stoul(word, nullptr, 16), bytes[next]) << "offset " << next << ": " << line;
      }
      ++next;
      ++drawn;
    }
  }
  EXPECT_EQ(42, drawn) << "the whole record, from its type code";
}

}  // namespace
