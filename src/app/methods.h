// The one table of bound methods, shared by every front: each entry decodes its JSON arguments,
// passes the readiness gate when it is gated, runs and encodes its result as JSON.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "model/result.h"

namespace kestro::app {

enum class Gate { Gated, Open, Waits };

struct Method {
  std::string_view name;
  Gate gate;
  // args is the JSON array of the call's arguments; the result's JSON value (null for none).
  std::function<Result<Json>(App&, const Json& args)> run;
  bool debugOnly = false;  // listed only when KESTRO_DEBUG_METHODS=1 (end-to-end tests)
};

// Every bound method (debug-only ones excluded unless enabled).
std::span<const Method> methods();
const Method* findMethod(std::string_view name);

// One bound call. The result is the JSON text of the method's result ("null" when it has none);
// the error is the text the interface receives.
Result<std::string> invoke(App& app, std::string_view method, const Json& args);
// The same with the arguments as the text of a JSON array.
Result<std::string> invoke(App& app, std::string_view method, std::string_view argsJson);

// What a failed call sends to the page: {"error": text} plus, when the error or a cause carries a
// code, "code" and "detail" (the text of what that coded error wraps: a server's reply, a path),
// so that the page can word a known code in the user's language.
Json errorReply(const Error& e);

// The answer of a method whose core operation is not built yet: "<Method>: not available yet".
Error notYet();

}  // namespace kestro::app
