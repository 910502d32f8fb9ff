#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The memory the server process occupies, as the heap watchdog, the append path's memory guard
// and the window-index rebuild measure it: the resident set of the process, what the operating
// system keeps in physical memory for it (its working set).
namespace velk::tenant {

// The resident page count of a /proc/<pid>/statm text: its second field. The fields are ASCII
// decimal numbers separated by blanks (a final line feed allowed); nothing when the text has fewer
// than two fields, any field that is not all digits, or a number beyond 64 bits. Pure.
[[nodiscard]] std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm);

// Resident pages times the page size, in bytes, or nothing when the product overflows. Pure.
[[nodiscard]] std::optional<std::uint64_t> resident_bytes(std::uint64_t pages,
                                                          std::uint64_t page_size);

// The process's resident set in bytes, read from /proc/self/statm now; nothing when the file
// cannot be read or parsed. A small read of a kernel file, cheap enough for any task.
[[nodiscard]] std::optional<std::uint64_t> process_working_set_bytes();

// process_working_set_bytes() in MiB (the low 20 bits dropped); 0 when it cannot be read.
[[nodiscard]] std::uint64_t process_working_set_mb();

}  // namespace velk::tenant
