#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

// Reading an import document from a file without holding it whole: one pass checks the whole
// document and keeps everything but the elements of its "messages" arrays, a second hands those
// elements over a few at a time. Memory grows with the largest element and the rest of the
// document, never with the number of messages. Each value is checked by the strict reader
// (json::parse): the document is accepted exactly when it is one JSON value. Blocking.
namespace velk::state::import_document {

namespace stdfs = std::filesystem;

// What the first pass found.
struct Outline {
  // The document without the elements of its "messages" arrays (an object keeps those members as
  // empty arrays), or the whole value when it is no object; null for an empty file.
  json::Box rest;
  // Where the "[" of the last "messages" member lies when that member is an array; a repeated key
  // counts by its last occurrence, as it does for the rest of the document.
  std::optional<std::uint64_t> items_at;
  std::uint64_t items = 0;  // the elements of that array
};

// Fails with "parse body: {what} at byte {offset}" (ErrorKind::kBadBody) when the file is not one
// JSON value followed only by JSON white space, and with "import document read {path}: {error}"
// (kIo) when it cannot be read.
[[nodiscard]] Result<Outline> outline(const stdfs::path& path);

// The elements of the array at an Outline's items_at, in order.
class ItemReader {
 public:
  // Failure: "import document read {path}: {error}" (kIo).
  [[nodiscard]] static Result<std::unique_ptr<ItemReader>> open(const stdfs::path& path,
                                                                std::uint64_t items_at);
  ~ItemReader();
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  // The texts of up to `max` next elements (each one that outline() accepted); empty after the
  // last. Fails as outline() does, should the file have changed since.
  [[nodiscard]] Result<std::vector<std::string>> next(std::size_t max);

  struct Cursor;

 private:
  explicit ItemReader(std::unique_ptr<Cursor> cursor);
  std::unique_ptr<Cursor> cursor_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace velk::state::import_document
