// End-to-end tests of the owner's administration on the real velk-core binary: runtime settings
// with their file, agent keys with agents.json, the status, deletion and listing of cores.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "crypto/sha256.hpp"
#include "support/core_client.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace velk::testing {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Serves as the server's internal token and as the value of both token headers; a caller without
// x-admin-token is not the owner.
const std::string kToken(64, 'a');

// A body that is not JSON gives a default-constructed value, so the tests need not unwrap an
// optional for each answer.
json::Value parse(std::string_view text) { return json::parse(text).value_or(json::Value()); }

// Reads without newline translation, since the tests compare whole files including their
// indentation. A missing file gives an empty string.
std::string read_bytes(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first, so a test can seed a core that does not exist yet. The
// stream closes within the statement, before the next step can read the file.
void write_bytes(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Asks `done` at once and then after pauses of 50 ms, so a condition that already holds costs no
// wait. The deadline is looked at only after a failed check, which means `done` runs at least
// once; false means that time ran out.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Returns a pointer into `document`, or null when no parameter has that id. The document has to
// outlive the pointer: a temporary will do within one expression, but a pointer that is kept needs
// a named document.
const json::Value* param(const json::Value& document, std::string_view id) {
  for (const json::Value& p : document["params"]) {
    if (p["id"] == id) return &p;
  }
  return nullptr;
}

// Each test gets its own data directory, and the token gate is on in each server started with
// options(). Tests seed or inspect the files directly and talk to the server over HTTP.
class AdminE2eTest : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path data_ = dir_.path() / "data";

  [[nodiscard]] stdfs::path core_dir(const std::string& id) const { return data_ / "tenants" / id; }
  // One file for the whole data directory, beside the cores and not inside one of them.
  [[nodiscard]] stdfs::path settings_file() const { return data_ / "kernel-runtime-config.json"; }
  [[nodiscard]] ServerOptions options() const {
    return ServerOptions{.env = {{"VELK_BASE_DIR", data_.string()}, {"VELK_INTERNAL_TOKEN", kToken}}};
  }
  // Names no core, because the admin routes carry the core id in their path. Tests that act inside
  // a core as its owner add x-tenant-id themselves.
  static HeaderList owner() { return {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}}; }
  // Passes the token gate without being the owner. An empty secret sends no authorization header
  // at all, which is the case of a caller without a key.
  static HeaderList caller(const std::string& core, const std::string& secret = "") {
    HeaderList headers{{"x-velk-internal-token", kToken}, {"x-tenant-id", core}};
    if (!secret.empty()) headers.emplace_back("authorization", "Bearer " + secret);
    return headers;
  }
};

TEST_F(AdminE2eTest, RuntimeSettingsRefusalsAnswerTheirCodesAndLeaveTheFileAsItWas) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  // A stored value has to exist first: the refusals below are then checked against a file with
  // content, where a lost or rewritten value would show.
  ASSERT_EQ(admin.post("/admin/runtime", R"({"values":{"persist_debounce_ms":2000}})").status, 200);
  const std::string before = read_bytes(settings_file());
  // Fixes the format that later comparisons rely on: two spaces of indentation, both sections
  // present even when empty, and no line break at the end.
  ASSERT_EQ(before,
            "{\n  \"values\": {\n    \"persist_debounce_ms\": 2000\n  },\n  \"diagnostics\": {}\n}");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // Shared by five cases. The type rule looks at how the number is written: 5000.0 and 5e3 equal
  // 5000 but are not integers in JSON, so they are refused like true, "5000" and -1.
  const std::string mismatch =
      R"({"error":"TYPE_MISMATCH","expected":"u64","parameter":"persist_debounce_ms"})";
  // The rows also fix which error wins. With zeta and a mistyped persist_debounce_ms together, the
  // answer names the type error although the unknown name is written first. A list without a
  // string, such as [1,2], counts as empty. The "parameters" form answers with a hint where the
  // "ids" form gives the bare code, and one unknown name refuses the reset of the valid name
  // beside it.
  const std::vector<Case> cases = {
      {"/admin/runtime", "{}", 400, R"({"error":"MISSING_VALUES"})"},
      {"/admin/runtime", R"({"values":[1]})", 400, R"({"error":"INVALID_VALUES"})"},
      {"/admin/runtime", R"({"values":{"zeta":1,"persist_debounce_ms":true}})", 400, mismatch},
      {"/admin/runtime", R"({"values":{"persist_debounce_ms":"5000"}})", 400, mismatch},
      {"/admin/runtime", R"({"values":{"persist_debounce_ms":5000.0}})", 400, mismatch},
      {"/admin/runtime", R"({"values":{"persist_debounce_ms":5e3}})", 400, mismatch},
      {"/admin/runtime", R"({"values":{"persist_debounce_ms":-1}})", 400, mismatch},
      {"/admin/runtime", R"({"values":{"secret_key":1}})", 400,
       R"({"error":"UNKNOWN_PARAMETER:secret_key","hint":"S-class (secrets/durability/license) and W-class have no setter"})"},
      {"/admin/runtime", R"({"values":{"persist_debounce_ms":10}})", 400,
       R"({"error":"OUT_OF_RANGE:persist_debounce_ms:50..60000"})"},
      {"/admin/runtime", R"({"values":{"persist_debounce_ms":100},"temporaryForSeconds":0})", 400,
       R"({"error":"INVALID_TEMPORARY_FOR_SECONDS","hint":"temporaryForSeconds must be a positive integer"})"},
      {"/admin/runtime/reset", R"({"parameters":"disk_min_mb"})", 400,
       R"({"error":"INVALID_PARAMETERS","hint":"parameters must be an array of R-IDs"})"},
      {"/admin/runtime/reset", R"({"ids":{}})", 400, R"({"error":"INVALID_PARAMETERS"})"},
      {"/admin/runtime/reset", R"({"parameters":[1,2]})", 400,
       R"({"error":"EMPTY_PARAMETERS","hint":"parameters: [] is ambiguous — omit the field for a global reset or name explicit R-IDs"})"},
      {"/admin/runtime/reset", R"({"ids":[]})", 400, R"({"error":"EMPTY_PARAMETERS"})"},
      {"/admin/runtime/reset", R"({"parameters":["persist_debounce_ms","nope"]})", 400,
       R"({"error":"UNKNOWN_PARAMETER:nope","known":["max_active_full_indices","fsi_build_parallelism",)"
       R"("window_persist_interval_ms","persist_debounce_ms","checkpoint_interval_s",)"
       R"("max_inactive_tenant_ttl_s","heap_limit_mb","disk_min_mb","request_log_enabled",)"
       R"("request_log_slow_ms"]})"},
      {"/admin/runtime", "not json", 400, ""},  // the router's body refusal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const HttpResponse answer = admin.post(c.path, c.body);
    EXPECT_EQ(answer.status, c.status);
    // An empty expected answer leaves the body unchecked; only the status and the file count for
    // that row.
    if (!c.answer.empty()) { EXPECT_EQ(answer.body, c.answer); }
    // Compared after each case, so a write is pinned on the request that caused it.
    EXPECT_EQ(read_bytes(settings_file()), before);
  }
  // The file alone would not show a change made only in memory, so the value in force is checked
  // too. The temporary document lives until the end of this expression, which is as long as the
  // pointer is used.
  EXPECT_EQ(param(parse(admin.call("GET", "/admin/runtime").body), "persist_debounce_ms")
                ->at("effective"),
            2000);
}

