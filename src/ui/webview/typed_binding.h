// Typed bindings over WebViewKit::Bind: a C++ callable becomes a page
// function. The call's JSON argument array is decoded into the callable's
// parameters, and its result settles the page's promise:
//   void       -> resolves with null
//   Status     -> null, or rejects with the error's text
//   Result<T>  -> the value, or rejects with the error's text
//   T          -> the value
// A final parameter of type RestArgs takes every remaining argument. A
// wrong argument count rejects with "function arguments mismatch" and the
// callable does not run; an argument that does not decode rejects with the
// decoder's message; a value that cannot be written as JSON rejects with
// that error's text.
//
// What a dynamic binder checks when a function is registered holds here at
// compile time: only callables bind (anything else has no signature), and a
// callable has one result, whose error, if any, is an Error.
//
// Thread contract: bound callables run on the window's thread, one call at
// a time, synchronously.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ui/webview_kit.h"

namespace trel::ui {

using BindJson = nlohmann::ordered_json;

inline constexpr Sentinel kArgumentsMismatch{"function arguments mismatch"};

// Every argument from this parameter's position on.
struct RestArgs {
  std::vector<BindJson> values;
};

// How a call ends: status 0 resolves with `json`, -1 rejects with it.
struct Outcome {
  int status = 0;
  std::string json;
};

Outcome Reject(const Error& e);
// The decoder's message for a value that is not of the wanted kind.
Error DecodeError(const BindJson& value, const char* wanted);

// One argument into its parameter's type. Specialise for types that have
// their own decoder.
template <typename T>
struct ArgDecoder {
  static Result<T> Decode(const BindJson& value) {
    if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return Fail(DecodeError(value, "bool"));
      return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // Strict, like a typed decoder: no fractions, no wrap-around.
      if (!value.is_number_integer()) return Fail(DecodeError(value, "an integer"));
      if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return Fail(DecodeError(value, "an integer of this range"));
        }
        return static_cast<T>(n);
      }
      auto n = value.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 &&
           static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return Fail(DecodeError(value, "an integer of this range"));
      }
      return static_cast<T>(n);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return Fail(DecodeError(value, "string"));
      return value.get<std::string>();
    } else {
      try {
        return value.get<T>();
      } catch (const BindJson::exception& e) {
        return Fail(Error(e.what()));
      }
    }
  }
};

// A result value as JSON text.
template <typename T>
Result<std::string> EncodeResult(const T& value) {
  try {
    if constexpr (requires {
                    value.has_value();
                    *value;
                  } &&
                  !std::is_same_v<T, std::string>) {
      if (!value.has_value()) return std::string("null");
      return BindJson(*value).dump();
    } else {
      return BindJson(value).dump();
    }
  } catch (const BindJson::exception& e) {
    return Fail(Error(e.what()));
  }
}

namespace binding_detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {
  using Value = T;
};

template <typename F>
struct Signature : Signature<decltype(&F::operator())> {};
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};

template <typename Args>
constexpr bool HasRest() {
  constexpr size_t n = std::tuple_size_v<Args>;
  if constexpr (n == 0) {
    return false;
  } else {
    return std::is_same_v<std::tuple_element_t<n - 1, Args>, RestArgs>;
  }
}

template <typename Args, size_t I>
Status DecodeOne(const BindJson& array, Args& out) {
  using T = std::tuple_element_t<I, Args>;
  if constexpr (std::is_same_v<T, RestArgs>) {
    for (size_t k = I; k < array.size(); ++k) std::get<I>(out).values.push_back(array[k]);
    return Ok();
  } else {
    auto decoded = ArgDecoder<T>::Decode(array[I]);
    if (!decoded) return Fail(decoded.error());
    std::get<I>(out) = std::move(*decoded);
    return Ok();
  }
}

template <typename Args, size_t... I>
Status DecodeAll([[maybe_unused]] const BindJson& array, [[maybe_unused]] Args& out,
                 std::index_sequence<I...>) {
  Status status = Ok();
  // In order; the first failure stops the rest.
  (void)((status = DecodeOne<Args, I>(array, out), status.has_value()) && ...);
  return status;
}

template <typename R>
Outcome Settle(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Status>) {
    if (!result) return Reject(result.error());
    return {0, "null"};
  } else if constexpr (IsResult<T>::value) {
    if (!result) return Reject(result.error());
    auto text = EncodeResult(*result);
    if (!text) return Reject(text.error());
    return {0, std::move(*text)};
  } else {
    auto text = EncodeResult(result);
    if (!text) return Reject(text.error());
    return {0, std::move(*text)};
  }
}

}  // namespace binding_detail

// Decodes `args` (a JSON array text), calls `fn` and tells the outcome.
template <typename F>
Outcome CallTyped(F& fn, const std::string& args) {
  using Sig = binding_detail::Signature<F>;
  using Args = typename Sig::Args;
  using Return = typename Sig::Return;
  constexpr size_t count = std::tuple_size_v<Args>;
  constexpr bool rest = binding_detail::HasRest<Args>();

  BindJson array = BindJson::parse(args, nullptr, false);
  if (!array.is_array()) return Reject(Error(kArgumentsMismatch));
  if (rest ? array.size() < count - 1 : array.size() != count) {
    return Reject(Error(kArgumentsMismatch));
  }
  Args decoded{};
  if (auto s = binding_detail::DecodeAll(array, decoded, std::make_index_sequence<count>{}); !s) {
    return Reject(s.error());
  }
  if constexpr (std::is_void_v<Return>) {
    std::apply(fn, std::move(decoded));
    return {0, "null"};
  } else {
    return binding_detail::Settle(std::apply(fn, std::move(decoded)));
  }
}

// Binds `fn` as the page function `name`. Errors: the kit's (kAlreadyBound).
template <typename F>
Status BindTyped(WebViewKit& kit, const std::string& name, F fn) {
  return kit.Bind(
      name, [&kit, fn = std::move(fn)](const std::string& seq, const std::string& args) mutable {
        Outcome outcome = CallTyped(fn, args);
        kit.Return(seq, outcome.status, outcome.json);
      });
}

}  // namespace trel::ui
