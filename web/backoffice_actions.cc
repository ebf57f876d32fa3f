// The back-office actions: listing a store's batch files, reading one and
// marking it imported (or back) by swapping the marker in its name.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/adaptive_mutex.h"
#include "platform/confine.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "util/utils.h"
#include "web/batch.h"
#include "web/settings.h"
#include "web/texts.h"
#include "web/uwm.h"

namespace vok {
namespace {

// `win_path` as a key that two spellings of one path by name share: letters
// in capitals, "/" as "\\", runs of separators as one, none at the end.
std::string NameKey(std::string_view win_path) {
  std::string key;
  key.reserve(win_path.size());
  for (char c : win_path) {
    if (c == '/') c = '\\';
    if (c == '\\' && !key.empty() && key.back() == '\\') continue;
    key += static_cast<char>(platform::UpperCp1252(static_cast<unsigned char>(c)));
  }
  while (!key.empty() && key.back() == '\\') key.pop_back();
  return key;
}

// Every store folder the settings name: for each section
// "VOK.Mobile.<code>", its PathXML, "\\", the code. The confinement check
// resolves them as every path is resolved, so a folder (or a link to one)
// whose name differs from the code only in case is the store's folder, the
// one the upload writes in and the listing lists.
// Built once for each list of store sections the settings hand out (once for
// each text of the file), with an index of the folders by name, so that a
// path is judged against the few folders it names before all the others.
class StoreFolderList {
 public:
  explicit StoreFolderList(std::shared_ptr<const platform::ProfileSections> sections)
      : sections_(std::move(sections)) {
    const std::string prefix = std::string(kMobileSectionPrefix) + ".";
    for (const auto& [section, path_xml] : *sections_) {
      const std::string code = section.substr(prefix.size());
      if (code.empty() || !platform::IsSafePathPart(code, true)) continue;
      by_name_.emplace(NameKey(path_xml + "\\" + code), folders_.size());
      folders_.push_back(path_xml + "\\" + code);
    }
  }

  const platform::ProfileSections* source() const noexcept { return sections_.get(); }

  // The folders whose names, as written, lie above `win_path`.
  std::vector<std::string> NamedAbove(std::string_view win_path) const {
    std::vector<std::string> named;
    const std::string key = NameKey(win_path);
    for (size_t end = key.find('\\'); end != std::string::npos; end = key.find('\\', end + 1)) {
      const auto [first, last] = by_name_.equal_range(key.substr(0, end));
      for (auto it = first; it != last; ++it) named.push_back(folders_[it->second]);
    }
    return named;
  }

  // True when `inside` holds for the folders named above `win_path` or,
  // failing them, for all: since any folder that holds a path allows it, the
  // answer is that of all, and a path inside the folder it names costs the
  // resolution of that folder alone.
  template <typename Inside>
  bool Allow(std::string_view win_path, Inside inside) const {
    const std::vector<std::string> named = NamedAbove(win_path);
    return (!named.empty() && inside(named)) || inside(folders_);
  }

 private:
  std::shared_ptr<const platform::ProfileSections> sections_;
  std::vector<std::string> folders_;
  std::unordered_multimap<std::string, size_t> by_name_;
};

// The store folders as the settings file stands now.
std::shared_ptr<const StoreFolderList> StoreFolders() {
  static platform::AdaptiveMutex mutex;
  static std::shared_ptr<const StoreFolderList> last;
  std::shared_ptr<const platform::ProfileSections> sections = platform::SharedProfileSections(
      platform::SettingsHostPath(), std::string(kMobileSectionPrefix) + ".", kKeyPathXml);
  {
    const std::lock_guard<platform::AdaptiveMutex> lock(mutex);
    if (last && last->source() == sections.get()) return last;
  }
  auto built = std::make_shared<const StoreFolderList>(std::move(sections));
  const std::lock_guard<platform::AdaptiveMutex> lock(mutex);
  last = built;
  return built;
}

// The file's lines, each ended by CR LF; CR, LF and CR LF all end a line,
// and a NUL byte ends the text.
std::string LinesWithCrLf(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 16 + 2);
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      text.append(bytes.substr(start));
      text += "\r\n";
      break;
    }
    text.append(bytes.substr(start, end - start));
    text += "\r\n";
    start = end + 1;
    if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n') ++start;
  }
  return text;
}

