// A SendForm that names one of the operator's forms (`form=NAME`): the
// checks of its fields against the form's section (the fields only the form
// sets, the required ones, the visitor's address) and the mail's addresses
// and text as the form gives them. Pure functions of the fields and the
// immutable policy; any thread.
#pragma once

#include <string>
#include <vector>

#include "gateway/form/form_fields.h"
#include "gateway/policy/operator_policy.h"
#include "gateway/send_checks.h"
#include "message/mail_message.h"

namespace larkpost {

// The first of the form's checks that fails, or page 0: page 129 naming a
// field the form sets that the page sent (to, cc, bcc, server, okpage, in
// that order), page 127 naming a required field missing or blank, or the
// reply-to-field when it holds no single address (or holds CR, LF or NUL).
PageRefusal CheckDefinedFormFields(const FormDefinition& form, const SendFormFields& fields);

// Addresses `message` as the form says: its to, cc and bcc; From the relay's
// sender, else the visitor's address from the reply-to-field, which is also
// Reply-To. The fields must have passed CheckDefinedFormFields. Returns the
// number of recipients.
int AddressDefinedForm(const OperatorPolicy& policy, const FormDefinition& form,
                       const SendFormFields& fields, CMailMessage* message);

// The visitor's address (the email address alone) from the form's
// reply-to-field, or "" when it sets none or the field holds no single address.
std::string DefinedFormVisitorAddress(const FormDefinition& form, const SendFormFields& fields);

// The fields shown in the mail's text after the body: the page's from and
// subjectprefix (which a form does not use as headers) when sent, then the
// other fields in form order.
std::vector<FormField> DefinedFormTextFields(const SendFormFields& fields);

}  // namespace larkpost
