// Naming of order batches: store code, store folder, batch key and file
// names. Pure functions over the request's fields and the settings.
#pragma once

#include <string>
#include <string_view>

namespace vok {

class TSettings;
class TWebRequest;
class TWM1;

// Returns the store code: field "loja" as sent, or "VELDOR" when it is absent
// or holds only blanks and control characters.
std::string StoreCode(TWebRequest& request);

// Returns the batch key: "tag", the first four characters of
// "representante", "coddh" and "totallote", joined.
std::string BuildBatchKey(TWebRequest& request);

// Appends the batch key to `key`.
void AppendBatchKey(TWebRequest& request, std::string& key);

// Returns PathXML of the store's section, "\", the store code.
std::string StoreFolder(const TSettings& settings, std::string_view store);

// Returns the pending file path: folder, "\", key, check digit, ".dwl".
// Throws platform::ConversionError from the check digit.
std::string BatchFileName(const TWM1& module, std::string_view folder,
                          std::string_view key);

// Appends the pending file path to `name`; throws as BatchFileName does.
void AppendBatchFileName(const TWM1& module, std::string_view folder, std::string_view key,
                         std::string& name);

}  // namespace vok
