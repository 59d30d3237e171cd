// Whether an HTTP request's header fields frame its body one way only, as the
// front checks before the module runs. A pure read of the library's parsed
// fields; the connection's own thread.
#pragma once

struct MHD_Connection;

namespace larkpost {

// True when the body's end can be read one way only: at most one
// Content-Length, or a single Transfer-Encoding "chunked" without one, and
// token field names. The library takes some of the rest (the first of two
// lengths; "chunked" over a length; "Content-Length :" as another field),
// and a proxy in front that reads them the other way would find a second
// request inside the body (RFC 9112, 6.3): the front answers 400 and closes.
bool HasSoundFraming(MHD_Connection* connection);

}  // namespace larkpost
