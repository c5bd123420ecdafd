#include "base/result.h"

namespace base {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::unreachable:
      return "unreachable";
    case ErrorKind::rights:
      return "rights";
    case ErrorKind::rules:
      return "rules";
    case ErrorKind::bad_value:
      return "bad_value";
    case ErrorKind::resources:
      return "resources";
    case ErrorKind::io:
      break;
  }
  return "io";
}

}  // namespace base
