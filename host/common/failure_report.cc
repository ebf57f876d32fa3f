/*
 * Joins the parts of a failure text into one string; the form for error numbers fetches the
 * system's text and calls the other.
 */
#include "host/common/failure_report.h"

#include <cstring>

namespace host {

std::string CannotText(std::string_view action, std::string_view path, std::string_view reason) {
  std::string text = "cannot ";
  text.append(action).append(" ").append(path).append(": ").append(reason);
  return text;
}

std::string CannotText(std::string_view action, std::string_view path, int error) {
  return CannotText(action, path, std::strerror(error));
}

}  // namespace host
