// The support content: the login check against the support database, the
// manuals granted to those who pass it, and the list of recently changed
// images.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/confine.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/regional.h"
#include "platform/win_error.h"
#include "util/utils.h"
#include "web/action_limit.h"
#include "web/error_pages.h"
#include "web/request.h"
#include "web/settings.h"
#include "web/texts.h"
#include "web/uwm.h"

namespace vok {
namespace {

// Never destroyed: an attach the server left unfinished gives its place back
// whenever it ends, at exit too.
ActionLimit& LoginChecks() {
  static ActionLimit* limit =
      new ActionLimit(kLoginChecksAtOnce, kLoginChecksWaiting, kLoginCheckWait);
  return *limit;
}

std::string ManualsFolder(const TSettings& settings) {
  return settings.ReadString(kFrameworkSection, kKeyPathManuais);
}

}  // namespace

bool TWM1::ConnectSupportDatabase(const TSettings& settings, const std::string& u,
                                  const std::string& p) {
  // The server is the judge: whatever goes wrong (no name, no server, wrong
  // credentials, no place among the checks) simply leaves the check failed.
  // Closing an earlier connection talks to the server too, so it waits for a
  // place like the attach.
  // A call the server leaves unanswered goes on by itself and keeps its
  // place until it ends, so hung calls never outnumber the places.
  auto place = std::make_shared<ActionLimit::Place>(LoginChecks().Enter());
  if (!*place) return false;
  try {
    if (DBVOK.Connected()) DBVOK.Close(place);
    DBVOK.SetDatabaseName(settings.ReadString(kFrameworkSection, kKeyDbSuporte));
    DBVOK.Params().clear();
    DBVOK.Params().push_back("user_name=" + u);
    DBVOK.Params().push_back("password=" + p);
    DBVOK.Open(place);
  } catch (...) {
  }
  return DBVOK.Connected();
}

void TWM1::WM1listamanuaisAction(TWebRequest& request, TWebResponse& response, bool&) {
  TSettings settings = OpenSettings();
  std::string manuals = ManualsFolder(settings);
  std::string pasta = request.ContentField("pasta");
  std::string folder = pasta.empty() ? manuals : pasta;
  if (!ConnectSupportDatabase(settings, request.ContentField("u"), request.ContentField("p"))) {
    return;
  }

  // A folder named by the caller is listed only when it is the manuals folder
  // or lies below it; anything else reads as a folder that cannot be read.
  // The folder is judged again as opened, and listed from what was opened.
  const std::vector<std::string> allowed{manuals};
  if (!pasta.empty() && !platform::IsInsideFolders(pasta, allowed, true)) {
    throw platform::IoError(platform::kErrorAccessDenied);
  }
  const platform::Folder opened = platform::Folder::Open(folder);
  if (!pasta.empty() && !platform::IsOpenFileInside(opened.fd(), allowed, true)) {
    throw platform::IoError(platform::kErrorAccessDenied);
  }
  // A link to a file is listed only when the download takes it.
  response.SetContent(ListFilesText(opened, folder, "*.*",
                                    [&](const platform::Folder& in, std::string_view, std::string_view name) {
                                      return platform::IsEntryInside(in.fd(), name, allowed);
                                    }));
}

void TWM1::WM1lermanuaisAction(TWebRequest& request, TWebResponse& response, bool&) {
  TSettings settings = OpenSettings();
  std::string arq = request.ContentField("arq");
  if (!ConnectSupportDatabase(settings, request.ContentField("u"), request.ContentField("p"))) {
    return;
  }

  // Only files below the manuals folder are handed out; the opened file is
  // judged again, so that a link swapped in after the first check is caught.
  std::vector<std::string> allowed{ManualsFolder(settings)};
  if (!platform::IsInsideFolders(arq, allowed)) {
    throw platform::FileOpenError(arq, platform::kErrorAccessDenied);
  }
  platform::File file = platform::File::OpenRead(arq, platform::ShareMode::kExclusive);
  if (!platform::IsOpenFileInside(file.fd(), allowed)) {
    throw platform::FileOpenError(arq, platform::kErrorAccessDenied);
  }

  response.SetContentType("application/octet-stream");
  response.SendStream(file);
}

void TWM1::WM1imagensAction(TWebRequest& request, TWebResponse& response, bool&) {
  // Errors are the answer here: their message becomes the body. It may echo
  // the caller's "data" into a text/html answer, hence the escaping.
  try {
    TSettings settings = OpenSettings();
    std::vector<std::string> images;
    CollectFiles(settings.ReadString(kFrameworkSection, kKeyPathImagens), "*.png", images);
    double threshold = platform::StrToDate(request.ContentField("data")) - 1;

    std::string listing;
    for (const std::string& path : images) {
      if (GetFileDate(path) >= threshold) listing += path + "\r\n";
    }
    response.SetContent(std::move(listing));
  } catch (const platform::Error& e) {
    response.SetContent(HtmlEscape(e.Message()));
  } catch (const std::exception& e) {
    response.SetContent(HtmlEscape(e.what()));
  }
}

}  // namespace vok
