#include "host/server/actions.h"

#include "host/server/http_text.h"

namespace host {

size_t ActionLabel(std::string_view path) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (IEquals(path, kActions[i])) return i;
  }
  return kActions.size();
}

}  // namespace host
