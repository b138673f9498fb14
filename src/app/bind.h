// How a table entry turns a typed C++ function into a bound method: the JSON arguments are
// decoded into the parameter types in order, the gate is passed, the result is encoded.
// Internal to the method table.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/methods.h"
#include "model/records.h"

namespace kestro::app::bind {

// When a method's body returns an error with this code, named() replaces its text, so the body
// need not know its own name.
inline constexpr std::string_view kNotYetCode = errc::kNotReady;

// What a gated method's body receives: the App and the ready Service.
struct Call {
  // Both are references and run() keeps the Call on its stack, so a body must not hold on to the
  // Call after it returns.
  App& app;
  service::Service& svc;
};

// ---- decoding one argument ----
template <typename T>
struct Decode {
  static Result<T> from(const Json& j) {
    // Null goes on to model::fromJson like an object; other kinds stop here, with the JSON type in
    // the message.
    if (!j.is_object() && !j.is_null()) return Error("expected an object, got " + std::string(j.type_name()));
    return model::fromJson<T>(j);
  }
};
template <>
struct Decode<std::string> {
  static Result<std::string> from(const Json& j) {
    if (!j.is_string()) return Error("expected a string, got " + std::string(j.type_name()));
    return j.get<std::string>();
  }
};
template <>
struct Decode<bool> {
  static Result<bool> from(const Json& j) {
    if (!j.is_boolean()) return Error("expected true or false, got " + std::string(j.type_name()));
    return j.get<bool>();
  }
};
// Whole numbers within [lo, hi]; a float with no fraction (5.0) is accepted as JS sends it.
inline Result<int64_t> wholeNumber(const Json& j, double lo, double hi, const char* what) {
  if (j.is_number_integer()) {
    // The JSON library parses non-negative integers as unsigned, so a plain 5 takes this branch.
    // The lower bound needs no test here, as both callers pass a lo of zero or less.
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      // The second test guards the cast below: a value above the int64 maximum would turn
      // negative.
      if (static_cast<double>(u) > hi || u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Error(std::string("expected ") + what + ", got " + model::jsonText(j));
      return static_cast<int64_t>(u);
    }
    const auto v = j.get<int64_t>();
    if (static_cast<double>(v) < lo || static_cast<double>(v) > hi)
      return Error(std::string("expected ") + what + ", got " + model::jsonText(j));
    return v;
  }
  if (j.is_number_float()) {
    const double d = j.get<double>();
    // The round trip through int64 drops the fraction: 5.0 comes back equal and is taken, 5.5
    // comes back as 5.0 and is refused.
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= lo && d <= hi) return static_cast<int64_t>(d);
  }
  return Error(std::string("expected ") + what + ", got " + model::jsonText(j));
}
template <>
struct Decode<int64_t> {
  // The int64 maximum is about 9.223e18, so these bounds stay just inside what the type can hold.
  static Result<int64_t> from(const Json& j) { return wholeNumber(j, -9.2e18, 9.2e18, "a whole number"); }
};
template <>
struct Decode<uint32_t> {
  static Result<uint32_t> from(const Json& j) {
    auto r = wholeNumber(j, 0, 4294967295.0, "a UID (0..4294967295)");
    if (!r) return r.error();
    // Loses nothing, because wholeNumber() has already refused values outside 0..4294967295, such
    // as 4294967296.
    return static_cast<uint32_t>(*r);
  }
};
template <typename T>
struct Decode<std::vector<T>> {
  static Result<std::vector<T>> from(const Json& j) {
    std::vector<T> out;
    // A null list counts as empty.
    if (j.is_null()) return out;
    if (!j.is_array()) return Error("expected an array, got " + std::string(j.type_name()));
    for (const auto& e : j) {
      auto r = Decode<T>::from(e);
      // out holds the elements decoded so far, so its size plus one is the one-based position: [1,
      // "x"] read as UIDs fails with "element 2".
      if (!r) return Error("element " + std::to_string(out.size() + 1) + ": " + r.error().message());
      out.push_back(std::move(*r));
    }
    return out;
  }
};
template <>
struct Decode<MenuLabels> {
  static Result<MenuLabels> from(const Json& j) {
    MenuLabels out;
    // Null means no labels, while one label that isn't a string refuses the whole set.
    if (j.is_null()) return out;
    if (!j.is_object()) return Error("expected an object, got " + std::string(j.type_name()));
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) return Error("label " + k + ": expected a string");
      out[k] = v.get<std::string>();
    }
    return out;
  }
};

// ---- encoding a result ----
inline Json toValue(const std::string& v) {
  return v;
}
inline Json toValue(bool v) {
  return v;
}
inline Json toValue(int64_t v) {
  return v;
}
inline Json toValue(uint32_t v) {
  return v;
}
inline Json toValue(const Json& v) {
  return v;
}
// Takes part only for types that model::toJson accepts, which leaves the plain overloads above to
// their own types.
template <typename T>
requires requires(const T& r) {
  model::toJson(r);
}
Json toValue(const T& r) {
  return model::toJson(r);
}
template <typename T>
Json toValue(const std::vector<T>& v) {
  // Starts as an array, so an empty vector is encoded as [] and not as null.
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toValue(e));
  return a;
}

