/*
 * Builds the test server's command table at compile time and hands it to the dispatch through
 * GetParseMap.
 */
#include "tests/platform/test_server.h"

namespace larkpost {
namespace {

constexpr ParseMapEntry kTestCommands[] = {
    ParseCommand<&TestServer::Default, ITS_EMPTY>("Default"),
    DefaultParseCommand("Default"),
    ParseCommand<&TestServer::Two, ITS_PSTR, ITS_PSTR>("Two", "alpha beta"),
    ParseCommand<&TestServer::Throw, ITS_EMPTY>("Throw"),
    ParseCommand<&TestServer::Redirect, ITS_PSTR>("Redirect", "url"),
    ParseBodyCommand<&TestServer::Upload>("Upload"),
};
// A malformed table stops the build instead of surfacing as a failed dispatch test.
static_assert(IsWellFormedParseMap(kTestCommands));

}  // namespace

ParseMap TestServer::GetParseMap() const {
    return kTestCommands;
}

}  // namespace larkpost
