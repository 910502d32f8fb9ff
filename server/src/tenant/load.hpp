#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "tenant/core.hpp"

namespace velk::tenant {

// Builds the resident core `core_id` (validated by the caller) from its directory under
// `data_dir`, with crash repair and WAL replay, and wraps it in a new handle that nobody else
// holds yet. The caller serialises loads of one id (the id's load lock).
//
// Before anything else, an import that committed is completed, the staging of one that never
// did is removed, and so are the body files of imports that did not end (import_swap::recover:
// three metadata queries when none of them is there), logging
// "[tenant] Completed an interrupted import for {id}" or "[tenant] Removed the staging of an
// import that never committed for {id}" (warn); its failure, "import commit {step}: {error}",
// fails the load, so that no core is read half old and half imported.
//
// A directory or file that does not exist is nothing to load; one that exists but cannot be
// listed, opened or read (descriptors exhausted, an I/O error, a file where a directory belongs
// or the reverse) fails the load with the text of the step that met it, so that a caller never
// registers a core that lacks what is on disk and the next load tries again. Such failures:
// "recover_tmp list {dir}: {error}", "list {dir}: {error}" (the twig or WAL directory),
// "read {path}: {error}" (a twig file or WAL segment), "load_state read: {error}" ("state.json"
// or one of its temporary files), and the system's text alone when a listing fails mid-way. Crash
// repairs made before the failure (temporary files recovered, a torn twig tail) stay; nothing else
// is written.
boost::asio::awaitable<Result<CoreHandle>> load_core(stdfs::path data_dir, std::string core_id);

}  // namespace velk::tenant
