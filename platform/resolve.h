// Windows file names on a host whose names are case-sensitive. A mapped path
// (paths.h) is resolved one component at a time: a component that exists as
// written is taken as it is (the whole path is tried in one lookup first);
// otherwise the first entry of its folder, in the folder's name order, whose
// name equals it but for the case of Windows-1252 letters; a component that
// matches nothing stays as written, to be created so. Folders are looked at
// through the name index (platform/name_index.h). Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/name_index.h"

namespace platform {

struct ResolvedPath {
  std::string path;        // host path; empty when win_error is set
  int win_error = 0;       // as MapPath reports it
  bool drive_exists = true;  // the drive folder (and a UNC path's share) exists
  size_t missing = 0;      // trailing components that exist in no letter case (one a
                           // NewName holds and has not made yet among them)
  bool case_variant_link = false;  // a component found in another case is a symbolic link
  bool ok() const noexcept { return win_error == 0; }
};

// Resolves `win_path` as above. The folders above a missing component are
// not created; a missing drive or share leaves every component as written.
ResolvedPath ResolvePath(std::string_view win_path);

// Resolves `win_path` as ResolvePath does, for a path whose exact mapping a
// call has just found missing: the whole path is not looked up again.
ResolvedPath ResolveMissingPath(std::string_view win_path);

// Paths each thread keeps in its view (folders and names apart); a full view
// is emptied.
inline constexpr size_t kPathViewEntries = 256;

// Returns the kind (st_mode) of what `win_path` names, 0 when it is missing,
// from the view of paths: resolutions kept while inotify reports no change
// in any folder they depend on, so that a path seen before costs no system
// call. Nothing when the view cannot tell (a folder without a watch, or on a
// file system other hosts change, a symbolic link on the way, a path that
// is no plain name in a folder): the caller then looks as it stands.
// ResolvePath and ResolveMissingPath answer from the view too.
std::optional<mode_t> ViewedMode(std::string_view win_path);

// Returns the host path ResolvePath gives for `win_path`, shared: a path the
// view holds is the one text it keeps (no copy per call).
std::shared_ptr<const std::string> ResolvedHostPath(std::string_view win_path);

// For the span of one request on this thread: the changes queued so far are
// taken in once, at its first look, and again only after a change of its
// own, so that a change whose call returned before the request began is
// seen by it. Outside one every look takes them in.
class RequestView {
 public:
  RequestView() noexcept;
  ~RequestView();
  RequestView(const RequestView&) = delete;
  RequestView& operator=(const RequestView&) = delete;
};

// Returns the name of the entry of the existing host folder `host_folder`
// that `host_name` (UTF-8) finds, as resolution finds it, or empty text when
// none does.
std::string FindEntry(const std::string& host_folder, const std::string& host_name);

// A name about to be made: the host path to create at, with its last
// component taken from an existing entry of another letter case when there is
// one. Until Commit or the end of the object, a request of this process that
// resolves a case variant of the name gets this name, so two requests at once
// never make two entries that differ only in case. Move-only.
class NewName {
 public:
  // Resolves `win_path` for creation. `path` is empty when the path cannot
  // be mapped (`win_error` then tells why).
  explicit NewName(std::string_view win_path);
  // Resolves the entry `host_name` (UTF-8) of the existing host folder
  // `host_folder` for creation.
  NewName(const std::string& host_folder, const std::string& host_name);
  NewName(NewName&& other) noexcept;
  NewName& operator=(NewName&&) = delete;
  NewName(const NewName&) = delete;
  ~NewName();

  const std::string& path() const noexcept { return resolved_.path; }
  const ResolvedPath& resolved() const noexcept { return resolved_; }
  // True when the last component already exists (in some letter case).
  bool exists() const noexcept { return resolved_.missing == 0; }
  // Records that the name was made; without it the reservation is dropped.
  void Commit() noexcept;
  // ForgetName of `host_path`, cheaper when it lies in this name's folder.
  void Forget(const std::string& host_path) noexcept;

 private:
  friend struct Walk;
  ResolvedPath resolved_;
  std::shared_ptr<FolderIndex> folder_;  // set while a reservation is held
  std::string folder_path_;
  std::string name_;
  bool committed_ = false;
};

// Records that the entry at `host_path` is gone (renamed away or removed) in
// the folder index, so the index never offers it again.
void ForgetName(const std::string& host_path) noexcept;

// Returns the key under which resolution compares the host name `host_name`
// (UTF-8): its Windows-1252 form with every letter upper-cased, or nothing
// when it holds a character outside Windows-1252, as such a name matches no
// Windows name. Two names of one folder with one key differ only in case.
std::optional<std::string> CaseKey(std::string_view host_name);

}  // namespace platform
