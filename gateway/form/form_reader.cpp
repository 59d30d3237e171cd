#include "gateway/form/form_reader.h"

#include <strings.h>

#include <algorithm>

#include "gateway/form/file_name.h"
#include "gateway/form/header_parameters.h"
#include "gateway/form/multipart_parser.h"
#include "gateway/resource_ids.h"
#include "message/mail_attachment.h"
#include "platform/parameter_text.h"

namespace larkpost {
namespace {

// One ReadClient call asks for at most this much.
constexpr DWORD kReadChunkBytes = 64 * 1024;
// Cut before decoding, so an escaped line end such as "%0D%0A" at the end of the last value stays.
constexpr const char* kFormParameterTail = " \r\n";  // cut from a form-encoded body, as Send's

constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";
constexpr const char* kMultipart = "multipart/form-data";

FormReadRefusal Unreadable(std::string why) {
    return {IDR_HTML_FORM_UNREADABLE, std::move(why)};
}

// Hands the body to `consume` piece by piece, as it arrives, each at most
// kReadChunkBytes (what the host already holds too: a parser that keeps the
// bytes it has not used then keeps a piece, not a copy of the body), with the
// bytes of the body from the piece's start on. False when ReadClient fails
// or ends early, or `consume` refuses a piece.
template <class Consume>
bool ReadBody(CHttpServerContext* pCtxt, bool* complete, Consume&& consume) {
    const EXTENSION_CONTROL_BLOCK* ecb = pCtxt->m_pECB;
    const DWORD total = ecb->cbTotalBytes;
    const DWORD arrived = ecb->lpbData != nullptr ? std::min(ecb->cbAvailable, total) : 0;
    *complete = true;
    for (DWORD at = 0; at < arrived; at += kReadChunkBytes) {
        const DWORD size = std::min<DWORD>(arrived - at, kReadChunkBytes);
        if (!consume(std::string_view(reinterpret_cast<const char*>(ecb->lpbData) + at, size),
                     total - at)) {
            return false;
        }
    }
    std::string chunk(kReadChunkBytes, '\0');
    for (DWORD read = arrived; read < total;) {
        DWORD got = std::min<DWORD>(total - read, kReadChunkBytes);
        const DWORD wanted = got;
        if (!pCtxt->ReadClient(chunk.data(), &got) || got == 0) {
            *complete = false;
            return false;
        }
        got = std::min(got, wanted);
        if (!consume(std::string_view(chunk.data(), got), total - read)) {
            return false;
        }
        read += got;
    }
    return true;
}

// Fields of a form-encoded body, split and decoded as Send's parameters are.
void SplitUrlEncoded(std::string_view text, std::vector<FormField>* fields) {
    while (!text.empty() &&
           std::string_view(kFormParameterTail).find(text.back()) != std::string_view::npos) {
        text.remove_suffix(1);
    }
    while (!text.empty()) {
        // "a=1&&b" gives a with "1" and b with an empty value; the empty piece between is skipped.
        // Only the first "=" of a piece splits it, so "a=b=c" is a with "b=c".
        const size_t end = text.find('&');
        const std::string_view piece = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (piece.empty()) {
            continue;
        }
        const size_t equals = piece.find('=');
        FormField field;
        field.name = std::string(DecodeUrlText(piece.substr(0, equals)).View());
        if (equals != std::string_view::npos) {
            field.value = std::string(DecodeUrlText(piece.substr(equals + 1)).View());
        }
        fields->push_back(std::move(field));
    }
}

// The parts of a multipart/form-data body: fields and files.
class FormPartSink : public MultipartSink {
  public:
    FormPartSink(const FormFileLimits& limits, FormSubmission* form)
        : m_limits(limits), m_form(form) {}

    bool BeginPart(const std::vector<PartHeaderField>& fields) override {
        const PartHeaderField* disposition = nullptr;
        const PartHeaderField* type = nullptr;
        for (const PartHeaderField& field : fields) {
            const PartHeaderField** slot =
                strcasecmp(field.name.c_str(), "Content-Disposition") == 0 ? &disposition
                : strcasecmp(field.name.c_str(), "Content-Type") == 0      ? &type
                                                                           : nullptr;
            if (slot != nullptr && *slot != nullptr) {
                return Refuse(Unreadable("a part names its " + field.name + " twice"));
            }
            if (slot != nullptr) {
                *slot = &field;
            }
        }
        HeaderValue value;
        const std::string* name = nullptr;
        if (disposition == nullptr || !ParseHeaderValue(disposition->value, &value) ||
            value.value != "form-data" || (name = FindParameter(value, "name")) == nullptr) {
            return Refuse(
                Unreadable("a part has no Content-Disposition naming form-data and a field"));
        }
        const std::string* fileName = FindParameter(value, "filename");
        m_inFile = fileName != nullptr;
        if (!m_inFile) {
            m_form->fields.push_back({*name, {}});
            return true;
        }
        FormFile file;
        m_namedFile = !fileName->empty();
        file.fileName = SafeFileName(*fileName);
        HeaderValue partType;
        if (type != nullptr && ParseHeaderValue(type->value, &partType)) {
            file.contentType = partType.value;
        }
        m_form->files.push_back(std::move(file));
        // The file's text in one block: its room is bounded by what is left of
        // the body and of the files' allowance (untouched room costs no memory).
        m_encoder.Reserve(std::min(m_bodyLeft + kReadChunkBytes, m_limits.maxBytes - m_fileBytes));
        // A file input left empty sends a part without a name and without bytes:
        // it counts only if bytes come.
        return !m_namedFile || CountFile();
    }

