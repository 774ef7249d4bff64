/*
 * Holds one sentinel per class of file error, created on first call and returned by reference for
 * the program's lifetime.
 */
#include "platform/files.h"

namespace kryvane::platform {

const Error& errNotExist() {
  static const Error e = Error::sentinel("file does not exist");
  return e;
}

const Error& errPermission() {
  static const Error e = Error::sentinel("permission denied");
  return e;
}

const Error& errNotRegular() {
  static const Error e = Error::sentinel("is not a regular file");
  return e;
}

}  // namespace kryvane::platform