TEST_F(AdminE2eTest, AStoredThenATemporaryOverrideAreAnsweredAndTheTemporaryOneExpires) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());

  const json::Value fresh = parse(admin.call("GET", "/admin/runtime").body);
  EXPECT_EQ(fresh["apiSchemaversion"], "2.5.49-runtime-v1");
  EXPECT_EQ(fresh["class"], "R");
  EXPECT_EQ(fresh["schema"], "kernel-runtime-v1");
  ASSERT_EQ(fresh["params"].size(), 10u);
  // The order is part of the answer: parameters are compared by position and not looked up by id.
  const std::vector<std::string> order = {"max_active_full_indices", "fsi_build_parallelism",
                                          "window_persist_interval_ms", "persist_debounce_ms",
                                          "checkpoint_interval_s", "max_inactive_tenant_ttl_s",
                                          "heap_limit_mb", "disk_min_mb", "request_log_enabled",
                                          "request_log_slow_ms"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    const json::Value& p = fresh["params"][i];
    EXPECT_EQ(p["id"], order[i]);
    EXPECT_EQ(p["source"], "env_or_default");
    EXPECT_EQ(p["effective"], p["default"]);
    EXPECT_EQ(p["persisted"], false);
    EXPECT_FALSE(p.contains("appliedAfterRestart"));
  }
  // Reading the settings must not create the file; the first stored value does that.
  EXPECT_FALSE(stdfs::exists(settings_file()));

  const json::Value stored =
      parse(admin.post("/admin/runtime", R"({"values":{"persist_debounce_ms":2000,"fsi_build_parallelism":3}})")
                .body);
  // This parameter is stored at once but takes effect after a restart, and the answer has to say
  // so.
  EXPECT_EQ(json::dump(*param(stored, "fsi_build_parallelism")).find("\"appliedAfterRestart\":true") !=
                std::string::npos,
            true);
  EXPECT_EQ(param(stored, "persist_debounce_ms")->at("source"), "stored");
  // A stored value has no end, and the field says so with null instead of being left out.
  EXPECT_EQ(param(stored, "persist_debounce_ms")->at("expiresAt"), nullptr);
  // The file lists the names alphabetically, although the request gave persist_debounce_ms first.
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n  \"values\": {\n    \"fsi_build_parallelism\": 3,\n    \"persist_debounce_ms\": "
            "2000\n  },\n  \"diagnostics\": {}\n}");

  // Taken before the request is sent, so that it is a true lower bound for the moment at which the
  // server computes the expiry.
  const auto before = std::chrono::system_clock::now();
  const HttpResponse temporary = admin.post(
      "/admin/runtime", R"({"values":{"persist_debounce_ms":1000},"temporaryForSeconds":2})");
  ASSERT_EQ(temporary.status, 200) << temporary.body;
  // Held in a variable because `diagnostic` points into it and is used over several statements.
  const json::Value temporary_document = parse(temporary.body);
  const json::Value* diagnostic = param(temporary_document, "persist_debounce_ms");
  EXPECT_EQ(diagnostic->at("effective"), 1000);
  EXPECT_EQ(diagnostic->at("source"), "diagnostic");
  // The value in force is the temporary one, while "persisted" still reports the stored 2000
  // beneath it.
  EXPECT_EQ(diagnostic->at("persisted"), true);
  const std::int64_t expires = diagnostic->at("expiresAt").get<std::int64_t>();
  const std::int64_t start =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  // Both sides count whole seconds. A request sent at 100.9 gives a start of 100 and an expiry of
  // at least 102; the upper bound of 104 leaves two seconds for rounding and a slow machine.
  EXPECT_GE(expires, start + 2);
  EXPECT_LE(expires, start + 4);
  // The restart notice belongs to the answer of the request that changed the parameter; the next
  // change of another one no longer carries it.
  EXPECT_FALSE(param(parse(temporary.body), "fsi_build_parallelism")->contains("appliedAfterRestart"));
  // The stored 2000 stays in place, and the override is kept apart as a pair of value and expiry
  // time. That is what the setting falls back to afterwards.
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n  \"values\": {\n    \"fsi_build_parallelism\": 3,\n    \"persist_debounce_ms\": "
            "2000\n  },\n  \"diagnostics\": {\n    \"persist_debounce_ms\": [\n      1000,\n      " +
                std::to_string(expires) + "\n    ]\n  }\n}");

  // No request ends the override: after its two seconds the stored value has to return by itself.
  // Polling avoids a fixed sleep, and the null check keeps a failed answer from being
  // dereferenced.
  EXPECT_TRUE(eventually([&] {
    const json::Value now = parse(admin.call("GET", "/admin/runtime").body);
    const json::Value* p = param(now, "persist_debounce_ms");
    return p != nullptr && p->at("source") == "stored" && p->at("effective") == 2000 &&
           p->at("expiresAt").is_null();
  }));
}

