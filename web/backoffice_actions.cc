// Placeholder handlers of the back office; replaced when they land.
#include "web/uwm.h"

namespace vok {

void TWM1::WM1listaarquivosAction(TWebRequest&, TWebResponse&, bool&) {}
void TWM1::WM1lerxmlAction(TWebRequest&, TWebResponse&, bool&) {}
void TWM1::WM1importarxmlAction(TWebRequest&, TWebResponse&, bool&) {}

}  // namespace vok
