// The small page the user's browser shows once a sign-in has come back to the loopback listener,
// worded in the language the browser asks for.
#pragma once

#include <string>
#include <string_view>

namespace kestro::auth {

enum class SignInOutcome { Finished, Failed, Foreign };

// One of the interface's languages ("ro", "en", "ja", ...) picked from an Accept-Language header
// by its weights; "en" when none of them is asked for.
std::string pickLanguage(std::string_view acceptLanguage);

// The whole HTML document for the outcome, in the picked language, its text escaped.
std::string signInPage(SignInOutcome outcome, std::string_view acceptLanguage);

}  // namespace kestro::auth