inline Error named(std::string_view name, const Error& e) {
  // The code is kept and only the text changes; errors with another code, or none, pass through
  // untouched.
  if (e.is(kNotYetCode)) return Error(std::string(name) + ": not available yet", std::string(kNotYetCode));
  return e;
}

template <typename R>
Result<Json> finish(std::string_view name, R&& r) {
  using T = std::decay_t<R>;
  // The shape of the body's return type picks the branch at compile time: a Status gives null on
  // success, a Result its value, and anything else is encoded directly.
  if constexpr (std::is_same_v<T, Status>) {
    if (!r.ok()) return named(name, r.error());
    return Json(nullptr);
  } else if constexpr (requires {
                         r.ok();
                         r.error();
                         *r;
                       }) {
    if (!r.ok()) return named(name, r.error());
    return toValue(*r);
  } else {
    return toValue(r);
  }
}

// ---- the binder ----
template <typename T>
struct Fn : Fn<decltype(&T::operator())> {};
// Takes the signature of a lambda's call operator apart: the first parameter is the App or Call,
// the rest are the JSON arguments. Decaying lets a const std::string& parameter be stored as a
// std::string. Only a const operator matches, so a mutable lambda doesn't compile.
template <typename C, typename R, typename First, typename... A>
struct Fn<R (C::*)(First, A...) const> {
  using Ret = R;
  using Self = std::decay_t<First>;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename F, typename Args, size_t... I>
Result<Json> run(std::string_view name, Gate gate, const F& f, App& app, const Json& args, std::index_sequence<I...>) {
  using T = Fn<F>;
  // Checked before the arguments, so a call made during construction gets the gate's error
  // whatever it was given.
  if (gate == Gate::Gated) {
    if (auto st = app.ready(); !st.ok()) return st.error();
  }
  // Null counts as no arguments: it suits a method without parameters, while one with a single
  // parameter answers "expected 1 argument(s), got 0".
  const size_t given = args.is_array() ? args.size() : 0;
  if (!args.is_array() && !args.is_null()) return Error(std::string(name) + ": the arguments must be a JSON array");
  if (given != sizeof...(I))
    return Error(std::string(name) + ": expected " + std::to_string(sizeof...(I)) + " argument(s), got " +
                 std::to_string(given));
  // Default-constructed first and filled in one by one, so every parameter type needs a default
  // constructor.
  Args vals;
  Error err;
  // The fold over || below runs left to right and stops once this is set, so only the first bad
  // argument is reported: ["a", 3] for a string and a bool gives "argument 2: expected true or
  // false, got number".
  bool bad = false;
  (void)((bad ||
          [&] {
            auto r = Decode<std::tuple_element_t<I, Args>>::from(args[I]);
            if (!r) {
              err = Error(std::string(name) + ": argument " + std::to_string(I + 1) + ": " + r.error().message());
              bad = true;
            } else {
              std::get<I>(vals) = std::move(*r);
            }
            return bad;
          }()) ||
         ...);
  if (bad) return err;
  auto call = [&](auto& self) -> Result<Json> {
    if constexpr (std::is_void_v<typename T::Ret>) {
      f(self, std::move(std::get<I>(vals))...);
      return Json(nullptr);
    } else {
      return finish(name, f(self, std::move(std::get<I>(vals))...));
    }
  };
  if constexpr (std::is_same_v<typename T::Self, Call>) {
    // svc() is non-null here: the makers below pair Call only with Gate::Gated, and ready() has
    // just succeeded.
    Call c{app, *app.svc()};
    return call(c);
  } else {
    return call(app);
  }
}

template <typename F>
Method method(std::string_view name, Gate gate, F f, bool debugOnly) {
  using Args = typename Fn<F>::Args;
  // The lambda keeps name as a view, so the text must outlive the Method, as a string literal
  // does.
  return Method{name, gate,
                [name, gate, f](App& app, const Json& args) {
                  // The index sequence pairs each JSON element with its parameter: two parameters
                  // give 0 and 1.
                  return run<F, Args>(name, gate, f, app, args, std::make_index_sequence<std::tuple_size_v<Args>>{});
                },
                debugOnly};
}

// A gated method: f(Call&, args...) runs only once the Service is ready.
template <typename F>
Method gated(std::string_view name, F f) {
  static_assert(std::is_same_v<typename Fn<F>::Self, Call>, "a gated method takes Call& first");
  return method(name, Gate::Gated, std::move(f), false);
}
// An ungated method: f(App&, args...) never fails for readiness.
template <typename F>
Method ungated(std::string_view name, F f, Gate gate = Gate::Open) {
  static_assert(std::is_same_v<typename Fn<F>::Self, App>, "an ungated method takes App& first");
  // With the default gate run() skips ready(); passing Gate::Gated makes it check first, though f
  // still takes App&.
  return method(name, gate, std::move(f), false);
}
template <typename F>
Method debugGated(std::string_view name, F f) {
  // Gated like the others; run() doesn't look at debugOnly, which is only recorded in the Method.
  return method(name, Gate::Gated, std::move(f), true);
}

}  // namespace kestro::app::bind
