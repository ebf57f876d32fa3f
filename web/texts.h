// The fixed texts of the extension: settings path, section and key names,
// batch file extensions.
#pragma once

#include <string_view>

namespace vok {

inline constexpr std::string_view kSettingsPath = "C:\\VOK\\VOK.Net\\Config\\VOK.Config";
inline constexpr std::string_view kMobileSectionPrefix = "VOK.Mobile";
inline constexpr std::string_view kFrameworkSection = "VOK.FrameWork";
inline constexpr std::string_view kKeyPathXml = "PathXML";
inline constexpr std::string_view kKeyPathManuais = "PathManuais";
inline constexpr std::string_view kKeyPathImagens = "PathImagens";
inline constexpr std::string_view kKeyDbSuporte = "DBSuporte";
inline constexpr std::string_view kDefaultStore = "VELDOR";
inline constexpr std::string_view kPendingExt = ".dwl";
inline constexpr std::string_view kConfirmedExt = ".xml";

}  // namespace vok