TEST_F(AdminE2eTest, AResetByNameAndAGlobalResetRewriteTheFile) {
  // Seeded before the start. disk_min_mb has both a stored 20 and an override whose expiry lies
  // far in the future, and "unknown" is a name the server has no parameter for.
  write_bytes(settings_file(),
              R"({"values": {"disk_min_mb": 20, "heap_limit_mb": 64, "unknown": 1}, "diagnostics": {"disk_min_mb": [30, 9999999999]}})");
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  EXPECT_EQ(param(parse(admin.call("GET", "/admin/runtime").body), "disk_min_mb")->at("source"),
            "diagnostic");

  // Both lists are given and "parameters" wins: heap_limit_mb, named only under "ids", keeps its
  // 64.
  const HttpResponse by_name =
      admin.post("/admin/runtime/reset", R"({"parameters":["disk_min_mb"],"ids":["heap_limit_mb"]})");
  ASSERT_EQ(by_name.status, 200) << by_name.body;
  EXPECT_EQ(param(parse(by_name.body), "disk_min_mb")->at("source"), "env_or_default");
  EXPECT_EQ(param(parse(by_name.body), "heap_limit_mb")->at("effective"), 64);
  // A reset by name removes the parameter from both sections. The entry with the unknown name is
  // carried over unchanged instead of being dropped in the rewrite.
  EXPECT_EQ(read_bytes(settings_file()),
            "{\n  \"values\": {\n    \"heap_limit_mb\": 64,\n    \"unknown\": 1\n  },\n"
            "  \"diagnostics\": {}\n}");

  // A body that names no parameters resets everything. This differs from an object with an empty
  // list, which is refused as ambiguous.
  const HttpResponse global = admin.post("/admin/runtime/reset", "[]");
  ASSERT_EQ(global.status, 200) << global.body;
  EXPECT_EQ(param(parse(global.body), "heap_limit_mb")->at("source"), "env_or_default");
  // The global reset also clears the entry with the unknown name that the reset by name had kept.
  EXPECT_EQ(read_bytes(settings_file()), "{\n  \"values\": {},\n  \"diagnostics\": {}\n}");
}

TEST_F(AdminE2eTest, AdminPathsOutsideTheTableAndCallersOtherThanTheOwnerAreRefused) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  // The rows mix wrong methods, a trailing slash, ids that break the id rule (abc, Bad-Id and an
  // encoded slash) and paths that do not exist. They share one answer, so a bad id looks like an
  // unknown path and not like a missing core.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/admin/runtime"},
           {"POST", "/admin/tenants"},
           {"GET", "/admin/runtime/reset"},
           {"GET", "/admin/tenant/default/keys/"},
           {"DELETE", "/admin/tenant/abc"},
           {"DELETE", "/admin/tenant/Bad-Id"},
           {"GET", "/admin/tenant/bad%2Fid/status"},
           {"GET", "/admin/tenant/default"},
           {"PUT", "/admin/tenant/default"},
           {"PATCH", "/admin/tenant/default/keys"},
           {"GET", "/admin/nothing"},
       }) {
    SCOPED_TRACE(method + " " + path);
    const HttpResponse answer = admin.call(method, path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"Unknown admin route"})");
  }
  // This caller holds the internal token but not the admin one, so an existing admin path answers
  // 401 instead of 404.
  const Client stranger(server, caller("default"));
  EXPECT_EQ(stranger.call("GET", "/admin/runtime").status, 401);
  // The default core has a valid id and its route exists, so this refusal needs its own code.
  const HttpResponse deletion = admin.call("DELETE", "/admin/tenant/default");
  EXPECT_EQ(deletion.status, 400);
  EXPECT_EQ(deletion.body, R"({"error":"CANNOT_DELETE_DEFAULT_TENANT"})");
}

