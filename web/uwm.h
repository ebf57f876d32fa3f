// The web module: its action table, its database connection and the eight
// action handlers. One instance serves one request at a time; instances are
// kept by the module pool (module_pool.h).
#pragma once

#include <string>
#include <string_view>

#include "db/quor_ib_database.h"
#include "web/request.h"

namespace vok {

class TSettings;
class TWM1;

using ActionHandler = void (TWM1::*)(TWebRequest& request,
                                     TWebResponse& response, bool& handled);

struct ActionItem {
  std::string_view name;
  std::string_view path;
  ActionHandler handler;
};

class TWM1 {
 public:
  TWM1();
  TWM1(const TWM1&) = delete;
  TWM1& operator=(const TWM1&) = delete;

  // Returns the action whose path equals `path` (letters A to Z compared
  // without regard to case), or nullptr.
  static const ActionItem* FindAction(std::string_view path);

  // Returns the check digit ("0" to "9") of a batch key. Throws
  // platform::ConversionError when position 7, 16 or 21 holds no digit.
  std::string CalcCheckDigit(std::string_view key) const;

  // Returns true when the support database opens with user `u` and password
  // `p`. Swallows every failure.
  bool ConnectSupportDatabase(const TSettings& settings, const std::string& u,
                              const std::string& p);

  void WM1uploadxmlAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1xmlverifyAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1listaarquivosAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1lerxmlAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1importarxmlAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1lermanuaisAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1listamanuaisAction(TWebRequest& request, TWebResponse& response, bool& handled);
  void WM1imagensAction(TWebRequest& request, TWebResponse& response, bool& handled);

  TQuorIBDatabase DBVOK;
};

}  // namespace vok
