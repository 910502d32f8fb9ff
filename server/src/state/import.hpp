#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "state/records.hpp"
#include "state/tenant_state.hpp"

// Taking sessions, checkpoints and twig metadata from an import document: an object whose
// "state" member is the state view of an export. Each entry is read by the persisted-record rule
// from its value; an entry that does not read is skipped without a trace, never failing the
// import.
namespace velk::state {

// An array of at least two elements whose first is a string and whose second reads as a
// SessionInfo (later elements are ignored): the pair [first, record]. Anything else: nullopt.
[[nodiscard]] std::optional<SessionEntry> session_from_import_value(const json::Value& entry);

// The entry read as a Checkpoint, or nullopt.
[[nodiscard]] std::optional<Checkpoint> checkpoint_from_import_value(const json::Value& entry);

// The entry read as a TwigMeta with its file rewritten by import_twig_file, or nullopt.
[[nodiscard]] std::optional<TwigMeta> twig_meta_from_import_value(std::string_view twigs_dir,
                                                                  const json::Value& entry);

// The last component of `path` by Windows path rules, with "\" and "/" both separators: empty and
// "." components are ignored; there is no name when the last remaining component is "..", or
// nothing remains after a root or a prefix (a drive "C:", a share "//server/share").
[[nodiscard]] std::optional<std::string_view> windows_file_name(std::string_view path);

// twigs_dir + "/" + the file name of `file` (backslashes read as "/"), or "twig_" + `twig_id`
// zero-padded to at least four digits + ".jsonl" when `file` names no file (twig 7:
// "twig_0007.jsonl"; the twig files themselves have six). Imported paths never point outside
// the core's twigs directory.
[[nodiscard]] std::string import_twig_file(std::string_view twigs_dir, std::string_view file,
                                           std::uint64_t twig_id);

// The records that a document holds, in document order. A list is nullopt when the document is
// not an object with an object "state", or when the list's key is absent or not an array.
struct ImportRecords {
  std::optional<std::vector<SessionEntry>> sessions = {};
  std::optional<std::vector<Checkpoint>> checkpoints = {};
  std::optional<std::vector<TwigMeta>> twigs = {};
};

[[nodiscard]] ImportRecords read_import_records(const json::Value& document,
                                                std::string_view twigs_dir);

// Puts the records into `state`: each imported session removes every pair with its id and is
// appended at the end (so the later of two equal ids wins and an existing session moves to the
// end); present checkpoint and twig lists replace the state's lists whole, without the cap of
// push_checkpoint. Lists that are nullopt leave the state's list as it was. O((n + m) log m)
// for n sessions in the state and m in the records.
void apply_import_records(TenantState& state, ImportRecords records);

}  // namespace velk::state
