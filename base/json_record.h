#pragma once
// Records declare their JSON fields once; reading and writing both come from
// that one declaration.
//
//   template <> struct orvek::json::RecordTraits<Word> {
//     static constexpr std::string_view name = "Word";
//     static constexpr std::size_t array_min = 3;   // shorter arrays fail
//     static constexpr auto fields = std::make_tuple(
//         field("text", &Word::text, kRequired), ...,
//         field("speaker", &Word::speaker, kOmitWhenAbsent));
//     static Word defaults() { return {}; }         // optional
//   };
//
// Reading accepts the object form (keys exact, unknown keys skipped, repeated
// key -> "duplicate field `x`", missing required key -> "missing field `x`",
// missing other keys take the field's value in defaults()) and the array form
// (values in declared order; fewer than array_min -> "invalid length N,
// expected struct X with M elements"; more than the fields -> an error;
// a missing tail takes the defaults).
// Enums declare their JSON names in EnumTraits and read from a name or from a
// one-key object {"name": null}.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace orvek::json {

inline constexpr unsigned kRequired = 1;        // object form: missing key fails
inline constexpr unsigned kOmitWhenAbsent = 2;  // writing: an empty optional leaves the key out

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, unsigned flags = 0) {
  return Field<R, M>{name, member, flags};
}

template <class R>
struct RecordTraits;  // specialised per record

template <class E>
struct EnumTraits;  // specialised per enum: name, names (array in value order)

// ---- reading context --------------------------------------------------------

class ReadContext {
 public:
  // Records the first error; always returns false so callers can `return ctx.fail(...)`.
  bool fail(std::string message, const Value& at);
  bool type_error(const Value& got, std::string_view expected, const Value& at);
  bool type_error(const Value& got, std::string_view expected) { return type_error(got, expected, got); }

  // The key is kept as a view: it is a field's name or a key of the tree
  // being read, and both outlive the read.
  void push(std::string_view key) { path_.push_back({key, 0, true}); }
  void push(std::size_t index) { path_.push_back({{}, index, false}); }
  void pop() { path_.pop_back(); }

  // Set when the tree being read is the reader's own and used once: strings
  // and raw values are moved out of it instead of copied.
  bool takes() const { return takes_; }
  void set_takes(bool takes) { takes_ = takes; }

  Error take_error() { return std::move(error_); }

 private:
  struct Step {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };
  std::string path_text() const;

  std::vector<Step> path_;
  Error error_;
  bool failed_ = false;
  bool takes_ = false;
};

// How a value of the given kind is described in a type error.
std::string describe(const Value& v);

template <class T, class Enable = void>
struct Codec;