TEST_F(AdminE2eTest, KeyCreationRefusesAMissingCoreBeforeTheBodyThenChecksTheBodyInOrder) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  // The body is not JSON, yet the answer concerns the core: its existence is checked before the
  // body is parsed.
  const HttpResponse missing = admin.post("/admin/tenant/team_01/keys", "not json at all");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body,
            R"({"error":"CORE_NOT_FOUND","hint":"create the core first (POST /init) — key creation does not create cores","tenantId":"team_01"})");
  // The refused request must not bring the core into being by creating its directory.
  EXPECT_FALSE(stdfs::exists(core_dir("team_01")));

  // The directory alone makes the core exist for key creation, even when it appears while the
  // server is running.
  stdfs::create_directories(core_dir("team_01"));
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // Each row supplies what the row before it lacked, so the answers show the order of the checks:
  // JSON, agentId, the presence of permissions, their names, and then allowedSessions.
  for (const Case& c : std::vector<Case>{
           {"not json", 400, ""},
           {R"({"permissions":["read"]})", 400, R"({"error":"MISSING_AGENT_ID"})"},
           {R"({"agentId":"bot"})", 400,
            R"({"error":"MISSING_PERMISSIONS","hint":"required: permissions: subset of [read, write, export, delete]"})"},
           {R"({"agentId":"bot","permissions":["admin"]})", 400,
            R"({"error":"UNKNOWN_PERMISSION","known":["read","write","export","delete"],"permission":"admin"})"},
           {R"({"agentId":"bot","permissions":["read"],"allowedSessions":[1]})", 400,
            R"({"error":"INVALID_ALLOWED_SESSIONS"})"},
       }) {
    SCOPED_TRACE(c.body);
    const HttpResponse answer = admin.post("/admin/tenant/team_01/keys", c.body);
    EXPECT_EQ(answer.status, c.status);
    if (!c.answer.empty()) { EXPECT_EQ(answer.body, c.answer); }
  }
  // Not one of the refused bodies may leave a key file behind.
  EXPECT_FALSE(stdfs::exists(core_dir("team_01") / "agents.json"));
}

