/*
 * Turns decoding failures into message texts and holds the two readers that need no template: unit
 * variant names and floats. The error helpers format a text and hand it to the value or member at
 * fault, whose fail call throws, so control doesn't return to the codec. The Source passed down by
 * the codecs picks the wording, and in one case the verdict, where text and kept values differ.
 */
#include "base/json.hpp"

#include <cmath>

namespace qz_base::json {

namespace detail {

std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

void unknown_field(const Member& m, std::span<const std::string_view> names) {
  m.fail(fmt::format("unknown field `{}`, {}", m.key(), expected_names(names, "there are no fields")));
}

void unknown_variant(ValueRef at, std::string_view name, std::span<const std::string_view> names) {
  // Replaced before formatting, so the rejected input never enters the message while a secret
  // field is being read.
  if (RedactValues::active()) name = "<redacted>";
  at.fail(fmt::format("unknown variant `{}`, {}", name, expected_names(names, "there are no variants")));
}

void invalid_value(ValueRef v, std::string_view expected) {
  v.fail(fmt::format("invalid value: {}, expected {}", v.unexpected(), expected));
}

// The length is passed in because it can differ from the container's size: a tagged array of two
// elements reports 1, its tag not counted.
void invalid_length(ValueRef container, std::size_t length, std::string_view expected) {
  container.fail_at_end(fmt::format("invalid length {}, expected {}", length, expected));
}

void missing_field(ValueRef object, std::string_view name) {
  object.fail_at_end(fmt::format("missing field `{}`", name));
}

void duplicate_field(const Member& m) { m.fail(fmt::format("duplicate field `{}`", m.key())); }

void too_many(ValueRef array, std::size_t taken, Source source) {
  if (source == Source::kept) {
    array.fail_at_end(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
  }
  // Callers check that the array is longer than `taken`, so this index exists: with 2 taken from
  // 4, the error points at the third element.
  array.at(taken).fail("trailing characters");
}

std::size_t read_variant_name(ValueRef v, std::span<const std::string_view> names, Source source,
                              bool object_form, std::size_t fallback) {
  auto lookup = [&](ValueRef at, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    if (fallback != npos) return fallback;
    unknown_variant(at, name, names);
  };

  if (v.is_string()) return lookup(v, v.string_unchecked());
  if (!object_form) v.invalid_type("variant identifier");

  if (v.is_object()) {
    if (v.size() != 1) {
      if (source == Source::kept) v.fail("invalid value: map, expected map with a single key");
      v.fail("expected value");
    }
    const Member m = *v.members().begin();
    const std::size_t index = [&] {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == m.key()) return i;
      }
      if (fallback != npos) return fallback;
      // Fails on the member rather than through unknown_variant, which needs a ValueRef.
      m.fail(fmt::format("unknown variant `{}`, {}",
                         RedactValues::active() ? std::string_view("<redacted>") : m.key(),
                         expected_names(names, "there are no variants")));
    }();
    const ValueRef value = m.value();
    const bool empty_object = value.is_object() && value.size() == 0;
    // Applies to a fallback match too. With a known name `a`, {"a":{}} passes from a kept value
    // but is refused from text.
    if (!value.is_null() && !(source == Source::kept && empty_object)) value.invalid_type("unit");
    return index;
  }
  if (source == Source::kept) v.invalid_type("string or map");
  v.fail("expected value");
}

}  // namespace detail

// Reading goes through the double codec, so integers are accepted and a wrong kind is reported as
// expecting f64, not f32.
void Codec<float>::decode(ValueRef v, float& out, Source source) {
  double d = 0;
  Codec<double>::decode(v, d, source);
  // A number beyond float's range would become an infinity, which JSON cannot carry back.
  const float f = static_cast<float>(d);
  // 1e39 is refused here, while 1e-60 rounds to zero and passes; `out` is untouched on failure.
  if (std::isinf(f)) detail::invalid_value(v, "f32");
  out = f;
}

}  // namespace qz_base::json
