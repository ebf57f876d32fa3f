#include "web/settings.h"

#include "platform/paths.h"
#include "platform/profile.h"

namespace vok {

std::string TSettings::ReadString(std::string_view section, std::string_view key) const {
  return platform::ReadProfileString(*host_path_, section, key);
}

TSettings OpenSettings() { return TSettings(platform::SharedSettingsHostPath()); }

}  // namespace vok
