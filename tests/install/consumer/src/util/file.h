// A consumer's own header that shares its name with one of the library's:
// with only the installed include directory on the path it must win.
#ifndef CONSUMER_UTIL_FILE_H_
#define CONSUMER_UTIL_FILE_H_

inline int ConsumerOwnFileHeader() { return 42; }

#endif  // CONSUMER_UTIL_FILE_H_
