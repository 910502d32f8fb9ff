/*
 * Converts the persisted records to and from JSON, driven by one constant field table per record,
 * and holds the table-driven reader that other records can share. Writing walks a table and visits
 * each member pointer to pick the output by type. Reading hands the table's derived specs to
 * read_fields, which matches keys or positions and calls back with a field index; that index
 * selects the member and its read_member overload. The first error stops the read and travels back
 * unchanged. Nothing is kept between calls.
 */
#include "state/records.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace velk {
namespace {

// One field of a record: its key and where it lives. The kind of member decides the JSON type
// it takes and whether it may be absent (only optional texts may).
template <class R>
struct Field {
  std::string_view key;
  std::variant<std::string R::*, std::optional<std::string> R::*, std::uint64_t R::*,
               json::Box R::*>
      member;
};

// Derives the reader's specs from the table the writers use, so index i names the same field in
// both. A member holding an optional text, such as agentId, becomes kOptional; texts, counts and
// boxes become kFails. kDefault is not produced, so these records need every element in array
// form.
template <class R, std::size_t N>
constexpr std::array<state::FieldSpec, N> specs_of(const std::array<Field<R>, N>& fields) {
  std::array<state::FieldSpec, N> specs{};
  for (std::size_t i = 0; i < N; ++i) {
    specs[i].key = fields[i].key;
    specs[i].absent = std::holds_alternative<std::optional<std::string> R::*>(fields[i].member)
                          ? state::Absent::kOptional
                          : state::Absent::kFails;
  }
  return specs;
}

template <class R>
struct Layout;

template <>
struct Layout<SessionInfo> {
  static constexpr std::string_view kName = "SessionInfo";
  // The order here is part of the format: it sets the order of written keys and the position of
  // each field in array form. Element 3 of an array is createdAt, so moving an entry changes how
  // existing arrays are read.
  static constexpr std::array<Field<SessionInfo>, 9> kFields{{
      {"id", &SessionInfo::id},
      {"agentId", &SessionInfo::agent_id},
      {"model", &SessionInfo::model},
      {"createdAt", &SessionInfo::created_at},
      {"startTime", &SessionInfo::start_time_camel},
      {"start_time", &SessionInfo::start_time_snake},
      {"messageCount", &SessionInfo::message_count},
      {"lastActivity", &SessionInfo::last_activity},
      {"endedAt", &SessionInfo::ended_at},
  }};
};

template <>
struct Layout<Checkpoint> {
  static constexpr std::string_view kName = "Checkpoint";
  // snapshot is a Box, so its key is required even though its value may be null; timestamp is the
  // one key an object may leave out.
  static constexpr std::array<Field<Checkpoint>, 5> kFields{{
      {"sessionId", &Checkpoint::session_id},
      {"type", &Checkpoint::type},
      {"messageCount", &Checkpoint::message_count},
      {"snapshot", &Checkpoint::snapshot},
      {"timestamp", &Checkpoint::timestamp},
  }};
};

template <>
struct Layout<TwigMeta> {
  static constexpr std::string_view kName = "TwigMeta";
  static constexpr std::array<Field<TwigMeta>, 3> kFields{{
      {"twigId", &TwigMeta::twig_id},
      {"file", &TwigMeta::file},
      {"count", &TwigMeta::count},
  }};
};

template <>
struct Layout<TwigMerkleCacheEntry> {
  static constexpr std::string_view kName = "TwigMerkleCacheEntry";
  static constexpr std::array<Field<TwigMerkleCacheEntry>, 3> kFields{{
      {"key", &TwigMerkleCacheEntry::key},
      {"root", &TwigMerkleCacheEntry::root},
      {"leaf_count", &TwigMerkleCacheEntry::leaf_count},
  }};
};

template <class R>
constexpr auto kSpecs = specs_of(Layout<R>::kFields);

template <class R>
void write_record(std::string& out, const R& record, json::Style style) {
  json::ObjectWriter w(out, style);
  for (const auto& field : Layout<R>::kFields) {
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, json::Box>) {
            w.member(field.key, v.get());
          } else {
            w.member(field.key, v);
          }
        },
        field.member);
  }
  w.close();
}

