/* A host program in C that links only libvelk_core.so: the embedding interface's result codes,
 * texts and registration states, with a real server on a loopback port. Prints the first failed
 * check and exits 1; exits 0 when all pass. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "velk_core.h"

static int failures = 0;

#define CHECK(condition)                                                         \
  do {                                                                           \
    if (!(condition)) {                                                          \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                \
    }                                                                            \
  } while (0)

#define CHECK_INT(actual, expected)                                                          \
  do {                                                                                       \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                          \
    if (a_ != e_) {                                                                          \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, \
              e_);                                                                           \
      ++failures;                                                                            \
    }                                                                                        \
  } while (0)

/* The text of a listing, or "(code N)" when the call failed; the caller frees it. */
static char* listing(const char* dir, int32_t* code) {
  char* out = NULL;
  *code = velk_tenant_call(dir, &out);
  if (*code != 0) return NULL;
  return out;
}

static void check_listing(const char* dir, int32_t expected_code, const char* expected,
                          int line) {
  int32_t code = 0;
  char* text = listing(dir, &code);
  if (code != expected_code) {
    fprintf(stderr, "line %d: listing gave %d, expected %d\n", line, code, expected_code);
    ++failures;
  } else if (expected != NULL && (text == NULL || strcmp(text, expected) != 0)) {
    fprintf(stderr, "line %d: listing is %s, expected %s\n", line, text ? text : "(null)",
            expected);
    ++failures;
  }
  velk_free_string(text);
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_briefly(void) {
  struct timespec t = {0, 20 * 1000 * 1000};
  nanosleep(&t, NULL);
}

/* A port that was free a moment ago. */
static uint16_t free_port(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  socklen_t len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0) {
    perror("free_port");
    exit(1);
  }
  close(fd);
  return ntohs(addr.sin_port);
}

/* One request on its own connection; the status code, or -1 when no answer came. `extra` holds
 * further header lines, each ending in CRLF. */
static int request(uint16_t port, const char* method, const char* path, const char* extra) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr;
  char buffer[4096];
  size_t used = 0;
  int status = -1;
  struct timeval timeout = {5, 0};
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) return -1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
    int n = snprintf(buffer, sizeof buffer,
                     "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n%s"
                     "Connection: close\r\n\r\n",
                     method, path, extra);
    if (send(fd, buffer, (size_t)n, 0) == n) {
      ssize_t got;
      while (used < sizeof buffer - 1 &&
             (got = recv(fd, buffer + used, sizeof buffer - 1 - used, 0)) > 0) {
        used += (size_t)got;
      }
      buffer[used] = '\0';
      if (strncmp(buffer, "HTTP/1.1 ", 9) == 0) status = atoi(buffer + 9);
    }
  }
  close(fd);
  return status;
}

/* Polls GET /health until it answers 200; 1 when it did within the deadline. */
static int wait_for_health(uint16_t port) {
  double deadline = now_seconds() + 30.0;
  while (now_seconds() < deadline) {
    if (request(port, "GET", "/health", "") == 200) return 1;
    pause_briefly();
  }
  return 0;
}

/* Polls until GET /health gets no answer any more; 1 when that happened within the deadline. */
static int wait_for_silence(uint16_t port) {
  double deadline = now_seconds() + 30.0;
  while (now_seconds() < deadline) {
    if (request(port, "GET", "/health", "") == -1) return 1;
    pause_briefly();
  }
  return 0;
}

static volatile sig_atomic_t host_interrupts = 0;

static void count_interrupt(int number) {
  (void)number;
  ++host_interrupts;
}

static int disposition_is_default(int number) {
  struct sigaction current;
  sigaction(number, NULL, &current);
  return current.sa_handler == SIG_DFL;
}

/* The run listens for SIGINT only while the host leaves it at its default action, never for
 * SIGTERM, and stop puts back what it found. */
static void check_signals(const char* data) {
  uint16_t port = free_port();
  struct sigaction handler;

  CHECK_INT(velk_start_server(port, data), 0);
  CHECK(wait_for_health(port));
  CHECK(!disposition_is_default(SIGINT));
  CHECK(disposition_is_default(SIGTERM));
  raise(SIGINT);
  CHECK(wait_for_silence(port));
  CHECK_INT(velk_is_running(), 1);
  CHECK_INT(velk_stop_server(), 0);
  CHECK(disposition_is_default(SIGINT));

  memset(&handler, 0, sizeof handler);
  handler.sa_handler = count_interrupt;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGINT, &handler, NULL);
  CHECK_INT(velk_start_server(port, data), 0);
  CHECK(wait_for_health(port));
  raise(SIGINT);
  CHECK_INT(host_interrupts, 1);
  CHECK_INT(request(port, "GET", "/health", ""), 200);
  CHECK_INT(velk_stop_server(), 0);
  {
    struct sigaction current;
    sigaction(SIGINT, NULL, &current);
    CHECK(current.sa_handler == count_interrupt);
  }
  signal(SIGINT, SIG_DFL);
}

