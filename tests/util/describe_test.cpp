/*
 * Checks the helpers built on Boost.Describe: the debug text they produce, visiting fields in
 * order with read and write access, enumerator names, and hashing. Sample types in ostrand::sample
 * cover an enum, an empty struct, a plain record, and a record with its own debug text. They also
 * cover a variant wrapper, a nested record with optional and variant fields, and a template record
 * described inside its body. Each test builds values of these types and compares the output with
 * fixed expectations.
 */
#include "util/describe.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <absl/hash/hash_testing.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/hash_check.hpp"
#include "util/debug.hpp"

namespace ostrand::sample {

enum class Colour : std::uint8_t { Red, Green };
// Registers both enumerators so that debug and enumerator_name can turn a Colour into its name.
BOOST_DESCRIBE_ENUM(Colour, Red, Green)

struct Empty {
  bool operator==(const Empty&) const = default;
};
// Described with no bases and no members, so its debug text is the bare type name, as the table in
// DebugTextsInTheRecordForm expects.
BOOST_DESCRIBE_STRUCT(Empty, (), ())

struct Pixel {
  std::uint16_t x = 0;
  Colour colour = Colour::Red;
  bool operator==(const Pixel&) const = default;
};
BOOST_DESCRIBE_STRUCT(Pixel, (), (x, colour))

// A tuple variant: its own debug text, its hash from the description.
struct Tagged {
  std::uint32_t tag = 0;
  bool operator==(const Tagged&) const = default;
};
BOOST_DESCRIBE_STRUCT(Tagged, (), (tag))
void debug_write(DebugWriter& w, const Tagged& v) {
  w.tuple("Tagged", v.tag);
}

// Derives from the variant rather than aliasing it, so Shape is a distinct type in this namespace;
// debug prints only the alternative it holds, with no wrapper text, as the expected Tagged(2)
// shows.
struct Shape : std::variant<Empty, Pixel, Tagged> {
  using variant::variant;
};

struct Picture {
  std::string title;
  std::vector<Pixel> pixels;
  std::optional<std::int8_t> scale;
  Shape frame;
  std::variant<Empty, Tagged> mark;
  bool operator==(const Picture&) const = default;
};
BOOST_DESCRIBE_STRUCT(Picture, (), (title, pixels, scale, frame, mark))

// A template record: described inside its body.
template <class T>
struct Boxed {
  T value;
  bool operator==(const Boxed&) const = default;
  BOOST_DESCRIBE_CLASS(Boxed, (), (value), (), ())
};

using ostrand::AbslHashValue;

}  // namespace ostrand::sample

namespace ostrand {
namespace {

using sample::Colour;
using sample::Picture;
using sample::Pixel;

TEST(Described, DebugTextsInTheRecordForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each entry pairs text built up front with its expectation, so one loop reports every mismatch.
  // The Picture case escapes the quote inside a string, prints the optional as Some(-2) and prints
  // variant fields as their alternative; the template case prints the full qualified template
  // argument.
  const Case cases[] = {
      {debug(Colour::Green), "Green"},
      {debug(sample::Empty{}), "Empty"},
      {debug(Pixel{3, Colour::Green}), "Pixel { x: 3, colour: Green }"},
      {debug(sample::Tagged{7}), "Tagged(7)"},
      {debug(sample::Shape(sample::Tagged{2})), "Tagged(2)"},
      {debug(Picture{"a\"b", {Pixel{}}, std::int8_t{-2}, Pixel{1, Colour::Red}, sample::Tagged{5}}),
       "Picture { title: \"a\\\"b\", pixels: [Pixel { x: 0, colour: Red }], scale: Some(-2), "
       "frame: Pixel { x: 1, colour: Red }, mark: Tagged(5) }"},
      {fmt::format("{}", Pixel{9, Colour::Red}), "Pixel { x: 9, colour: Red }"},
      {debug(sample::Boxed<Pixel>{Pixel{1, Colour::Red}}),
       "Boxed<ostrand::sample::Pixel> { value: Pixel { x: 1, colour: Red } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Described, FieldsVisitedInDeclarationOrder) {
  std::vector<std::string> names;
  // The visitor receives each field name with a reference to the field; the names come back in the
  // order of the BOOST_DESCRIBE_STRUCT list.
  for_each_field(Picture{}, [&](std::string_view name, const auto&) { names.emplace_back(name); });
  EXPECT_EQ(names, (std::vector<std::string>{"title", "pixels", "scale", "frame", "mark"}));

  Pixel pixel;
  // On a non-const record the visitor receives mutable references, so the write of 12 lands in
  // pixel.x; the if constexpr keeps that assignment from being compiled for the Colour member.
  for_each_field(pixel, [](std::string_view name, auto& member) {
    if constexpr (std::same_as<std::remove_cvref_t<decltype(member)>, std::uint16_t>) {
      if (name == "x") member = 12;
    }
  });
  EXPECT_EQ(pixel.x, 12);
}

TEST(Described, EnumeratorNames) {
  EXPECT_EQ(enumerator_name(Colour::Red), "Red");
  // 9 matches no described enumerator, so the result is an empty name rather than a failure.
  EXPECT_EQ(enumerator_name(static_cast<Colour>(9)), "");
}

TEST(Described, HashReadsEveryField) {
  // one_field_apart expands the default Picture into a list, and Abseil's checker requires values
  // equal under operator== to hash equal and unequal ones to hash apart.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(testing::one_field_apart(Picture{})));
  // Repeated from a non-default base, so each field is also checked away from its default value.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(testing::one_field_apart(
      Picture{"t", {Pixel{1, Colour::Green}}, std::int8_t{3}, sample::Tagged{1}, {}})));
  // The variant wrapper is listed by hand: two Pixel values differ only in x, and Empty, Pixel{}
  // and Tagged{0} all hold zeros, so only the alternative can separate them.
  EXPECT_TRUE(absl::VerifyTypeImplementsAbslHashCorrectly(
      {sample::Shape(sample::Empty{}), sample::Shape(Pixel{}), sample::Shape(Pixel{1, Colour::Red}),
       sample::Shape(sample::Tagged{0})}));
}

}  // namespace
}  // namespace ostrand