template <class T>
bool read_value(const Value& v, T& out, ReadContext& ctx) {
  return Codec<T>::read(v, out, ctx);
}
template <class T>
void write_value(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// ---- scalar codecs ------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(const Value& v, bool& out, ReadContext& ctx) {
    if (v.kind() != Kind::Bool) return ctx.type_error(v, "a boolean");
    out = v.as_bool();
    return true;
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <>
struct Codec<double> {
  static bool read(const Value& v, double& out, ReadContext& ctx) {
    if (!v.is_number()) return ctx.type_error(v, "f64");
    out = v.as_double();
    return true;
  }
  static void write(Writer& w, double d) { w.number(d); }
};

// Unsigned counts accept only integer tokens in range.
template <class U>
struct Codec<U, std::enable_if_t<std::is_integral_v<U> && std::is_unsigned_v<U> &&
                                 !std::is_same_v<U, bool>>> {
  static constexpr std::string_view expected() {
    if constexpr (sizeof(U) == 1) return "u8";
    else if constexpr (sizeof(U) == 2) return "u16";
    else if constexpr (sizeof(U) == 4) return "u32";
    else return "u64";
  }
  static bool read(const Value& v, U& out, ReadContext& ctx) {
    if (v.kind() == Kind::UInt) {
      if (v.as_uint() > static_cast<std::uint64_t>(static_cast<U>(-1))) {
        return ctx.fail("invalid value: " + describe(v) + ", expected " + std::string(expected()), v);
      }
      out = static_cast<U>(v.as_uint());
      return true;
    }
    if (v.kind() == Kind::Int) {
      return ctx.fail("invalid value: " + describe(v) + ", expected " + std::string(expected()), v);
    }
    return ctx.type_error(v, expected());
  }
  static void write(Writer& w, U u) { w.number(static_cast<std::uint64_t>(u)); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I>>> {
  static constexpr std::string_view expected() {
    if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  }
  static bool read(const Value& v, I& out, ReadContext& ctx) {
    if (v.kind() == Kind::UInt || v.kind() == Kind::Int) {
      bool fits = v.kind() == Kind::UInt
                      ? v.as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())
                      : v.as_int() >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
      if (!fits) {
        return ctx.fail("invalid value: " + describe(v) + ", expected " + std::string(expected()), v);
      }
      out = v.kind() == Kind::UInt ? static_cast<I>(v.as_uint()) : static_cast<I>(v.as_int());
      return true;
    }
    return ctx.type_error(v, expected());
  }
  static void write(Writer& w, I i) { w.number(static_cast<std::int64_t>(i)); }
};

template <>
struct Codec<std::string> {
  static bool read(const Value& v, std::string& out, ReadContext& ctx) {
    if (v.kind() != Kind::String) return ctx.type_error(v, "a string");
    if (ctx.takes()) {
      out = std::move(const_cast<Value&>(v).string_ref());
    } else {
      out = v.as_string();
    }
    return true;
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<Value> {
  static bool read(const Value& v, Value& out, ReadContext& ctx) {
    if (ctx.takes()) {
      out = std::move(const_cast<Value&>(v));
    } else {
      out = v;
    }
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// Null and a missing key both mean absent.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(const Value& v, std::optional<T>& out, ReadContext& ctx) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!read_value(v, inner, ctx)) return false;
    out = std::move(inner);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o) write_value(w, *o);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(const Value& v, std::vector<T>& out, ReadContext& ctx) {
    if (v.kind() != Kind::Array) return ctx.type_error(v, "a sequence");
    out.clear();
    out.reserve(v.items().size());
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      ctx.push(i);
      T item{};
      if (!read_value(v.items()[i], item, ctx)) return false;
      ctx.pop();
      out.push_back(std::move(item));
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) write_value(w, item);
    w.end_array();
  }
};

// Maps come out in byte order of their keys. A repeated key is an error rather
// than a silent choice between two values.
template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(const Value& v, std::map<std::string, T>& out, ReadContext& ctx) {
    if (v.kind() != Kind::Object) return ctx.type_error(v, "a map");
    out.clear();
    for (const Member& m : v.members()) {
      ctx.push(m.key);
      T item{};
      if (!read_value(m.value, item, ctx)) return false;
      if (!out.emplace(m.key, std::move(item)).second) {
        return ctx.fail("duplicate key `" + m.key + "`", m.value);
      }
      ctx.pop();
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, T>& items) {
    w.begin_object();
    for (const auto& [k, item] : items) {
      w.key(k);
      write_value(w, item);
    }
    w.end_object();
  }
};

// ---- enums ---------------------------------------------------------------------

bool read_enum_index(const Value& v, std::string_view enum_name, const std::string_view* names,
                     std::size_t count, std::size_t& index, ReadContext& ctx);

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static bool read(const Value& v, E& out, ReadContext& ctx) {
    std::size_t index = 0;
    if (!read_enum_index(v, EnumTraits<E>::name, EnumTraits<E>::names.data(),
                         EnumTraits<E>::names.size(), index, ctx)) {
      return false;
    }
    out = static_cast<E>(index);
    return true;
  }
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static std::string_view enum_name(E e) {
    auto i = static_cast<std::size_t>(e);
    return i < EnumTraits<E>::names.size() ? EnumTraits<E>::names[i] : std::string_view("?");
  }
};

template <class E>
std::string_view enum_json_name(E e) {
  return Codec<E>::enum_name(e);
}

// ---- records -------------------------------------------------------------------

template <class R, class = void>
struct HasDefaults : std::false_type {};
template <class R>
struct HasDefaults<R, std::void_t<decltype(RecordTraits<R>::defaults())>> : std::true_type {};

template <class R>
R record_defaults() {
  if constexpr (HasDefaults<R>::value) return RecordTraits<R>::defaults();
  else return R{};
}

template <class R>
struct Codec<R, std::void_t<decltype(RecordTraits<R>::fields)>> {
  using Traits = RecordTraits<R>;
  static constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Traits::fields)>>;

  static std::string expectation() { return "struct " + std::string(Traits::name); }

  static bool read(const Value& v, R& out, ReadContext& ctx) {
    out = record_defaults<R>();
    if (v.kind() == Kind::Object) return read_object(v, out, ctx);
    if (v.kind() == Kind::Array) return read_array(v, out, ctx);
    return ctx.type_error(v, expectation());
  }

  static bool read_object(const Value& v, R& out, ReadContext& ctx) {
    std::array<bool, kFieldCount> seen{};
    for (const Member& m : v.members()) {
      if (!read_known_member(m, seen, out, ctx, std::make_index_sequence<kFieldCount>{})) return false;
    }
    return check_required(v, seen, ctx, std::make_index_sequence<kFieldCount>{});
  }

  // Unknown keys are skipped.
  template <std::size_t... I>
  static bool read_known_member(const Member& m, std::array<bool, kFieldCount>& seen, R& out,
                                ReadContext& ctx, std::index_sequence<I...>) {
    bool matched = false;
    bool ok = true;
    ((!matched && std::get<I>(Traits::fields).name == m.key
          ? (matched = true, ok = read_member(std::get<I>(Traits::fields), I, m, seen, out, ctx))
          : false),
     ...);
    return ok;
  }

  template <std::size_t... I>
  static bool check_required(const Value& v, const std::array<bool, kFieldCount>& seen,
                             ReadContext& ctx, std::index_sequence<I...>) {
    bool ok = true;
    ((ok && (std::get<I>(Traits::fields).flags & kRequired) && !seen[I]
          ? (ok = ctx.fail("missing field `" + std::string(std::get<I>(Traits::fields).name) + "`", v))
          : false),
     ...);
    return ok;
  }

  template <class F>
  static bool read_member(const F& f, std::size_t index, const Member& m,
                          std::array<bool, kFieldCount>& seen, R& out, ReadContext& ctx) {
    if (seen[index]) return ctx.fail("duplicate field `" + std::string(f.name) + "`", m.value);
    seen[index] = true;
    ctx.push(f.name);
    if (!read_value(m.value, out.*(f.member), ctx)) return false;
    ctx.pop();
    return true;
  }

  static bool read_array(const Value& v, R& out, ReadContext& ctx) {
    const auto& items = v.items();
    if (items.size() < Traits::array_min) {
      return ctx.fail("invalid length " + std::to_string(items.size()) + ", expected " + expectation() +
                          " with " + std::to_string(kFieldCount) + " elements",
                      v);
    }
    if (items.size() > kFieldCount) {
      return ctx.fail(
          "invalid length " + std::to_string(items.size()) + ", expected fewer elements in array", v);
    }
    return read_elements(items, out, ctx, std::make_index_sequence<kFieldCount>{});
  }

  // Elements past the end keep their defaults.
  template <std::size_t... I>
  static bool read_elements(const Value::Array& items, R& out, ReadContext& ctx,
                            std::index_sequence<I...>) {
    bool ok = true;
    ((ok && I < items.size() ? (ok = read_element(items[I], I, out.*(std::get<I>(Traits::fields).member), ctx))
                             : false),
     ...);
    return ok;
  }

  template <class M>
  static bool read_element(const Value& item, std::size_t index, M& member, ReadContext& ctx) {
    ctx.push(index);
    if (!read_value(item, member, ctx)) return false;
    ctx.pop();
    return true;
  }

  static void write(Writer& w, const R& r) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, r, f), ...); }, Traits::fields);
    w.end_object();
  }

  template <class F>
  static void write_field(Writer& w, const R& r, const F& f) {
    const auto& value = r.*(f.member);
    if constexpr (IsOptional<std::decay_t<decltype(value)>>::value) {
      if ((f.flags & kOmitWhenAbsent) && !value) return;
    }
    w.key(f.name);
    write_value(w, value);
  }

  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};
};

