// QLBASE - base library of the Quillon mail system.
//
// Object streams for tests: objects written as typed records or pipe forms
// into bytes, typed records read back from bytes, and dumps captured as text.
#ifndef QLBASE_TESTS_TESTUTIL_OBJSTREAM_H_
#define QLBASE_TESTS_TESTUTIL_OBJSTREAM_H_

#include <initializer_list>
#include <string>
#include <vector>

#include "qlbase/object/qlany.h"
#include "qlbase/pipe/pipemem.h"

namespace testutil {

using Bytes = std::vector<unsigned char>;

// Each object as a typed record (type code, then pipe form in mode).
Bytes TypedRecords(std::initializer_list<QLANY*> objects, ULONG mode = 0);
// The object's pipe form alone.
Bytes PipeForm(QLANY* object, ULONG mode = 0);

// Reads typed records from a copy of the bytes.
class RecordReader {
 public:
  explicit RecordReader(Bytes bytes);
  struct Result {
    ObjPtr<QLANY> object;
    ObjReadStatus status = ObjReadStatus::kOk;
    ULONG rc = 0;
    USHORT type = 0;
  };
  Result Next();
  PIPEMEM* pipe() { return pipe_.get(); }
  // Bytes taken off the pipe so far.
  std::size_t Consumed() const;

 private:
  Bytes bytes_;
  ObjPtr<PIPEMEM> pipe_{ObjNew<PIPEMEM>()};
};

// The dump of the object at the level, as the dump sink received it.
std::string DumpOf(SOMObject* object, LONG level = 0);

// printf into a string, for expected lines that hold addresses.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Concatenation of byte vectors.
Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace testutil

#endif  // QLBASE_TESTS_TESTUTIL_OBJSTREAM_H_
