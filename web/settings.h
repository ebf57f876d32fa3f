// The settings file, read as it stands at every ReadString, so that an edit
// takes effect with the next request (its text is kept while the file is
// unchanged; see platform/profile.h). Read-only; one object per request, any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vok {

class TSettings {
 public:
  explicit TSettings(std::string host_path)
      : host_path_(std::make_shared<const std::string>(std::move(host_path))) {}
  explicit TSettings(std::shared_ptr<const std::string> host_path) : host_path_(std::move(host_path)) {}

  // Returns the value of `key` in `section` as the file stands now, or empty
  // text when the file, section or key is absent. Throws platform::IoError
  // when the file exists but cannot be opened or read.
  std::string ReadString(std::string_view section, std::string_view key) const;

 private:
  std::shared_ptr<const std::string> host_path_;
};

// Returns the settings object bound to the fixed settings path, found
// whatever the case of its names. Never fails.
TSettings OpenSettings();

}  // namespace vok
