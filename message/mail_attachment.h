// CMailAttachment: the record of one attachment that the transfer sends as a
// base64 part. A message points at its records without owning them. A record
// made by larkpost::CreateAttachment owns its encoded bytes; one filled by hand
// points at bytes its maker keeps alive. Not copyable; read by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/cstring.h"
#include "platform/windows_types.h"

class CMailAttachment;

namespace larkpost {

// Longest encoded line, in characters before its CR LF (the MIME limit).
constexpr size_t kBase64LineLength = 76;

// Base64 of `size` bytes, in lines of at most kBase64LineLength characters,
// each ended by CR LF (no line at all for no bytes).
std::string EncodeBase64Lines(const void* data, size_t size);

// The same text as EncodeBase64Lines, for bytes that come in pieces of any
// size (an upload being read): only the encoded text is kept. One user.
class Base64LineEncoder {
  public:
    // Makes room for the text of up to `rawBytes` more bytes, so that an
    // upload of a size known in advance (or bounded) is encoded into one
    // block, never copied into a larger one as it grows.
    void Reserve(size_t rawBytes);
    void Append(const void* data, size_t size);
    // The encoded text of everything appended, its last group and line end
    // included, in a block at most twice its length (room reserved beyond
    // that is given back); the encoder starts afresh.
    std::string Finish();
    // The raw bytes appended since the last Finish.
    size_t RawBytes() const { return m_rawBytes; }

  private:
    void Put(char ch);
    // The text's length once `rawBytes` more bytes and the end are encoded.
    size_t FinishedLength(size_t rawBytes) const;

    std::string m_out;
    unsigned char m_held[3] = {};  // the bytes of a group not yet complete
    size_t m_heldCount = 0;
    size_t m_lineUsed = 0;
    size_t m_rawBytes = 0;
};

// A record for `size` raw bytes, encoded as above and owned by the record.
// Null when the encoded text would not fit EncodedSize (last-error
// ERROR_INVALID_DATA).
std::unique_ptr<CMailAttachment> CreateAttachment(const CString& title, const CString& fileName,
                                                  const void* data, size_t size);

// A record that owns `encoded`, base64 text as Base64LineEncoder makes it,
// with a content type for its part ("image/png"; empty: the default). Null
// when the text would not fit EncodedSize (last-error ERROR_INVALID_DATA).
std::unique_ptr<CMailAttachment> AdoptEncodedAttachment(const CString& title,
                                                        const CString& fileName,
                                                        const CString& contentType,
                                                        std::string encoded);

}  // namespace larkpost

class CMailAttachment {
  public:
    CMailAttachment() = default;
    CMailAttachment(const CMailAttachment&) = delete;
    CMailAttachment& operator=(const CMailAttachment&) = delete;

    CString GetTitle() const { return Title; }
    CString GetFileName() const { return FileName; }

    CString Title;              // name parameter of the part's Content-Type line
    CString FileName;           // filename parameter of its Content-Disposition line
    const BYTE* EncodedData{};  // base64 text, sent exactly as stored
    LONG EncodedSize{};         // number of bytes of EncodedData to send
    // The part's type ("image/png"); empty, or anything but a type and
    // subtype, gives application/octet-stream.
    CString ContentType;

  private:
    friend std::unique_ptr<CMailAttachment> larkpost::AdoptEncodedAttachment(const CString&,
                                                                             const CString&,
                                                                             const CString&,
                                                                             std::string);
    std::string m_ownedData;  // backing store of EncodedData for created records
};
