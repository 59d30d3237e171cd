// CMailMessage: one outgoing mail: sender, reply-to, the three recipient
// lists, subject, mailer text, the dot-stuffed body (plain text, or HTML),
// maybe an HTML alternative to it, and a list of attachment records it does
// not own. Belongs to one request's thread;
// BuildHeader reads only the message, the clock, the zone data, the random
// source and the host's name.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "message/body_text.h"
#include "message/mail_address.h"
#include "message/mail_attachment.h"
#include "platform/carray.h"
#include "platform/cstring.h"
#include "platform/windows_types.h"

// Selects one of a message's three recipient lists.
enum class RecipientKind : std::int32_t { To = 0, Cc = 1, Bcc = 2 };

class CMailMessage {
  public:
    CMailMessage();
    CMailMessage(const CMailMessage&) = delete;
    CMailMessage& operator=(const CMailMessage&) = delete;
    // Virtual so that a class deriving a header of its own is destroyed whole.
    virtual ~CMailMessage();

    // The complete header block, ending with the empty line: From, To, Cc,
    // Subject, Date, X-Mailer, Reply-To, a new Message-ID on each call, and
    // the MIME lines of a multipart message (mixed with attachments, else
    // alternative with an HTML alternative), of an HTML body, or of text
    // outside short-lined US-ASCII (charset; 8bit, 7bit or quoted-printable). CR and LF inside
    // values become blanks; the words of header text outside US-ASCII (the
    // Subject, display names, X-Mailer) become RFC 2047 encoded-words and
    // their lines fold at 78 characters; a line of US-ASCII text over the
    // 998-octet limit is folded. An 8-bit plain-text body is labelled 8bit:
    // the header for a server that takes 8-bit data. Reads the clock and the
    // time zone anew on each call. Safe from many threads on distinct or
    // shared messages.
    virtual CString BuildHeader() const;

    // The same header block for a server that does not take 8-bit data: an
    // 8-bit plain-text body is labelled quoted-printable, as the transfer
    // then sends it. Otherwise the same as BuildHeader.
    virtual CString BuildSevenBitHeader() const;

    // Whether the message carries 8-bit bytes on the wire unless it is sent
    // otherwise: a plain-text body with a byte of 0x80 or above that would
    // go as it is (not quoted-printable for a long line). Header text never
    // does (its 8-bit words are encoded); a multipart text part is always
    // quoted-printable and attachments base64.
    bool NeedsEightBitTransport() const;

    // Stores `text` as the body: every lone LF and lone CR becomes CR LF, then
    // line-initial dots are doubled, in one pass. Replaces any earlier body.
    void SetBody(const CString& text);
    void SetBody(const char* text);
    void SetBody(std::string_view text);

    // Points the message at `text` as its body instead of storing a copy:
    // the transfer prepares it on its way to the wire exactly as SetBody
    // would have stored it (the typed text; for a URL-encoded one, what it
    // decodes to), so a large body is never held twice. `text` must
    // outlive every use of the message. Replaces any earlier body (Body is
    // then empty); SetBody replaces this one.
    void SetBodyReference(std::string_view text,
                          larkpost::BodyForm form = larkpost::BodyForm::Typed);
    // The text SetBodyReference named (empty when none, or after SetBody),
    // and its form.
    std::string_view GetBodyReference() const { return BodyReference; }
    larkpost::BodyForm GetBodyReferenceForm() const { return ReferenceForm; }

    // Reads what the header and the transfer need to know of a body
    // SetBodyReference points to, unless that is done: they would read it
    // when they first ask. For a caller with time to spare before then.
    void PrepareBody() const;

    // Whether the body travels quoted-printable: a line of it, as prepared,
    // over the 998-octet limit.
    bool BodyNeedsQuotedPrintable() const;
    // Whether the body holds a byte of 0x80 or above, and the charset that
    // names its bytes (preparation adds only ASCII, so the stored and the
    // referenced text agree).
    bool BodyHoldsEightBit() const;
    const char* BodyCharset() const;

    // Stores `html` (prepared as SetBody prepares a body) as an HTML
    // rendering of the same text beside Body: the mail is then
    // multipart/alternative, Body's text/plain part first, or, with
    // attachments, multipart/mixed holding that alternative and then the
    // attachments. Each of its parts travels quoted-printable.
    void SetHtmlAlternative(std::string_view html);
    bool HasHtmlAlternative() const { return HtmlAlternativeSet; }
    // The stored HTML text (prepared, dot-stuffed); empty when none.
    const CString& HtmlAlternative() const { return HtmlAlternativeText; }

    // Inserts one dot before every dot that begins a line (first character, or
    // directly after a LF). Changes nothing else. Linear in the text.
    static void StuffDots(CString& text);

    // Appends a copy to the selected list; returns its index.
    int AddRecipient(const CMailAddress& address, RecipientKind kind);
    int GetRecipientCount(RecipientKind kind) const;
    // A copy of entry `index`, which must be below GetRecipientCount(kind).
    CMailAddress GetRecipient(int index, RecipientKind kind) const;

    // Splits free text at commas and semicolons into "name <address>" or bare
    // address entries and appends the non-empty ones to the selected list.
    // FALSE with last-error ERROR_INVALID_DATA when an entry's first ">" comes
    // before its first "<"; entries before it stay in the list, the rest of
    // the text is not read.
    BOOL ParseRecipients(const CString& text, RecipientKind kind);

    CMailAddress From;
    CString Subject;
    CString XMailer;
    CMailAddress ReplyTo;
    CString Body;
    // Body is HTML: labelled text/html (always with its charset and
    // encoding), its part so in a multipart mail. Without it, text/plain.
    bool BodyIsHtml = false;
    CArray<CMailAddress> ToRecipients;
    CArray<CMailAddress> CcRecipients;
    CArray<CMailAddress> BccRecipients;
    CArray<CMailAttachment*, CMailAttachment*> Attachments;

  private:
    CString HtmlAlternativeText;  // see SetHtmlAlternative
    bool HtmlAlternativeSet = false;
    std::string_view BodyReference;  // not owned; see SetBodyReference
    larkpost::BodyForm ReferenceForm = larkpost::BodyForm::Typed;
    // Of BodyReference, read once, on the first question; the lock lets
    // threads building headers of one message share that.
    mutable std::mutex ShapeLock;
    mutable bool ShapeKnown = false;
    mutable larkpost::BodyShape ReferenceShape;
    const larkpost::BodyShape& ReferenceShapeNow() const;

    // BuildHeader, or with `sevenBit` BuildSevenBitHeader.
    CString ComposeHeader(bool sevenBit) const;

    CArray<CMailAddress>& ListOf(RecipientKind kind);
    const CArray<CMailAddress>& ListOf(RecipientKind kind) const;
};
