// Placeholder handlers of the support content; replaced when they land.
#include "web/uwm.h"

namespace vok {

bool TWM1::ConnectSupportDatabase(const TSettings&, const std::string&, const std::string&) { return false; }
void TWM1::WM1lermanuaisAction(TWebRequest&, TWebResponse&, bool&) {}
void TWM1::WM1listamanuaisAction(TWebRequest&, TWebResponse&, bool&) {}
void TWM1::WM1imagensAction(TWebRequest&, TWebResponse&, bool&) {}

}  // namespace vok
