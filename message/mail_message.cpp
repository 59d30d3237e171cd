// Construction and the header block of CMailMessage.
#include "message/mail_message.h"

#include "message/date_text.h"
#include "platform/ctime.h"

namespace {

// A header value with every CR and LF turned into a blank, so that no value
// can end its line or add lines to the block.
CString HeaderValue(const CString& value) {
    CString text(value);
    text.Replace('\r', ' ');
    text.Replace('\n', ' ');
    return text;
}

// The display texts of one list, joined with "," and no blank.
CString JoinDisplayTexts(const CArray<CMailAddress>& list) {
    CString text;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += list[i].GetDisplayText();
    }
    return text;
}

}  // namespace

CMailMessage::CMailMessage() : XMailer("Tavimere v1.3") {}

CMailMessage::~CMailMessage() = default;

CString CMailMessage::BuildHeader() const {
    const CString date = larkpost::FormatDateText(CTime::GetCurrentTime().GetTime());
    const CString from = HeaderValue(From.GetDisplayText());
    const CString to = HeaderValue(JoinDisplayTexts(ToRecipients));
    const CString cc = HeaderValue(JoinDisplayTexts(CcRecipients));
    const CString subject = HeaderValue(Subject);
    const CString mailer = HeaderValue(XMailer);

    CString header;
    if (!cc.IsEmpty()) {
        header.Format("From: %s\r\nTo: %s\r\nCc: %s\r\nSubject: %s\r\nDate: %s\r\nX-Mailer: %s\r\n",
                      from.GetString(), to.GetString(), cc.GetString(), subject.GetString(),
                      date.GetString(), mailer.GetString());
    } else {
        header.Format("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nX-Mailer: %s\r\n",
                      from.GetString(), to.GetString(), subject.GetString(), date.GetString(),
                      mailer.GetString());
    }
    if (!ReplyTo.EmailAddress.IsEmpty()) {
        header.AppendFormat("Reply-To: %s\r\n", HeaderValue(ReplyTo.GetDisplayText()).GetString());
    }
    if (!Attachments.IsEmpty()) {
        header += "MIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n";
    }
    header += "\r\n";
    return header;
}
