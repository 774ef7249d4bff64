// Hiding credentials in texts before they reach a report: passwords in
// URLs and the values of token-, secret- and password-like parameters.
#pragma once

#include <string>
#include <string_view>

namespace kryvane::selfcheck {

// `s` with the password of every "scheme://user:password@" replaced by
// "***", and the value of every secret name replaced by "***": a name that
// holds token, secret, password, passwd, api key, auth, signature or
// credential, written as a parameter (name=value), a JSON member
// ("name":"value") or a header (Name: value, after an authentication
// scheme such as Bearer). Bearer tokens and Basic credentials are hidden
// wherever they stand.
std::string RedactText(std::string_view s);

// A URL text with its password and secret query values hidden; texts that
// do not parse as a URL go through RedactText.
std::string RedactURL(std::string_view raw);

// The second replacement of RedactText alone (secret parameter values).
std::string redactParameters(std::string_view s);

}  // namespace kryvane::selfcheck