TEST_F(AdminE2eTest, AKeyIsStoredAsTheHashOfItsSecretAndChangedInTheOrderOfItsRequest) {
  stdfs::create_directories(core_dir("team_01"));
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  // The repeated "read" is deliberate: permissions are stored and listed as given, without
  // removing duplicates.
  const HttpResponse created = admin.post(
      "/admin/tenant/team_01/keys",
      R"({"agentId":"bot","name":"reader","permissions":["read","read"],"allowedSessions":["s1"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json::Value key = parse(created.body);
  const std::string secret = key["secret"].get<std::string>();
  const std::string key_id = key["keyId"].get<std::string>();
  // 43 characters of the URL-safe alphabet are the length that 32 bytes take in base64 without
  // padding.
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The length is the prefix "ak-" with 3 characters and 16 hex digits. The search below starts at
  // index 3 to skip the prefix, whose k and dash are not hex digits.
  EXPECT_EQ(key_id.size(), 19u);
  EXPECT_EQ(key_id.rfind("ak-", 0), 0u);
  EXPECT_EQ(key_id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  EXPECT_EQ(key["permissions"], parse(R"(["read","read"])"));
  EXPECT_EQ(key["status"], "active");
  EXPECT_EQ(key["expiresAt"], nullptr);

  const stdfs::path agents = core_dir("team_01") / "agents.json";
  const json::Value file = parse(read_bytes(agents));
  EXPECT_EQ(file["bindings"][0]["key_hash"], crypto::sha256_hex(secret));
  // A key file made by key creation starts with enforcement off, which is why the log warns below
  // that the key binds no caller.
  EXPECT_EQ(file["enforcement_active"], false);
  // The secret appears in the creation answer; the key file, the error output and the listing are
  // each searched to show that it is not repeated there.
  EXPECT_EQ(read_bytes(agents).find(secret), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(agents.c_str(), &info), 0);
  // The mask leaves the permission bits: the owner may read and write, group and others have no
  // access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(server.wait_for_log("[admin] Key " + key_id + " of core team_01 binds no caller"));
  EXPECT_EQ(server.stderr_text().find(secret), std::string::npos);

  const HttpResponse listing = admin.call("GET", "/admin/tenant/team_01/keys");
  EXPECT_EQ(listing.body.find(secret), std::string::npos);
  // The listing withholds the hash as well as the secret.
  EXPECT_EQ(listing.body.find("key_hash"), std::string::npos);
  EXPECT_EQ(parse(listing.body)["usage"], parse(R"({"activeBindings":1,"enforcementActive":false})"));

  const std::string key_path = "/admin/tenant/team_01/keys/" + key_id;
  // `status_after` is what the listing must show after the step. The steps run on one key and
  // build on each other, so their order matters.
  struct Step {
    std::string body;
    std::string answer;  // empty: a rotation, checked below
    std::string status_after;
  };
  // In the first row the action runs before the field, so pausing and then enabling ends active. A
  // body with only a field counts as an "update" and pauses the key. The rotation ignores the
  // fields beside it: the key ends active despite "enabled":false, and its permissions stay as
  // they were. Revoking ends the sequence.
  for (const Step& step : std::vector<Step>{
           {R"({"action":"pause","enabled":true})", R"({"action":"pause","keyId":")" + key_id + R"("})",
            "active"},
           {R"({"enabled":false})", R"({"action":"update","keyId":")" + key_id + R"("})", "paused"},
           {R"({"action":"rotate","enabled":false,"permissions":["write"]})", "", "active"},
           {R"({"action":"revoke"})", R"({"action":"revoke","keyId":")" + key_id + R"("})",
            "revoked"},
       }) {
    SCOPED_TRACE(step.body);
    const HttpResponse answer = admin.call("PATCH", key_path, step.body);
    ASSERT_EQ(answer.status, 200) << answer.body;
    // A rotation answers with a new random secret, so its body cannot be compared as fixed text.
    if (step.answer.empty()) {
      const json::Value rotated = parse(answer.body);
      EXPECT_EQ(rotated["action"], "rotate");
      const std::string fresh = rotated["secret"].get<std::string>();
      EXPECT_NE(fresh, secret);
      // The stored hash must belong to the new secret, which means the old one no longer matches
      // the key.
      EXPECT_EQ(parse(read_bytes(agents))["bindings"][0]["key_hash"], crypto::sha256_hex(fresh));
    } else {
      EXPECT_EQ(answer.body, step.answer);
    }
    const json::Value view = parse(admin.call("GET", "/admin/tenant/team_01/keys").body)["keys"][0];
    EXPECT_EQ(view["status"], step.status_after);
    // Checked after each step, above all for the rotation, whose request asked for "write".
    EXPECT_EQ(view["permissions"], parse(R"(["read","read"])"));
  }
  // Creation answered null and no step sent an expiresAt, but after the last one the key carries a
  // time.
  EXPECT_TRUE(parse(admin.call("GET", "/admin/tenant/team_01/keys").body)["keys"][0]["expiresAt"]
                  .is_string());

  // For a key that does not exist, an unknown action still answers KEY_NOT_FOUND, so the key is
  // looked up before the action is judged. A body without an action or a field is refused even
  // earlier. Both answer 400, not 404.
  for (const auto& [body, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"action":"explode"})", R"({"error":"KEY_NOT_FOUND"})"},
           {"{}",
            R"j({"error":"MISSING_ACTION","hint":"action=rotate|revoke|pause|unpause or field update (enabled/expiresAt/permissions/allowedSessions)"})j"},
       }) {
    SCOPED_TRACE(body);
    const HttpResponse refused = admin.call("PATCH", "/admin/tenant/team_01/keys/ak-0000000000000000", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, answer);
  }
  // On an existing key the lookup succeeds, and the same body now reaches the check of the action.
  const HttpResponse unknown = admin.call("PATCH", key_path, R"({"action":"explode"})");
  EXPECT_EQ(unknown.body, R"({"error":"UNKNOWN_ACTION"})");
}

TEST_F(AdminE2eTest, AgentActionsChangeEveryKeyOfTheAgentThatIsNotRevoked) {
  stdfs::create_directories(core_dir("team_01"));
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  // Two keys for bot and one for another agent: the expected count of 2 shows that an action
  // reaches each key of its agent and leaves the third alone.
  for (const char* agent : {"bot", "bot", "other"}) {
    ASSERT_EQ(admin.post("/admin/tenant/team_01/keys",
                         std::string(R"({"agentId":")") + agent + R"(","permissions":["read"]})")
                  .status,
              200);
  }
  struct Step {
    std::string body;
    int status;
    std::string answer;
  };
  // The unknown action between pause and resume must change nothing. The second remove affects 0
  // keys, because the first one has revoked both and revoked keys are passed over.
  for (const Step& step : std::vector<Step>{
           {R"({"action":"pause"})", 200, R"({"action":"pause","affected":2,"agentId":"bot"})"},
           {R"({"action":"explode"})", 400, R"({"error":"UNKNOWN_ACTION"})"},
           {R"({"action":"resume"})", 200, R"({"action":"resume","affected":2,"agentId":"bot"})"},
           {R"({"action":"remove"})", 200, R"({"action":"remove","affected":2,"agentId":"bot"})"},
           {R"({"action":"remove"})", 200, R"({"action":"remove","affected":0,"agentId":"bot"})"},
       }) {
    SCOPED_TRACE(step.body);
    const HttpResponse answer = admin.post("/admin/tenant/team_01/agents/bot", step.body);
    EXPECT_EQ(answer.status, step.status);
    EXPECT_EQ(answer.body, step.answer);
  }
  const json::Value keys = parse(admin.call("GET", "/admin/tenant/team_01/keys").body);
  // Revoked keys stay in the listing, in the order of their creation; only the third one still
  // counts as active.
  EXPECT_EQ(keys["keys"][0]["status"], "revoked");
  EXPECT_EQ(keys["keys"][1]["status"], "revoked");
  EXPECT_EQ(keys["keys"][2]["status"], "active");
  EXPECT_EQ(keys["usage"], parse(R"({"activeBindings":1,"enforcementActive":false})"));
}

TEST_F(AdminE2eTest, AnAgentPathWithMoreOrFewerSegmentsMatchesNoRouteAndChangesNoKey) {
  stdfs::create_directories(core_dir("team_01"));
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  ASSERT_EQ(
      admin.post("/admin/tenant/team_01/keys", R"({"agentId":"a1","permissions":["read"]})").status,
      200);
  // The existing core and the missing one have to answer alike, which shows that the path is
  // refused before the core is looked at.
  for (const std::string core : {"team_01", "ghost_01"}) {
    for (const char* rest : {"/agents/a1/extra", "/agents/a1/", "/agents/a1/x/y"}) {
      const std::string path = "/admin/tenant/" + core + rest;
      SCOPED_TRACE(path);
      const HttpResponse answer = admin.post(path, R"({"action":"pause"})");
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, R"({"error":"Unknown admin route"})");
    }
  }
  // A route that ignored the additional segments would have paused a1.
  EXPECT_EQ(parse(admin.call("GET", "/admin/tenant/team_01/keys").body)["keys"][0]["status"],
            "active");
  EXPECT_FALSE(stdfs::exists(core_dir("ghost_01") / "agents.json"));

  // The counterpart with the right number of segments works, so the refusals above were due to the
  // path and not to the agent or the body.
  EXPECT_EQ(admin.post("/admin/tenant/team_01/agents/a1", R"({"action":"pause"})").body,
            R"({"action":"pause","affected":1,"agentId":"a1"})");
}

