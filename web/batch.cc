/*
 * Turns request fields and settings into the path of a batch's pending file. Upload and
 * confirmation both build it here from the same fields, so the second finds what the first wrote.
 * Callers check store code and key as path parts before touching the disk.
 */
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
  // The trim only decides on the default; a code with blanks around it is returned untrimmed.
  if (!platform::TrimBlankOrControl(loja).empty()) return loja;
  return std::string(kDefaultStore);
}

std::string BuildBatchKey(TWebRequest& request) {
  // Decoded straight into the key, one allocation for a key of the usual size.
  std::string key;
  key.reserve(64);
  AppendBatchKey(request, key);
  return key;
}

void AppendBatchKey(TWebRequest& request, std::string& key) {
  // Order and the cap of four matter: the confirmation reads the total at offset 27 of this key.
  request.AppendContentField("tag", key);
  request.AppendContentField("representante", key, 4);
  request.AppendContentField("coddh", key);
  request.AppendContentField("totallote", key);
}

std::string StoreFolder(const TSettings& settings, std::string_view store) {
  std::string section;
  section.reserve(kMobileSectionPrefix.size() + 1 + store.size());
  section.append(kMobileSectionPrefix).append(1, '.').append(store);
  std::string folder = settings.ReadString(section, kKeyPathXml);
  folder.reserve(folder.size() + 1 + store.size());
  folder.append(1, '\\').append(store);
  return folder;
}

std::string BatchFileName(const TWM1& module, std::string_view folder,
                          std::string_view key) {
  std::string name;
  AppendBatchFileName(module, folder, key, name);
  return name;
}

void AppendBatchFileName(const TWM1& module, std::string_view folder, std::string_view key,
                         std::string& name) {
  // Computed before `name` is touched, so a throw leaves it unchanged. Neither view may point into
  // `name`, whose buffer the reserve can move.
  const std::string digit = module.CalcCheckDigit(key);
  name.reserve(name.size() + folder.size() + 1 + key.size() + digit.size() + kPendingExt.size());
  name.append(folder).append(1, '\\').append(key).append(digit).append(kPendingExt);
}

}  // namespace vok
