// The fixed names of the settings, spelled here alone: the settings file's
// Windows path, the section of each store and of the framework, and their
// keys. The extension, `vok-httpd check` and the status page's scan read the
// settings by these. Constants, any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The settings file, when no other is configured.
inline constexpr std::string_view kSettingsWinPath = "C:\\VOK\\VOK.Net\\Config\\VOK.Config";

// A store's section is the prefix and the store code: "VOK.Mobile.VELDOR".
inline constexpr std::string_view kStoreSectionPrefix = "VOK.Mobile.";
// The prefix without its dot.
inline constexpr std::string_view kStoreSectionName = kStoreSectionPrefix.substr(0, kStoreSectionPrefix.size() - 1);
// The section of the support actions' settings.
inline constexpr std::string_view kFrameworkSection = "VOK.FrameWork";

// The keys: a store's folder (in its section), and the manuals' folder, the
// images' folder and the support database (in the framework's).
inline constexpr std::string_view kKeyPathXml = "PathXML";
inline constexpr std::string_view kKeyPathManuais = "PathManuais";
inline constexpr std::string_view kKeyPathImagens = "PathImagens";
inline constexpr std::string_view kKeyDbSuporte = "DBSuporte";

// Returns the settings file's path below a drive root, as the drive folders
// map kSettingsWinPath ("C:\a\b" is "c/a/b"), its names as written.
inline std::string SettingsPathBelowDriveRoot() {
  std::string path(1, static_cast<char>(kSettingsWinPath[0] - 'A' + 'a'));
  for (char c : kSettingsWinPath.substr(2)) path += c == '\\' ? '/' : c;
  return path;
}

}  // namespace platform