template <class R>
json::Value record_value(const R& record) {
  json::Value object = json::Value::object();
  for (const auto& field : Layout<R>::kFields) {
    std::visit(
        [&](auto member) {
          const auto& v = record.*member;
          using T = std::decay_t<decltype(v)>;
          // Indexing inserts a null under a new key, so an empty optional below keeps its key as
          // null instead of dropping out.
          json::Value& slot = object[std::string(field.key)];
          if constexpr (std::is_same_v<T, json::Box>) {
            slot = v.get();
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (v) slot = *v;
          } else {
            slot = v;
          }
        },
        field.member);
  }
  return object;
}

// The read_member overloads are picked by the type of the member being filled. This one assigns
// after the read has succeeded, so a bad value leaves the member as it was.
Status read_member(const json::Node& node, std::string& out) {
  auto v = state::read_text(node);
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Status read_member(const json::Node& node, std::optional<std::string>& out) {
  auto v = state::read_optional_text(node);
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Status read_member(const json::Node& node, std::uint64_t& out) {
  auto v = state::read_count(node);
  if (!v) return fail(std::move(v.error()));
  out = *v;
  return {};
}

Status read_member(const json::Node& node, json::Box& out) {
  out.set(json::to_value(node));
  return {};
}

template <class R>
Status read_record_fields(const json::Node& node, R& out) {
  // Resetting first matters when the caller reuses a record: an object without endedAt must give
  // an empty optional, not the previous record's value.
  out = R{};
  return state::read_fields(
      node, Layout<R>::kName, kSpecs<R>, [&](std::size_t index, const json::Node& value) -> Status {
        // The index refers to kSpecs, which has the same order as kFields, so it selects the
        // member this value belongs to.
        return std::visit([&](auto member) { return read_member(value, out.*member); },
                          Layout<R>::kFields[index].member);
      });
}

}  // namespace

std::string Checkpoint::serialize() const {
  std::string out;
  write_json(out, *this, json::Style::compact());
  return out;
}

void write_json(std::string& out, const SessionInfo& record, json::Style style) {
  write_record(out, record, style);
}
void write_json(std::string& out, const Checkpoint& record, json::Style style) {
  write_record(out, record, style);
}
void write_json(std::string& out, const TwigMeta& record, json::Style style) {
  write_record(out, record, style);
}
void write_json(std::string& out, const TwigMerkleCacheEntry& record, json::Style style) {
  write_record(out, record, style);
}

json::Value to_value(const SessionInfo& record) { return record_value(record); }
json::Value to_value(const Checkpoint& record) { return record_value(record); }
json::Value to_value(const TwigMeta& record) { return record_value(record); }
json::Value to_value(const TwigMerkleCacheEntry& record) { return record_value(record); }

Status read_json(const json::Node& node, SessionInfo& out) { return read_record_fields(node, out); }
Status read_json(const json::Node& node, Checkpoint& out) { return read_record_fields(node, out); }
Status read_json(const json::Node& node, TwigMeta& out) { return read_record_fields(node, out); }
Status read_json(const json::Node& node, TwigMerkleCacheEntry& out) {
  return read_record_fields(node, out);
}

}  // namespace velk

