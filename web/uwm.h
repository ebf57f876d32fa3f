// The web module: its action table, its database connection and the eight
// action handlers. One instance serves one request at a time; instances are
// kept by the module pool (module_pool.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "db/quor_ib_database.h"
#include "web/request.h"

namespace vok {

class TSettings;
class TWM1;

// Login checks wait on the database server, which may accept and never
// answer (each attach then ends at the connection timeout of
// TQuorIBDatabase). At most kLoginChecksAtOnce run at once and at most
// kLoginChecksWaiting more wait up to kLoginCheckWait for a place; any other
// caller fails the check at once. So login checks hold at most 8 of the 32
// module instances, and uploads and confirmations always find one. All 8
// run rather than 4 running and 4 waiting: a waiting check holds its
// instance as long as a running one does, and 8 clients checking at once got
// half as many checks again through.
inline constexpr size_t kLoginChecksAtOnce = 8;
inline constexpr size_t kLoginChecksWaiting = 0;
inline constexpr std::chrono::milliseconds kLoginCheckWait{1000};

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
  // `p`. Swallows every failure. A caller turned away by the limit on login
  // checks above fails without touching the connection.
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