TEST_F(AdminE2eTest, KeysOfAnEnforcingCoreBindCallersToTheirPermissionsAndSessions) {
  stdfs::create_directories(core_dir("team_01"));
  // Enforcement is switched on in the file before the start, since a key file made by key creation
  // begins with it off.
  write_bytes(core_dir("team_01") / "agents.json",
              R"({"enforcement_active": true, "bindings": []})");
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  auto create = [&](const std::string& body) {
    const HttpResponse answer = admin.post("/admin/tenant/team_01/keys", body);
    // An ASSERT cannot be used here: it returns without a value, and this lambda returns a string.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return parse(answer.body)["secret"].get<std::string>();
  };
  const std::string reader = create(R"({"agentId":"r","permissions":["read"]})");
  const std::string scoped =
      create(R"({"agentId":"s","permissions":["read","write"],"allowedSessions":["s1"]})");
  // The warning that a key binds no caller belongs to cores without enforcement, so it must be
  // absent here.
  EXPECT_FALSE(server.stderr_text().find("binds no caller") != std::string::npos);
  // The scoped key starts its own session itself, which its write permission and its session list
  // allow.
  ASSERT_EQ(Client(server, caller("team_01", scoped))
                .post("/session/start", R"({"sessionId":"s1"})")
                .status,
            200);

  struct Case {
    std::string secret;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string reason;  // the refusal's "reason", empty for none
  };
  // A missing key and an unknown one answer 401, while a known key that goes beyond its rights
  // answers 403. The last row refuses /stats to a key that may read, because the route covers the
  // whole core and the key is limited to sessions; the unscoped reader gets it.
  for (const Case& c : std::vector<Case>{
           {"", "GET", "/stats", "", 401, ""},
           {"no-such-secret", "GET", "/stats", "", 401, ""},
           {reader, "GET", "/stats", "", 200, ""},
           {reader, "POST", "/message", R"({"sessionId":"s1","content":"x"})", 403, ""},
           {scoped, "POST", "/message", R"({"sessionId":"s1","content":"mine"})", 200, ""},
           {scoped, "POST", "/message", R"({"sessionId":"s2","content":"not mine"})", 403, ""},
           {scoped, "GET", "/stats", "", 403, "session_scoped_key_corewide"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    const HttpResponse answer = Client(server, caller("team_01", c.secret)).call(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.reason.empty()) { EXPECT_EQ(parse(answer.body)["reason"], c.reason); }
  }
  // The revoked key is refused from then on.
  const json::Value keys = parse(admin.call("GET", "/admin/tenant/team_01/keys").body);
  // Adding keys through the admin route has left enforcement on.
  EXPECT_EQ(keys["usage"], parse(R"({"activeBindings":2,"enforcementActive":true})"));
  // The first listed key is the reader, which was created first.
  ASSERT_EQ(admin.call("PATCH", "/admin/tenant/team_01/keys/" + keys["keys"][0]["keyId"].get<std::string>(),
                       R"({"action":"revoke"})")
                .status,
            200);
  // The same request answered 200 above, so the revocation takes effect without a restart.
  EXPECT_EQ(Client(server, caller("team_01", reader)).call("GET", "/stats").status, 401);
}

TEST_F(AdminE2eTest, AStatusIsAnsweredOnlyForAResidentCoreAndTheOwnersExportLoadsOne) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  // Asking for the status must not load the core; otherwise the question itself would change the
  // answer.
  const HttpResponse absent = admin.call("GET", "/admin/tenant/team_01/status");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.body, R"({"error":"Tenant not loaded"})");
  // The owner's export loads the core and leaves it resident.
  const HttpResponse exported = admin.call("GET", "/admin/tenant/team_01/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const json::Value document = parse(exported.body);
  EXPECT_EQ(document["tenantId"], "team_01");
  // A core without messages exports an empty list, not null or a missing field.
  EXPECT_EQ(document["messages"], json::Value::array());
  // The same request answered 404 before the export, so it was the export that made the core
  // resident.
  const HttpResponse loaded = admin.call("GET", "/admin/tenant/team_01/status");
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(parse(loaded.body)["sessions"], 0);
  // The export could load a core, so it matters that an id breaking the rule is stopped at the
  // route.
  EXPECT_EQ(admin.call("GET", "/admin/tenant/Bad-Id/export").body,
            R"({"error":"Unknown admin route"})");
  // The session and message routes take their core from x-tenant-id, so the owner's headers are
  // completed with it here.
  const Client owner_core(server, {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken},
                                   {"x-tenant-id", "team_01"}});
  ASSERT_EQ(owner_core.post("/session/start", R"({"sessionId":"s1"})").status, 200);
  ASSERT_EQ(owner_core.post("/message", R"({"sessionId":"s1","content":"hello"})").status, 200);
  // One session and one message have been written since the zero above, so the status follows the
  // live core.
  const json::Value status = parse(admin.call("GET", "/admin/tenant/team_01/status").body);
  EXPECT_EQ(status["tenantId"], "team_01");
  EXPECT_EQ(status["sessions"], 1);
  EXPECT_EQ(status["totalMessages"], 1);
  EXPECT_EQ(status["twigs"], 1);
  EXPECT_EQ(status["deleted"], false);
  EXPECT_EQ(status["evicted"], false);
  EXPECT_EQ(status["checkpoints"], 0);
  EXPECT_TRUE(status.contains("merkleRoot"));
}

