// The module's static objects, constructed in this order when the module is
// loaded and destroyed in the reverse order when it is unloaded: the plain
// application object, then the extension object that both exports reach.
#include "gateway/form_mail_extension.h"
#include "platform/win_app.h"

namespace {

CWinApp theApp;
CFormMailExtension theExtension;

}  // namespace
