// The built module loaded as a host loads it: dlopen, the two exports by
// name, and the default page served through them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/isapi.h"
#include "tests/fixtures/request/fake_request.h"

namespace larkpost {
namespace {

// Binary mode keeps the CR LF pairs for the byte comparison. A file that cannot be opened reads as
// an empty string, not as an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ties the module's load and unload to a scope. A failed load or a missing export leaves null
// pointers, which ExpectServesDefault checks before it calls through them.
struct LoadedModule {
    LoadedModule() : handle(dlopen(LARKPOST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
        // After a failed load no dlsym runs, so dlerror still holds the reason when the assertion
        // prints it.
        if (handle != nullptr) {
            getVersion =
                reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle, "GetExtensionVersion"));
            proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle, "HttpExtensionProc"));
        }
    }
    ~LoadedModule() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    // A copy would call dlclose a second time on the same handle.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    void* handle;
    PFN_GETEXTENSIONVERSION getVersion = nullptr;
    PFN_HTTPEXTENSIONPROC proc = nullptr;
};

void ExpectServesDefault(const LoadedModule& module) {
    ASSERT_NE(module.handle, nullptr) << dlerror();
    ASSERT_NE(module.getVersion, nullptr);
    ASSERT_NE(module.proc, nullptr);

    HSE_VERSION_INFO version{};
    EXPECT_EQ(module.getVersion(&version), TRUE);
    EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
    EXPECT_STREQ(version.lpszExtensionDesc, "Larkpost ISAPI module");

    const std::string page = ReadFile(std::string(LARKPOST_PAGES_DIR) + "/104.html");
    for (const char* method : {"GET", "POST"}) {
        SCOPED_TRACE(method);
        // An empty query on GET and "Default" on POST must give the same page.
        FakeRequest request(method, method == std::string("GET") ? "" : "Default");
        EXPECT_EQ(module.proc(request.Ecb()), HSE_STATUS_SUCCESS);
        EXPECT_EQ(request.Status(), "200 OK");
        EXPECT_EQ(request.Headers(), "\r\n");
        EXPECT_EQ(request.Body(), page);
    }
    // A refusal is still a completed answer: the proc returns success and the 400 shows only in
    // the status.
    FakeRequest refused("GET", "Default&x");
    EXPECT_EQ(module.proc(refused.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(refused.Status(), "400 Bad Request");
}

TEST(LoadedModule, ServesTheDefaultPageThroughItsExports) {
    LoadedModule module;
    ExpectServesDefault(module);
}

// The inner scope unloads the module before the second load; with both open, dlopen would just
// hand back the module already loaded.
TEST(LoadedModule, ServesAgainAfterUnloadAndReload) {
    { LoadedModule first; }
    LoadedModule second;
    ExpectServesDefault(second);
}

}  // namespace
}  // namespace larkpost
