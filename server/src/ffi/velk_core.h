/* The embedding interface of velk-core: a host process runs the server inside itself, on a
 * loopback port, through these C functions (libvelk_core.so). Valid C and C++.
 *
 * Result codes: 0 success; -1 a null pointer or text that is not valid UTF-8, an invalid
 * VELK_INTERNAL_TOKEN (start), or a call from one of the library's own runtime threads; -2 a
 * server is already registered; -3 no server is registered; -4 the runtime could not be built;
 * -5 an invalid core id.
 *
 * velk_start_server, velk_stop_server, velk_is_running and velk_tenant_call take one process-wide
 * lock by blocking the calling thread. Strings stored in an out-parameter are the caller's until
 * it passes them to velk_free_string. No function writes to the host's standard streams or sets
 * up logging, and none changes a process-wide setting beyond what velk_start_server says. */
#ifndef VELK_CORE_H
#define VELK_CORE_H

#include <stdint.h>

#if defined(__GNUC__)
#define VELK_CORE_API __attribute__((visibility("default")))
#else
#define VELK_CORE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a server for `data_dir` (copied; "" is the current directory) on 127.0.0.1:`port` (0:
 * a port the system picks) and returns 0 without waiting for it to bind; a run that fails, to
 * bind for instance, logs "Server error: {}" and stays registered. VELK_HOST, VELK_PORT and
 * VELK_BASE_DIR are not read; VELK_INTERNAL_TOKEN is checked as the program checks it (-1 when
 * it is set and not 64 hexadecimal characters). The run listens for SIGINT, as the program does,
 * only when the host left SIGINT at its default action (velk_stop_server restores it); SIGTERM
 * stays the host's. -1, -2 or -4; -2 builds nothing. */
VELK_CORE_API int32_t velk_start_server(uint16_t port, const char* data_dir);

/* Stops the registered server at once: no graceful shutdown and no flush (what only the flush
 * writes is recovered by the next load, as after a kill), requests in progress get no answer.
 * Returns once the server's threads have ended, its blocking work has finished and its listener
 * is closed, so that a start on the same port right afterwards binds. 0 (also when the
 * registration is empty), or -3 before any start. */
VELK_CORE_API int32_t velk_stop_server(void);

/* 1 while a server is registered (also after its run ended by itself, through POST /shutdown or
 * Ctrl+C, until velk_stop_server), else 0. */
VELK_CORE_API int32_t velk_is_running(void);

/* Stores in *out the core ids found in `data_dir` (any directory, not only the server's) as a
 * compact JSON array, "[]" when there are none or they cannot be listed, and returns 0. Runs on
 * the registered server's runtime, or before any start on a temporary one. -1, -3 (registration
 * empty) or -4; *out is written only on 0. */
VELK_CORE_API int32_t velk_tenant_call(const char* data_dir, char** out);

/* Stores in *out {"initialized":true,"service":"velk-core","status":"ok","version":...} and
 * returns 0; -1 when `out` is null. */
VELK_CORE_API int32_t velk_status_json(char** out);

/* Releases a string from velk_tenant_call or velk_status_json; null does nothing. */
VELK_CORE_API void velk_free_string(char* text);

/* 0 when `core_id` is a valid core id, -5 when it is not, -1 when it is null or not UTF-8. */
VELK_CORE_API int32_t velk_validate_tenant_id(const char* core_id);

/* "2.5.49-unified": one pointer for the life of the process, never to be released. */
VELK_CORE_API const char* velk_version(void);

/* 18791, the program's default port. */
VELK_CORE_API uint16_t velk_default_port(void);

/* VELK_MAX_WINDOW_MESSAGES, read at every call (5000 when unset, not a number or 0). */
VELK_CORE_API uint64_t velk_max_window_messages(void);

/* 2048. */
VELK_CORE_API uint32_t velk_constant_2048(void);

/* 7. */
VELK_CORE_API uint32_t velk_constant_7(void);

#ifdef __cplusplus
}
#endif

#endif /* VELK_CORE_H */