// ---- entry points ----------------------------------------------------------------

// From an already parsed value (the strict reader's own tree). Errors carry
// the path and the value's offset; `locate` turns the offset into a line and
// column when the source text is at hand.
template <class T>
Result<T, Error> read(const Value& v) {
  ReadContext ctx;
  T out{};
  if (!read_value(v, out, ctx)) return fail(ctx.take_error());
  return out;
}

// As `read`, from a tree the caller owns and reads once: its strings and raw
// values are moved into the result (left empty in the tree), not copied.
// The result and its errors are those of `read`.
template <class T>
Result<T, Error> read_taking(Value& v) {
  ReadContext ctx;
  ctx.set_takes(true);
  T out{};
  if (!read_value(static_cast<const Value&>(v), out, ctx)) return fail(ctx.take_error());
  return out;
}

// From JSON text: parse, then read; errors carry line and column. The first
// pass leaves offsets out (quicker); a failure is read again with them.
template <class T>
Result<T, Error> read_text(std::string_view text, const ParseOptions& options = {}) {
  if (options.offsets) {
    ParseOptions quick = options;
    quick.offsets = false;
    if (auto parsed = parse(text, quick)) {
      if (auto result = read_taking<T>(*parsed)) return result;
    }
  }
  auto parsed = parse(text, options);
  if (!parsed) return fail(std::move(parsed).error());
  auto result = read<T>(*parsed);
  if (!result) {
    Error e = std::move(result).error();
    locate(e, text);
    return fail(std::move(e));
  }
  return result;
}

template <class T>
void write(Writer& w, const T& value) {
  write_value(w, value);
}

template <class T>
std::string to_compact(const T& value) {
  Writer w(Writer::Layout::Compact);
  write_value(w, value);
  return w.take();
}

template <class T>
std::string to_pretty(const T& value) {
  Writer w(Writer::Layout::Pretty);
  write_value(w, value);
  return w.take();
}

}  // namespace orvek::json