// Index of the separator before the file-name part; Windows takes "/" as well as "\".
size_t NameStart(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

void TWM1::WM1listaarquivosAction(TWebRequest& request, TWebResponse& response, bool&) {
  // Settings and store folder; nothing is created.
  const TSettings settings = OpenSettings();
  const std::string store = StoreCode(request);
  const std::string mask = request.ContentField("filtro");

  // A store code or a mask that could reach out of the store folder lists nothing.
  if (!platform::IsSafePathPart(store, true) || mask.find_first_of("\\/:") != std::string::npos) {
    response.SetContent("");
    return;
  }

  // A link to a file is listed only when it leads into a store folder, where
  // the read and the mark take it: the listing hands out no path they refuse.
  const std::string folder = StoreFolder(settings, store);
  std::shared_ptr<const StoreFolderList> stores;
  auto readable = [&](const platform::Folder& in, std::string_view path, std::string_view name) {
    if (!stores) stores = StoreFolders();
    return stores->Allow(path, [&](const auto& folders) { return platform::IsEntryInside(in.fd(), name, folders); });
  };
  // The text is held in blocks within the listing budget and given back a
  // block at a time as it goes out.
  ListingText text = ListFilesInBlocks(platform::Folder::Open(folder), folder, mask, ProcessListingBudget(), readable);
  response.SendInPieces(text.size(), [&](const auto& write) { text.Drain(write); });
}

void TWM1::WM1lerxmlAction(TWebRequest& request, TWebResponse& response, bool&) {
  const std::string path = request.ContentField("arq");

  // Only files inside a store folder are served. A path that cannot be mapped
  // goes on to the open, which fails with the mapping's own error.
  const std::shared_ptr<const StoreFolderList> stores = StoreFolders();
  if (platform::MapPath(path).ok() &&
      !stores->Allow(path, [&](const auto& folders) { return platform::IsInsideFolders(path, folders); })) {
    throw platform::FileOpenError(path, platform::kErrorAccessDenied);
  }

  // Others may read it meanwhile, nobody may write it.
  platform::File file = platform::File::OpenRead(path, platform::ShareMode::kDenyWrite);
  // What was opened must be inside too: a link swapped in after the check is refused.
  if (!stores->Allow(path, [&](const auto& folders) { return platform::IsOpenFileInside(file.fd(), folders); })) {
    throw platform::FileOpenError(path, platform::kErrorAccessDenied);
  }
  response.SetContent(LinesWithCrLf(file.ReadAll()));
}

void TWM1::WM1importarxmlAction(TWebRequest& request, TWebResponse& response, bool&) {
  static constexpr std::string_view kNotFound = "Arquivo n\xE3o encontrado";
  const std::string path = request.ContentField("arquivoxml");
  if (!platform::FileExists(path)) {
    response.SetContent(std::string(kNotFound));
    return;
  }

  // The file must lead into a store folder, and so must the folder whose
  // entry the rename changes: neither a link to the outside planted in a
  // store folder nor a link elsewhere to a batch file is renamed. The folder
  // is judged as opened and the rename made in what was judged, so swapping
  // a folder for a link after the check changes nothing outside the stores.
  const size_t name_start = NameStart(path);
  const std::string folder_path = path.substr(0, name_start == 0 ? 0 : name_start - 1);
  const std::shared_ptr<const StoreFolderList> stores = StoreFolders();
  std::optional<platform::Folder> folder;
  try {
    folder.emplace(platform::Folder::Open(folder_path));
  } catch (const platform::IoError&) {
  }
  if (!folder ||
      !stores->Allow(path, [&](const auto& folders) {
        return platform::IsOpenFileInside(folder->fd(), folders, /*folder_itself=*/true);
      }) ||
      !stores->Allow(path, [&](const auto& folders) { return platform::IsInsideFolders(path, folders); })) {
    response.SetContent(std::string(kNotFound));
    return;
  }

  // Swap the marker of the name: TF back to TM when the path holds TF anywhere,
  // else TM to TF.
  const std::string name = path.substr(name_start);
  const bool imported = path.find("TF") != std::string::npos;
  const std::string new_name = imported ? ReplaceAll(name, "TF", "TM") : ReplaceAll(name, "TM", "TF");
  const std::string new_path = folder_path + "\\" + new_name;

  // A rename onto its own path changes nothing and counts as done.
  if (new_name == name || folder->RenameNoReplace(name, new_name) == 0) {
    response.SetContent("Conclu\xED" "do: " + new_path);
  } else {
    response.SetContent("N\xE3o foi poss\xEDvel renomear o arquivo: " + new_path);
  }
}

}  // namespace vok
