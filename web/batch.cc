#include "web/batch.h"

#include <string>

#include "platform/text.h"
#include "web/request.h"
#include "web/settings.h"
#include "web/texts.h"
#include "web/uwm.h"

namespace vok {
std::string StoreCode(TWebRequest& request) {
  std::string loja = request.ContentField("loja");
  if (!platform::TrimBlankOrControl(loja).empty()) return loja;
  return std::string(kDefaultStore);
}

std::string BuildBatchKey(TWebRequest& request) {
  std::string key = request.ContentField("tag");
  key += request.ContentField("representante").substr(0, 4);
  key += request.ContentField("coddh");
  key += request.ContentField("totallote");
  return key;
}

bool IsSafePathPart(std::string_view text, bool store) {
  if (text.find_first_of("\\/:") != std::string_view::npos) return false;
  if (text.find("..") != std::string_view::npos) return false;
  return !(store && text == ".");
}

std::string StoreFolder(const TSettings& settings, std::string_view store) {
  std::string section = std::string(kMobileSectionPrefix) + "." + std::string(store);
  return settings.ReadString(section, kKeyPathXml) + "\\" + std::string(store);
}

std::string BatchFileName(const TWM1& module, std::string_view folder,
                          std::string_view key) {
  return std::string(folder) + "\\" + std::string(key) +
         module.CalcCheckDigit(key) + std::string(kPendingExt);
}

}  // namespace vok