TEST_F(AdminE2eTest, DeletionLeavesACertificateAndTheArchivedStateAndNothingComesBack) {
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  const Client team(server, {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken},
                             {"x-tenant-id", "team_01"}});
  // Three sessions but only two messages, so the two counts in the certificate cannot be confused
  // with each other.
  for (const char* session : {"s1", "s2", "s3"}) {
    ASSERT_EQ(team.post("/session/start", std::string(R"({"sessionId":")") + session + "\"}").status,
              200);
  }
  ASSERT_EQ(team.post("/message", R"({"sessionId":"s1","content":"first words"})").status, 200);
  ASSERT_EQ(team.post("/message", R"({"sessionId":"s2","content":"second words"})").status, 200);
  // Creates an agents.json, so that its removal below is a real check.
  ASSERT_EQ(admin.post("/admin/tenant/team_01/keys", R"({"agentId":"bot","permissions":["read"]})")
                .status,
            200);
  ASSERT_EQ(team.post("/init", "{}").status, 200);  // state.json on disk

  const HttpResponse deleted = admin.call("DELETE", "/admin/tenant/team_01");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  const json::Value answer = parse(deleted.body);
  // A reference into `answer`, which has to stay alive while the certificate is compared.
  const json::Value& certificate = answer["certificate"];
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["deleted"], true);
  EXPECT_EQ(answer["tenantId"], "team_01");
  EXPECT_EQ(answer["messageCount"], 2);
  EXPECT_EQ(answer["sessionCount"], 3);
  EXPECT_TRUE(answer["deletedAt"].is_string());
  EXPECT_EQ(certificate["version"], "1.0");
  EXPECT_EQ(certificate["tenantId"], "team_01");
  EXPECT_EQ(certificate["messageCount"], 2);
  EXPECT_EQ(certificate["sessionCount"], 3);
  const std::string cert_id = certificate["certId"].get<std::string>();
  // The time and the random part are not fixed, so only the prefix with the core's id is compared.
  EXPECT_EQ(cert_id.rfind("del_team_01_", 0), 0u);
  const std::string dir_hash = certificate["dirHash"].get<std::string>();
  // The prefix "sha256:" takes 7 characters and 16 hex digits follow, which is a shortened digest
  // and not the full 64.
  EXPECT_EQ(dir_hash.size(), 7u + 16u);
  EXPECT_EQ(dir_hash.rfind("sha256:", 0), 0u);
  EXPECT_EQ(dir_hash.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  // The certificate lies inside the directory of the deleted core, so that directory must survive
  // the deletion.
  const stdfs::path cert_file = core_dir("team_01") / "deletion_certificates" / (cert_id + ".json");
  // The file has to hold the same certificate as the answer, byte for byte in the pretty format.
  EXPECT_EQ(read_bytes(cert_file), json::dump_pretty(certificate));
  EXPECT_TRUE(server.wait_for_log("[Velk] Deletion certificate created: " + cert_id));
  // Counts the entries by prefix because the rest of the name is not known to the test. Exactly
  // one shows that the state was archived once.
  std::size_t archived = 0;
  for (const auto& entry : stdfs::directory_iterator(core_dir("team_01") / "archive")) {
    archived += entry.path().filename().string().rfind("archive_", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(archived, 1u);
  // These are the live files that a later load would read; if one were left, the core could come
  // back with its old content.
  for (const char* gone : {"state.json", "messages.jsonl", "agents.json", "twigs/twig_000000.jsonl"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(stdfs::exists(core_dir("team_01") / gone));
  }
  EXPECT_EQ(admin.call("GET", "/admin/tenant/team_01/status").body,
            R"({"error":"Tenant not loaded"})");
  // The core's directory still exists, so the key route answers with an empty list instead of
  // failing.
  EXPECT_EQ(parse(admin.call("GET", "/admin/tenant/team_01/keys").body)["keys"].size(), 0u);

  // An orderly stop is the critical moment: a server that still held the core could write its
  // state back on the way out.
  server.send_signal(SIGTERM);
  ASSERT_TRUE(server.wait_exit().has_value());
  ServerProcess again(options());
  ASSERT_TRUE(again.wait_until_serving()) << again.stderr_text();
  const json::Value stats = parse(Client(again, {{"x-velk-internal-token", kToken},
                                                 {"x-admin-token", kToken},
                                                 {"x-tenant-id", "team_01"}})
                                      .call("GET", "/sessions")
                                      .body);
  // The restarted server reads the core from disk, so a session left in a file would show up here.
  EXPECT_EQ(json::dump(stats).find("s1"), std::string::npos) << json::dump(stats);
  EXPECT_EQ(parse(Client(again, owner()).call("GET", "/admin/tenant/team_01/keys").body)["keys"].size(),
            0u);
}

// Every file below `root` with its bytes.
std::map<std::string, std::string> files_with_bytes(const stdfs::path& root) {
  // Paths are relative to `root`, so two snapshots can be compared with ==, which shows added,
  // removed and changed files alike. Directories are not recorded, and the iterator does not
  // follow links to directories by default.
  std::map<std::string, std::string> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[stdfs::relative(entry.path(), root).string()] = read_bytes(entry.path());
    }
  }
  return files;
}

TEST_F(AdminE2eTest, DeletingACoreWhoseTwigsAndWalLinkOutOfTheDataDirectoryLeavesTheTargets) {
  // A sibling of the data directory, still inside the temporary directory and so removed with it.
  const stdfs::path outside = dir_.path() / "outside";
  write_bytes(outside / "twigs" / "precious.txt", "a user's file");
  write_bytes(outside / "wal" / "keep.txt", "another one");
  stdfs::create_directories(core_dir("team_01"));
  // The links are in place before the server starts, so the core uses them as its own directories.
  stdfs::create_directory_symlink(outside / "twigs", core_dir("team_01") / "twigs");
  stdfs::create_directory_symlink(outside / "wal", core_dir("team_01") / "wal");
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  const Client admin(server, owner());
  const Client team(
      server,
      {{"x-velk-internal-token", kToken}, {"x-admin-token", kToken}, {"x-tenant-id", "team_01"}});
  ASSERT_EQ(team.post("/session/start", R"({"sessionId":"s1"})").status, 200);
  ASSERT_EQ(team.post("/message", R"({"sessionId":"s1","content":"first words"})").status, 200);
  // Taken after the writes, so the server's own twig file counts among the files that must
  // survive.
  const std::map<std::string, std::string> before = files_with_bytes(outside);
  // Without this check the comparison below could pass merely because the server had not used the
  // link.
  ASSERT_TRUE(before.contains("twigs/twig_000000.jsonl")) << "the write went through the link";

  const HttpResponse deleted = admin.call("DELETE", "/admin/tenant/team_01");
  ASSERT_EQ(deleted.status, 200) << deleted.body;

  // The deletion may remove the links but must not follow them into their targets.
  EXPECT_EQ(files_with_bytes(outside), before);
  for (const char* link : {"twigs", "wal"}) {
    SCOPED_TRACE(link);
    // symlink_status looks at the link itself and not at its target. A path that is gone and one
    // that is now a real directory both pass.
    EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(core_dir("team_01") / link)));
  }
}

