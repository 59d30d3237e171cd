// The ISAPI extension interface between a web server and an extension module:
// the request's control block, the version record, and the status and
// support-function numbers. Both the module and the host speak only this.
#pragma once

#include "platform/windows_types.h"

using HCONN = void*;

constexpr DWORD HSE_VERSION_MAJOR = 2;
constexpr DWORD HSE_VERSION_MINOR = 0;
constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;
constexpr DWORD HSE_LOG_BUFFER_LEN = 80;

// Results of HttpExtensionProc.
constexpr DWORD HSE_STATUS_SUCCESS = 1;
constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
constexpr DWORD HSE_STATUS_PENDING = 3;
constexpr DWORD HSE_STATUS_ERROR = 4;

// Requests of ServerSupportFunction.
//  HSE_REQ_SEND_URL_REDIRECT_RESP: lpvBuffer is the URL, *lpdwSize its length;
//    the host answers with a redirect to it.
//  HSE_REQ_SEND_RESPONSE_HEADER: lpvBuffer is the status text ("200 OK", or
//    null for "200 OK"), lpdwDataType points to the header lines, each ended by
//    "\r\n", optionally followed by the empty line "\r\n".
constexpr DWORD HSE_REQ_SEND_URL_REDIRECT_RESP = 1;
constexpr DWORD HSE_REQ_SEND_URL = 2;
constexpr DWORD HSE_REQ_SEND_RESPONSE_HEADER = 3;
constexpr DWORD HSE_REQ_DONE_WITH_SESSION = 4;

constexpr DWORD HSE_IO_SYNC = 0x00000001;

namespace larkpost {

// The longest URL, in bytes, a module may hand to HSE_REQ_SEND_URL_REDIRECT_RESP:
// the host refuses a longer one (browsers and proxies stop far below this), so
// a module checks its URL against it before it does anything it can't undo.
constexpr size_t kMaxRedirectUrlBytes = 8192;

}  // namespace larkpost

struct HSE_VERSION_INFO {
    DWORD dwExtensionVersion;
    CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
};
using LPHSE_VERSION_INFO = HSE_VERSION_INFO*;

constexpr DWORD MakeExtensionVersion(DWORD major, DWORD minor) {
    return (major << 16) | minor;
}

// One request, built by the host and valid for the length of one
// HttpExtensionProc call. lpbData holds the first cbAvailable bytes of a body
// of cbTotalBytes; the rest comes through ReadClient.
struct EXTENSION_CONTROL_BLOCK {
    DWORD cbSize;
    DWORD dwVersion;
    HCONN ConnID;
    DWORD dwHttpStatusCode;
    CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
    LPSTR lpszMethod;
    LPSTR lpszQueryString;
    LPSTR lpszPathInfo;
    LPSTR lpszPathTranslated;
    DWORD cbTotalBytes;
    DWORD cbAvailable;
    LPBYTE lpbData;
    LPSTR lpszContentType;

    BOOL(WINAPI* GetServerVariable)(HCONN hConn, LPSTR name, LPVOID buffer, LPDWORD size);
    BOOL(WINAPI* WriteClient)(HCONN hConn, LPVOID buffer, LPDWORD bytes, DWORD reserved);
    BOOL(WINAPI* ReadClient)(HCONN hConn, LPVOID buffer, LPDWORD size);
    BOOL(WINAPI* ServerSupportFunction)
    (HCONN hConn, DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType);
};
using LPEXTENSION_CONTROL_BLOCK = EXTENSION_CONTROL_BLOCK*;

// The module's two exports, as the host looks them up.
using PFN_GETEXTENSIONVERSION = BOOL(WINAPI*)(HSE_VERSION_INFO* version);
using PFN_HTTPEXTENSIONPROC = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK* ecb);
