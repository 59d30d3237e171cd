// The module's resources, as a resource compiler would embed them: the HTML
// pages (generated at build time from gateway/pages/*.html, byte for byte)
// and the string table. Constant data.
#include "gateway/resource_ids.h"
#include "platform/resources.h"

namespace larkpost {
namespace {

#include "gateway/module_pages.inc"

const StringEntry kModuleStrings[] = {
    {IDS_EXTENSION_DESCRIPTION, "Larkpost ISAPI module"},
};

}  // namespace

const ResourceTable g_moduleResources{kModulePages, kModuleStrings};

}  // namespace larkpost