static void check_constant_functions(void) {
  char* status = NULL;
  const char* version = velk_version();
  CHECK_INT(velk_status_json(NULL), -1);
  CHECK_INT(velk_status_json(&status), 0);
  CHECK(status != NULL &&
        strcmp(status,
               "{\"initialized\":true,\"service\":\"velk-core\",\"status\":\"ok\","
               "\"version\":\"2.5.49-unified\"}") == 0);
  velk_free_string(status);
  velk_free_string(NULL);

  CHECK(strcmp(version, "2.5.49-unified") == 0);
  CHECK(velk_version() == version);
  CHECK_INT(velk_default_port(), 18791);
  CHECK_INT(velk_constant_2048(), 2048);
  CHECK_INT(velk_constant_7(), 7);

  unsetenv("VELK_MAX_WINDOW_MESSAGES");
  CHECK_INT(velk_max_window_messages(), 5000);
  setenv("VELK_MAX_WINDOW_MESSAGES", "120", 1);
  CHECK_INT(velk_max_window_messages(), 120);
  setenv("VELK_MAX_WINDOW_MESSAGES", "0", 1);
  CHECK_INT(velk_max_window_messages(), 5000);
  unsetenv("VELK_MAX_WINDOW_MESSAGES");

  {
    static const struct {
      const char* id;
      int32_t code;
    } cases[] = {{"default", 0}, {"alpha_1", 0}, {"", -5}, {"abc", -5}, {"Upper", -5},
                 {"\xff\xfe", -1}, {NULL, -1}};
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      int32_t code = velk_validate_tenant_id(cases[i].id);
      if (code != cases[i].code) {
        fprintf(stderr, "validate case %zu gave %d, expected %d\n", i, code, cases[i].code);
        ++failures;
      }
    }
  }
}

int main(void) {
  char base[] = "/tmp/velk-embed-XXXXXX";
  char data[256];
  char fresh[256];
  uint16_t port;

  if (mkdtemp(base) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(data, sizeof data, "%s/data", base);
  snprintf(fresh, sizeof fresh, "%s/fresh", base);
  mkdir(fresh, 0700);

  check_constant_functions();

  /* Before any start: nothing registered, and the listing runs on a temporary runtime. */
  CHECK_INT(velk_stop_server(), -3);
  CHECK_INT(velk_is_running(), 0);
  check_listing(fresh, 0, "[]", __LINE__);
  check_listing(NULL, -1, NULL, __LINE__);
  {
    char* out = NULL;
    CHECK_INT(velk_tenant_call(fresh, NULL), -1);
    CHECK_INT(velk_tenant_call("\xc3\x28", &out), -1);
    CHECK(out == NULL);
  }

  /* Arguments refused before the registration exists leave it absent. */
  CHECK_INT(velk_start_server(0, NULL), -1);
  CHECK_INT(velk_start_server(0, "\xc3\x28"), -1);
  setenv("VELK_INTERNAL_TOKEN", "not-a-token", 1);
  CHECK_INT(velk_start_server(0, data), -1);
  unsetenv("VELK_INTERNAL_TOKEN");
  CHECK_INT(velk_stop_server(), -3);
  CHECK_INT(velk_is_running(), 0);

  port = free_port();
  CHECK_INT(velk_start_server(port, data), 0);
  CHECK_INT(velk_is_running(), 1);
  CHECK(wait_for_health(port));
  CHECK_INT(velk_start_server(port, data), -2);
  CHECK_INT(velk_start_server(free_port(), fresh), -2);
  CHECK(request(port, "GET", "/health", "") == 200);

  CHECK_INT(request(port, "POST", "/init", "x-tenant-id: alpha_one\r\n"), 200);
  CHECK_INT(request(port, "POST", "/init", "x-tenant-id: beta_two\r\n"), 200);
  check_listing(data, 0, "[\"alpha_one\",\"beta_two\"]", __LINE__);
  check_listing(fresh, 0, "[]", __LINE__);

  /* Stop is immediate and frees the port; a second stop finds the registration empty. */
  CHECK_INT(velk_stop_server(), 0);
  CHECK_INT(velk_is_running(), 0);
  CHECK_INT(request(port, "GET", "/health", ""), -1);
  CHECK_INT(velk_stop_server(), 0);
  check_listing(data, -3, NULL, __LINE__);

  /* Same port at once, then a run that ends by itself stays registered until stop. */
  CHECK_INT(velk_start_server(port, data), 0);
  CHECK(wait_for_health(port));
  check_listing(data, 0, "[\"alpha_one\",\"beta_two\"]", __LINE__);
  /* Without a token the library refuses what a web page may send, as the program does. */
  CHECK_INT(request(port, "POST", "/shutdown", "Origin: https://evil.example\r\n"), 403);
  CHECK_INT(request(port, "GET", "/health", "Sec-Fetch-Site: cross-site\r\n"), 403);
  CHECK_INT(request(port, "GET", "/health", "Origin: http://localhost:5173\r\n"), 200);
  CHECK_INT(request(port, "POST", "/shutdown", ""), 200);
  CHECK(wait_for_silence(port));
  CHECK_INT(velk_is_running(), 1);
  CHECK_INT(velk_start_server(port, data), -2);
  check_listing(data, 0, "[\"alpha_one\",\"beta_two\"]", __LINE__);
  CHECK_INT(velk_stop_server(), 0);
  CHECK_INT(velk_is_running(), 0);

  check_signals(data);

  {
    char command[300];
    snprintf(command, sizeof command, "rm -rf '%s'", base);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", base);
  }
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