TEST_F(AdminE2eTest, TheCoreListNamesCoreDirectoriesThatPassTheIdRule) {
  {
    // Without a core on disk the list is empty and the request succeeds; the scope ends this
    // server before the directories are created.
    ServerProcess server(options());
    ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
    EXPECT_EQ(Client(server, owner()).call("GET", "/admin/tenants").body,
              R"({"count":0,"tenants":[]})");
  }
  // Bad-Name, abc and _under break the id rule; the other three pass and are created out of
  // alphabetical order.
  for (const char* dir : {"zeta_1", "alpha", "default", "Bad-Name", "abc", "_under"}) {
    stdfs::create_directories(core_dir(dir));
  }
  // The names plain_file and linked contain only lower-case letters and an underscore. They are
  // left out because one is a file and the other a link, even though the link leads to a valid
  // core.
  write_bytes(core_dir("plain_file"), "not a directory");
  stdfs::create_directory_symlink(core_dir("alpha"), core_dir("linked"));
  ServerProcess server(options());
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // The names come back sorted, and the count covers the listed cores only.
  EXPECT_EQ(Client(server, owner()).call("GET", "/admin/tenants").body,
            R"({"count":3,"tenants":["alpha","default","zeta_1"]})");
}

}  // namespace
}  // namespace velk::testing