    bool PartData(std::string_view bytes) override {
        if (!m_inFile) {
            m_form->fields.back().value += bytes;
            return true;
        }
        // Compared by subtraction so that no sum can overflow. The difference can't wrap, since
        // m_fileBytes never passes maxBytes: with a bound of 10 and 7 taken, a piece of 4 is more
        // than the 3 left and is refused before it is added.
        if (bytes.size() > m_limits.maxBytes - m_fileBytes) {
            return Refuse({IDR_HTML_ATTACHMENTS_TOO_LARGE, std::to_string(m_limits.maxBytes)});
        }
        m_fileBytes += bytes.size();
        // The first bytes of a file without a name make it count. RawBytes is still 0 only until
        // the first Append, so later pieces don't count it again.
        if (!m_namedFile && m_encoder.RawBytes() == 0 && !CountFile()) {
            return false;
        }
        m_encoder.Append(bytes.data(), bytes.size());
        return true;
    }

    bool EndPart() override {
        if (!m_inFile) {
            return true;
        }
        // One encoder serves the files in turn, so this relies on Finish leaving it empty for the
        // next one.
        FormFile& file = m_form->files.back();
        file.bytes = m_encoder.RawBytes();
        file.encoded = m_encoder.Finish();
        // Takes back the entry BeginPart pushed for a file input left empty.
        if (!m_namedFile && file.bytes == 0) {
            m_form->files.pop_back();
        }
        m_inFile = false;
        return true;
    }

    const FormReadRefusal& Refusal() const { return m_refusal; }
    // The body's bytes from the piece about to be parsed on: no file that
    // begins in it can be longer (but for the few bytes the parser carries).
    void SetBodyLeft(size_t bytes) { m_bodyLeft = bytes; }

  private:
    // Counts first and compares after: with maxFiles 2 the third file is refused, and with 0 the
    // first.
    bool CountFile() {
        if (++m_files > m_limits.maxFiles) {
            return Refuse({IDR_HTML_TOO_MANY_ATTACHMENTS, std::to_string(m_limits.maxFiles)});
        }
        return true;
    }

    bool Refuse(FormReadRefusal refusal) {
        m_refusal = std::move(refusal);
        return false;
    }

    FormFileLimits m_limits;
    FormSubmission* m_form;
    FormReadRefusal m_refusal;
    Base64LineEncoder m_encoder;
    bool m_inFile = false;
    bool m_namedFile = false;
    int m_files = 0;
    size_t m_fileBytes = 0;
    size_t m_bodyLeft = 0;
};

FormReadRefusal ReadMultipart(CHttpServerContext* pCtxt, const HeaderValue& type,
                              const FormFileLimits& limits, FormSubmission* form) {
    const std::string* boundary = FindParameter(type, "boundary");
    if (boundary == nullptr || !IsValidBoundary(*boundary)) {
        return Unreadable("its multipart boundary is missing or not one MIME allows");
    }
    FormPartSink sink(limits, form);
    MultipartParser parser(*boundary, &sink);
    bool complete = true;
    const bool read = ReadBody(pCtxt, &complete, [&](std::string_view piece, size_t left) {
        sink.SetBodyLeft(left);
        return parser.Feed(piece);
    });
    if (!complete) {
        return Unreadable("it ended before all its bytes came");
    }
    if (!read || !parser.Finish()) {
        if (parser.Error() == MultipartError::kStopped) {
            return sink.Refusal();
        }
        return Unreadable(DescribeMultipartError(parser.Error()));
    }
    return {};
}

}  // namespace

FormReadRefusal ReadFormSubmission(CHttpServerContext* pCtxt, const FormFileLimits& limits,
                                   FormSubmission* form) {
    *form = FormSubmission();
    const char* contentType = pCtxt->m_pECB->lpszContentType;
    HeaderValue type;
    if (contentType == nullptr || *contentType == '\0') {
        type.value = kUrlEncoded;
    } else if (!ParseHeaderValue(contentType, &type)) {
        // ParseHeaderValue sets the value before it reads the parameters, so a failed parse can
        // leave a known type behind. Clearing it sends the request to the refusal below.
        type.value.clear();
    }
    if (type.value == kMultipart) {
        return ReadMultipart(pCtxt, type, limits, form);
    }
    if (type.value != kUrlEncoded) {
        return Unreadable(
            "its type is neither application/x-www-form-urlencoded nor multipart/form-data");
    }
    // `body` may point into `storage`, so both stay in scope until the fields have been copied
    // out.
    CString storage;
    std::string_view body;
    if (!pCtxt->ReadRequestBody(storage, body)) {
        return Unreadable("it ended before all its bytes came");
    }
    SplitUrlEncoded(body, &form->fields);
    return {};
}

}  // namespace larkpost
