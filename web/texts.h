// The fixed texts of the extension: section and key names (the platform's,
// which the host's check and status page share), the default store, batch
// file extensions.
#pragma once

#include <string_view>

#include "platform/settings_names.h"

namespace vok {

inline constexpr std::string_view kMobileSectionPrefix = platform::kStoreSectionName;
using platform::kFrameworkSection;
using platform::kKeyDbSuporte;
using platform::kKeyPathImagens;
using platform::kKeyPathManuais;
using platform::kKeyPathXml;
inline constexpr std::string_view kDefaultStore = "VELDOR";
inline constexpr std::string_view kPendingExt = ".dwl";
inline constexpr std::string_view kConfirmedExt = ".xml";

}  // namespace vok
