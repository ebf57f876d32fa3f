// The two actions of a mobile device: upload of a batch as a pending file and
// its confirmation, which promotes it to the confirmed name.
#include <algorithm>
#include <string>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/regional.h"
#include "platform/text.h"
#include "web/batch.h"
#include "web/request.h"
#include "web/settings.h"
#include "web/texts.h"
#include "web/uwm.h"

namespace vok {
namespace {

// Batch total: characters 28 to 35 of the key, in hundredths.
constexpr size_t kTotalStart = 27;
constexpr size_t kTotalLength = 8;
constexpr size_t kTotalDecimalPos = 6;

// Returns the total of the key as a text with "," before its last two digits.
std::string TotalText(std::string_view key) {
  std::string_view total =
      key.size() > kTotalStart ? key.substr(kTotalStart, kTotalLength) : std::string_view();
  const std::string_view digits = platform::TrimBlankOrControl(total);
  const size_t comma = std::min(digits.size(), kTotalDecimalPos);
  std::string text;
  text.reserve(digits.size() + 1);
  text.append(digits.substr(0, comma)).append(1, ',').append(digits.substr(comma));
  return text;
}

// Returns the confirmed name of a pending file path.
std::string ConfirmedName(const std::string& pending) {
  const size_t stem = pending.size() - kPendingExt.size();
  std::string confirmed;
  confirmed.reserve(stem + kConfirmedExt.size());
  confirmed.append(pending, 0, stem).append(kConfirmedExt);
  return confirmed;
}

// The texts of one confirmation, kept by the thread for its next one, so
// that a confirmation allocates nothing for them once they have grown; a
// text grown past kKeptVerifyText (a key far longer than any batch's) is
// given back instead.
constexpr size_t kKeptVerifyText = 1024;

struct VerifyTexts {
  std::string key;
  std::string pending;
};

void Reuse(std::string& text) {
  if (text.capacity() > kKeptVerifyText) {
    std::string().swap(text);
  } else {
    text.clear();
  }
}

VerifyTexts& ThreadVerifyTexts() {
  thread_local VerifyTexts texts;
  Reuse(texts.key);
  Reuse(texts.pending);
  return texts;
}

}  // namespace

void TWM1::WM1uploadxmlAction(TWebRequest& request, TWebResponse&, bool&) {
  TSettings settings = OpenSettings();
  std::string store = StoreCode(request);
  std::string key = BuildBatchKey(request);
  // The file's content is the batch and a line end, decoded straight into
  // one text of its final size: a large batch is held once.
  std::string content = request.ContentField("xmldata", "\r\n");

  // Store code and key become parts of a path: nothing that could lead out
  // of the store folder is let through, and nothing is touched then.
  if (!platform::IsSafePathPart(store, true) || !platform::IsSafePathPart(key, false)) return;

  std::string folder = StoreFolder(settings, store);
  if (!platform::ForceDirectories(folder)) return;

  std::string pending = BatchFileName(*this, folder, key);
  platform::WriteFileReplacing(pending, content);
}

void TWM1::WM1xmlverifyAction(TWebRequest& request, TWebResponse& response, bool&) {
  response.SetContent("Erro");

  TSettings settings = OpenSettings();
  std::string store = StoreCode(request);
  VerifyTexts& texts = ThreadVerifyTexts();
  std::string& key = texts.key;
  AppendBatchKey(request, key);
  if (!platform::IsSafePathPart(store, true) || !platform::IsSafePathPart(key, false)) return;

  // Settings that cannot be read confirm nothing: the answer stays "Erro".
  std::string folder;
  try {
    folder = StoreFolder(settings, store);
  } catch (const platform::IoError&) {
    return;
  }
  std::string& pending = texts.pending;
  AppendBatchFileName(*this, folder, key, pending);
  if (!platform::FileExists(pending)) return;

  // The rename never replaces: of two confirmations at once only one wins,
  // and an existing confirmed file is never lost.
  if (platform::RenameNoReplace(pending, ConfirmedName(pending)) != 0) return;

  double total = platform::StrToFloat(TotalText(key));
  response.SetContent("Total do Lote: " + platform::FormatMoney(total));
}

}  // namespace vok
