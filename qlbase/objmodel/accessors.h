// QLBASE - base library of the Quillon mail system.
//
// The raw attribute accessors of the library's classes, _get_ and _set_
// followed by the field's name. They read and overwrite a field with no
// copying, freeing or checking; the classes' Set methods are the ones that
// copy and free.
#ifndef QLBASE_OBJMODEL_ACCESSORS_H_
#define QLBASE_OBJMODEL_ACCESSORS_H_

// A plain field.
// (A leading underscore plus a lower-case letter is reserved only at global
// scope, so these member names are ours to use.)
#define QL_ACCESSORS(Type, field)                      \
  Type _get_##field() const noexcept { return field; } \
  void _set_##field(Type v) noexcept { field = v; }

// An owned text (MemPtr<char>): the reader returns the text itself, the
// writer adopts the new pointer and lets go of the old one without freeing
// it, which stays the caller's business.
#define QL_TEXT_ACCESSORS(field)                              \
  char* _get_##field() const noexcept { return field.get(); } \
  void _set_##field(char* v) noexcept {                       \
    (void)field.release();                                    \
    field.reset(v);                                           \
  }

#endif  // QLBASE_OBJMODEL_ACCESSORS_H_