namespace velk::state {

std::string describe(const json::Node& found) {
  using Kind = json::Node::Kind;
  std::string out;
  switch (found.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kInteger:
      return fmt::format("integer `{}`", found.integer);
    case Kind::kUnsigned:
      return fmt::format("integer `{}`", found.unsigned_integer);
    case Kind::kDouble:
      out = "floating point `";
      // Goes through the JSON writer so that a whole number keeps its fraction: 5e0 is shown as
      // `5.0` and can't be mistaken for an integer.
      json::write_double(out, found.number);
      out.push_back('`');
      return out;
    case Kind::kString:
      out = "string ";
      json::write_string(out, found.text);
      return out;
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  return "value";
}

tl::unexpected<Error> invalid_type(const json::Node& found, std::string_view expected) {
  return fail("invalid type: {}, expected {}{}", describe(found), expected,
              json::position_text(found.pos));
}

tl::unexpected<Error> invalid_value(const json::Node& found, std::string_view expected) {
  return fail("invalid value: {}, expected {}{}", describe(found), expected,
              json::position_text(found.pos));
}

Result<std::string> read_text(const json::Node& node) {
  if (node.kind != json::Node::Kind::kString) return invalid_type(node, "a string");
  return node.text;
}

Result<std::optional<std::string>> read_optional_text(const json::Node& node) {
  if (node.kind == json::Node::Kind::kNull) return std::optional<std::string>();
  if (node.kind != json::Node::Kind::kString) return invalid_type(node, "a string or null");
  return std::optional<std::string>(node.text);
}

namespace {
// Takes both integer kinds, since a non-negative number may arrive as signed.
Result<std::uint64_t> read_unsigned(const json::Node& node, std::uint64_t max,
                                    std::string_view expected) {
  std::uint64_t n = 0;
  if (node.kind == json::Node::Kind::kUnsigned) {
    n = node.unsigned_integer;
  } else if (node.kind == json::Node::Kind::kInteger) {
    // Must come before the cast: -1 converted to unsigned is 2^64-1, which would pass the u64
    // limit.
    if (node.integer < 0) return invalid_value(node, expected);
    n = static_cast<std::uint64_t>(node.integer);
  } else {
    return invalid_type(node, expected);
  }
  if (n > max) return invalid_value(node, expected);
  return n;
}
}  // namespace

Result<std::uint64_t> read_count(const json::Node& node) {
  return read_unsigned(node, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::uint32_t> read_u32(const json::Node& node) {
  auto n = read_unsigned(node, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return fail(std::move(n.error()));
  // Lossless, as read_unsigned has already bounded n by 2^32-1.
  return static_cast<std::uint32_t>(*n);
}

Result<bool> read_bool(const json::Node& node) {
  if (node.kind != json::Node::Kind::kBool) return invalid_type(node, "a boolean");
  return node.boolean;
}

Status detail::read_fields(const json::Node& node, std::string_view record,
                           std::span<const FieldSpec> fields, ReadField read, void* context) {
  const std::size_t n = fields.size();
  // The seen mask below has one bit per field, and shifting a 64-bit value by 64 or more is
  // undefined.
  assert(n <= 64);
  switch (node.kind) {
    case json::Node::Kind::kObject: {
      std::uint64_t seen = 0;
      for (const json::Member& m : node.members) {
        std::size_t i = 0;
        while (i < n && fields[i].key != m.key) ++i;
        // Skipped before the duplicate test, so an unknown key may repeat.
        if (i == n) continue;
        const std::uint64_t bit = std::uint64_t{1} << i;
        // Tested before the value is read, so a repeat is reported by its key whatever it holds.
        // With the fields twigId, file and count the bits are 1, 2 and 4; a second twigId finds
        // bit 1 set.
        if ((seen & bit) != 0) {
          return fail("duplicate field `{}`{}", m.key, json::position_text(m.pos));
        }
        seen |= bit;
        if (auto status = read(context, i, m.value); !status) return status;
      }
      // Runs after the members, so a bad value or a duplicate is reported ahead of a missing key.
      // {"model":"m"} read as a SessionInfo leaves bit 0 clear and names id, the first required
      // field.
      for (std::size_t i = 0; i < n; ++i) {
        if ((seen & (std::uint64_t{1} << i)) == 0 && fields[i].absent == Absent::kFails) {
          return fail("missing field `{}`{}", fields[i].key, json::position_text(node.end));
        }
      }
      return {};
    }
    case json::Node::Kind::kArray: {
      const std::size_t count = node.elements.size();
      // The common prefix is read before the lengths are compared, so ["7","x"] as a TwigMeta
      // fails on the type of element 0, not on its length of 2.
      for (std::size_t i = 0; i < count && i < n; ++i) {
        if (auto status = read(context, i, node.elements[i]); !status) return status;
      }
      // [7,"x",3,4] against three fields gives count 4 and points at elements[3], the first
      // surplus one.
      if (count > n) {
        return fail("invalid length {}, expected struct {} with {} elements{}", count, record, n,
                    json::position_text(node.elements[n].pos));
      }
      // Reports the first index that needs an element, which can lie past count when defaulted
      // fields come between. Seven elements for a SessionInfo stop at index 7, lastActivity,
      // although an object may omit it.
      for (std::size_t i = count; i < n; ++i) {
        if (fields[i].absent != Absent::kDefault) {
          return fail("invalid length {}, expected struct {} with {} elements{}", i, record, n,
                      json::position_text(node.end));
        }
      }
      return {};
    }
    default:
      return invalid_type(node, fmt::format("struct {}", record));
  }
}

}  // namespace velk::state
