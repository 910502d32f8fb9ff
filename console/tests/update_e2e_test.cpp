// The update check of dorn-ctl against a local HTTPS server whose certificate a CA of the test's
// own has signed: the console's test build trusts that CA through its test variable, the release
// build never reads it.

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "crypto/sha256.hpp"
#include "support/console_process.hpp"
#include "support/local_server.hpp"
#include "support/server_process.hpp"

namespace dorn_ctl::testing {
namespace {

using velk::test_support::TempDir;

// SetUp() writes these bytes to the file "prog", and the expected digests are computed from the
// same constant, so the two must stay in step.
const std::string kProgram = "the program file\n";

std::string program_digest() { return velk::crypto::sha256_hex(kProgram); }

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The three platforms cover three outcomes for the same program file: the exact digest, the same
// digest in upper case, and 64 zeros that differ from it. The extra member "ignored" checks that
// unknown members do no harm.
std::string manifest() {
  nlohmann::json m = {{"latest",
                       {{"version", "1.4.2"},
                        {"releasedAt", "2026-03-01"},
                        {"notesUrl", "https://dorn.example/notes/1.4.2"},
                        {"artifacts",
                         {{"windows-x86_64", {{"sha256", program_digest()}}},
                          {"linux-x86_64", {{"sha256", upper(program_digest())}}},
                          {"other", {{"sha256", std::string(64, '0')}}}}}}},
                      {"ignored", true}};
  return velk::json::dump(m);
}

class UpdateTest : public ::testing::Test {
 protected:
  // The certificates are made once and shared by the suite, while each test gets its own home
  // directory and server. Consoles are told to trust the CA of `good_` only; `other_` exists to be
  // refused.
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    auto good = make_test_pki(pki_dir_->path(), "good");
    auto other = make_test_pki(pki_dir_->path(), "other");
    ASSERT_TRUE(good && other) << "the openssl command could not make the test certificates";
    good_ = new TestPki(*good);
    other_ = new TestPki(*other);
  }
  static void TearDownTestSuite() {
    delete good_;
    delete other_;
    delete pki_dir_;
  }

  void SetUp() override {
    std::ofstream(home_.path() / "prog", std::ios::binary) << kProgram;
    serve(http_answer(200, manifest()));
  }

  // Serves `answer` to every request from now on, on the trusted server.
  void serve(std::string answer, const TestPki* pki = nullptr) {
    // The new server is built before the old one is destroyed, so it listens on another port and
    // its request list starts empty. Call url() or env() only after this, as they read the port of
    // the current server.
    server_ = std::make_unique<LocalServer>([answer](const std::string&) { return answer; },
                                            pki != nullptr ? pki : good_);
    ASSERT_TRUE(server_->ok());
  }

  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_->port()) + "/updates/manifest.json";
  }

  Env env() const {
    return {{"HOME", home_.path().string()},
            {"DORN_CTL_TEST_MANIFEST_URL", url()},
            {"DORN_CTL_TEST_EXTRA_CA", good_->ca_cert.string()}};
  }

  RunResult update(std::vector<std::string> args, Env extra = {}) const {
    Env all = env();
    // Entries in `extra` replace the defaults of env(), which lets a test point the console at
    // another address; a nullopt would unset the variable.
    for (auto& [k, v] : extra) all[k] = v;
    args.insert(args.begin(), "update");
    return run_console(console_binary(), args, all);
  }

  std::string prog() const { return (home_.path() / "prog").string(); }

  static TempDir* pki_dir_;
  static TestPki* good_;
  static TestPki* other_;
  TempDir home_;
  std::unique_ptr<LocalServer> server_;
};

TempDir* UpdateTest::pki_dir_ = nullptr;
TestPki* UpdateTest::good_ = nullptr;
TestPki* UpdateTest::other_ = nullptr;

TEST_F(UpdateTest, CheckWithoutAFilePrintsTheThreeLinesOrTheJsonDocument) {
  const std::string lines =
      "latest:  1.4.2 (2026-03-01)\n"
      "notes:   https://dorn.example/notes/1.4.2\n"
      "hint:    manualCheckOnly — kein Auto-Download; --binary <pfad> für SHA256-Vergleich\n";
  // No action at all means "check", and a platform without a file to compare leaves the output as
  // it is, so the three runs must print the same text.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"check"}, {"check", "--platform", "other"}}) {
    SCOPED_TRACE(args.size());
    const RunResult r = update(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, lines);
    EXPECT_EQ(r.err, "");
  }
  const RunResult json = update({"--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out,
            "{\n"
            "  \"hint\": \"manualCheckOnly — apply = bewusster Schritt (Vertrag)\",\n"
            "  \"latest\": \"1.4.2\",\n"
            "  \"notesUrl\": \"https://dorn.example/notes/1.4.2\",\n"
            "  \"releasedAt\": \"2026-03-01\"\n"
            "}\n");
  EXPECT_EQ(json.err, "");
  // Each run fetched the manifest once, at its fixed path, without the token headers.
  const auto requests = server_->requests();
  // Three text runs and one JSON run, all against the server that SetUp() started.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].starts_with("GET /updates/manifest.json HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].find("x-velk-internal-token"), std::string::npos);
  EXPECT_EQ(requests[0].find("x-admin-token"), std::string::npos);
}

// Each case runs twice, as text and as JSON, and both must give the same exit code: 0 for a match,
// 3 for a mismatch. A platform without an entry counts as a mismatch with an empty manifest
// digest, not as an error of its own.
TEST_F(UpdateTest, CheckWithAFileComparesTheDigestExactly) {
  const std::string local = program_digest();
  // In the last case, "~x/" holds the two characters with a special meaning in a JSON pointer: "~"
  // must be followed by 0 or 1, and "/" separates the parts. It has to end like any platform that
  // is not listed.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string manifest_digest;
    std::string platform;
  } cases[] = {
      {"match on the default platform", {}, 0, local, "windows-x86_64"},
      {"an uppercase digest never matches",
       {"--platform", "linux-x86_64"},
       3,
       upper(local),
       "linux-x86_64"},
      {"another digest", {"--platform", "other"}, 3, std::string(64, '0'), "other"},
      {"no entry for the platform", {"--platform", "macos"}, 3, "", "macos"},
      {"a platform that breaks the pointer", {"--platform", "~x/"}, 3, "", "~x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check", "--binary", prog()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult text = update(args);
    EXPECT_EQ(text.exit_code, c.exit_code);
    // As text, a match is silent and only the exit code tells it; a mismatch goes to standard
    // error.
    EXPECT_EQ(text.out, "");
    if (c.exit_code == 0) {
      EXPECT_EQ(text.err, "");
    } else {
      // The message shows the first 16 characters of each digest. With an empty manifest digest
      // substr(0, 16) is still valid and gives nothing, so the line ends in "manifest " and the
      // newline.
      EXPECT_EQ(text.err, "✗ hash mismatch [" + c.platform + "] — local " + local.substr(0, 16) +
                              " vs manifest " + c.manifest_digest.substr(0, 16) + "\n");
    }
    args.push_back("--json");
    const RunResult json = update(args);
    EXPECT_EQ(json.exit_code, c.exit_code);
    EXPECT_EQ(json.err, "");
    // The JSON form carries the full digests on standard output even for a mismatch, and standard
    // error stays empty.
    EXPECT_EQ(json.out, "{\n  \"latest\": \"1.4.2\",\n  \"localSha256\": \"" + local +
                            "\",\n  \"manifestSha256\": \"" + c.manifest_digest +
                            "\",\n  \"match\": " + (c.exit_code == 0 ? "true" : "false") +
                            ",\n  \"platform\": \"" + c.platform + "\"\n}\n");
  }
  const std::string missing = (home_.path() / "missing").string();
  // A file that cannot be read exits with 1, which keeps it apart from the 3 of a mismatch. The
  // error is plain text even with --json.
  const RunResult unreadable = update({"check", "--json", "--binary", missing});
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "read " + missing + ": No such file or directory\n");
}

// /dev/zero never ends, so only the size bound can stop the read. The console has to reach it
// within the 60 second default of run_console; a killed child would report -1 instead of 1.
TEST_F(UpdateTest, AnEndlessFileIsAReadErrorOnceItPassesTheProgramFileBound) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json);
    std::vector<std::string> args = {"check", "--binary", "/dev/zero"};
    if (json) args.push_back("--json");
    const RunResult r = update(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "read /dev/zero: larger than 4 GiB\n");
  }
}

TEST_F(UpdateTest, AManifestServerThatStallsAfterTheHandshakeIsAFetchFailure) {
  // The stub reads the request and then answers nothing until the test lets it go.
  std::promise<void> release;
  // std::function needs a callable that can be copied, which a lambda holding a plain std::future
  // is not; a shared_future is.
  std::shared_future<void> released = release.get_future().share();
  server_ = std::make_unique<LocalServer>(
      [released](const std::string&) {
        (void)released.wait_for(std::chrono::seconds(120));
        return std::string();
      },
      good_);
  ASSERT_TRUE(server_->ok());
  // The deadline of 100 seconds is shorter than the stub's wait of 120, so the server is still
  // silent throughout the run. Exit code 1 therefore comes from the console giving up by itself,
  // as a kill would give -1.
  const RunResult r =
      run_console(console_binary(), {"update", "--json"}, env(), std::chrono::seconds(100));
  // Must come before the server is destroyed, whose destructor joins the thread that waits in the
  // stub.
  release.set_value();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("manifest fetch: ")) << r.err;
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(UpdateTest, AManifestWithoutLatestShowsQuestionMarksAndMatchesNoFile) {
  // Here "latest" is a string instead of an object, so the version, date and notes address cannot
  // be found in it, and neither can a digest. The check without a file still succeeds with
  // placeholders, while the comparison fails with exit code 3.
  serve(http_answer(200, R"({"latest": "1.0", "versions": []})"));
  const RunResult check = update({});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_TRUE(check.out.starts_with("latest:  ? (?)\nnotes:   ?\nhint:    ")) << check.out;
  const RunResult file = update({"--binary", prog()});
  EXPECT_EQ(file.exit_code, 3);
  EXPECT_EQ(file.err, "✗ hash mismatch [windows-x86_64] — local " + program_digest().substr(0, 16) +
                          " vs manifest \n");
}

TEST_F(UpdateTest, ServerTextHasItsControlCharactersReplacedOnTheTerminal) {
  serve(http_answer(200, R"({"latest": {"version": "1\u001b[2J", "releasedAt": "x\u009by",
                         "notesUrl": "https://n\r\nforged: line"}})"));
  const RunResult check = update({});
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_TRUE(check.out.starts_with("latest:  1?[2J (x?y)\nnotes:   https://n??forged: line\n"))
      << check.out;
  // apply prints the notes address in a message of its own, so the replacement is checked there as
  // well.
  const RunResult apply = update({"apply"});
  EXPECT_NE(apply.err.find("\n  https://n??forged: line\n"), std::string::npos) << apply.err;
}

TEST_F(UpdateTest, ApplyPrintsOnlyTheManualStepsWithOrWithoutJson) {
  // Platform "x" has no entry in the manifest, yet the exit code is 0: apply compares no digest,
  // even when a file is given. The text goes to standard error, whereas the JSON document below
  // goes to standard output.
  const RunResult text = update({"apply", "--binary", prog(), "--platform", "x"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err,
            "apply: manual step by contract — download verified artifact from\n"
            "  https://dorn.example/notes/1.4.2\n"
            "verify: sha256sum <binary> vs manifest, then swap the binary + restart.\n");
  const RunResult json = update({"apply", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out,
            "{\n"
            "  \"action\": \"apply\",\n"
            "  \"latest\": \"1.4.2\",\n"
            "  \"mode\": \"manualCheckOnly\",\n"
            "  \"notesUrl\": \"https://dorn.example/notes/1.4.2\",\n"
            "  \"steps\": [\n"
            "    \"download verified artifact from notesUrl\",\n"
            "    \"verify: sha256sum <binary> vs manifest\",\n"
            "    \"swap the binary + restart\"\n"
            "  ]\n"
            "}\n");
}

TEST_F(UpdateTest, AnUnknownActionExitsTwoOnlyOnceTheManifestWasFetched) {
  // Actions are case-sensitive, so "Check" is unknown. The single recorded request shows that the
  // manifest was fetched before the action was refused.
  const RunResult r = update({"Check", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown action: Check (check|apply)\n");
  EXPECT_EQ(server_->requests().size(), 1u);

  velk::testing::ReservedPort closed;
  const std::string dead =
      "https://127.0.0.1:" + std::to_string(closed.port()) + "/updates/manifest.json";
  // With a manifest address that cannot be fetched, even the unknown action ends with 1 instead of
  // 2, which confirms the order from the other side.
  for (const auto& action : std::vector<std::string>{"check", "apply", "Check"}) {
    SCOPED_TRACE(action);
    const RunResult unreachable =
        update({action, "--json"}, {{"DORN_CTL_TEST_MANIFEST_URL", dead}});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_EQ(unreachable.out, "");
    EXPECT_TRUE(unreachable.err.starts_with("manifest fetch: ")) << unreachable.err;
  }
}

TEST_F(UpdateTest, AManifestThatCannotBeTrustedOrReadIsAFailureWithExitOne) {
  // Each case changes the answer, the signing CA or the host name. The CA case and the host case
  // serve a good manifest, so only the certificate check can make them fail. The large body is
  // 1048576 letters plus two quotes, two bytes over 1 MiB, and it is valid JSON, so only its size
  // can be at fault. The cut-off document is 10 characters long, and the error names the column
  // after them, 11.
  const struct {
    const char* name;
    std::string answer;
    bool other_ca = false;
    std::string host = "127.0.0.1";
    std::string err;  // a prefix
  } cases[] = {
      {"another CA's certificate", http_answer(200, manifest()), true, "127.0.0.1",
       "manifest fetch: "},
      {"a certificate for another host", http_answer(200, manifest()), false, "localhost",
       "manifest fetch: "},
      {"a redirect to http",
       http_answer(302, "", "Location: http://127.0.0.1:1/updates/manifest.json\r\n"), false,
       "127.0.0.1", "manifest fetch: "},
      {"an error status", http_answer(404, "{}"), false, "127.0.0.1", "manifest fetch: HTTP 404"},
      {"a body over 1 MiB", http_answer(200, "\"" + std::string(1 << 20, 'x') + "\""), false,
       "127.0.0.1", "manifest fetch: body larger than 1 MiB"},
      {"a body that is not JSON", http_answer(200, "{\"latest\":"), false, "127.0.0.1",
       "manifest parse: EOF while parsing a value at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a fresh server for the case; url() on the next line has to come after it to pick up
    // the new port.
    serve(c.answer, c.other_ca ? other_ : good_);
    const RunResult r = update({"--json"}, {{"DORN_CTL_TEST_MANIFEST_URL", url(c.host)}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    // The first newline must also be the last character, so the error is exactly one line. An
    // empty error would slip through this comparison, as npos equals size() - 1 for size 0, but
    // the prefix check above catches it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST_F(UpdateTest, RedirectsToHttpsAreFollowedUpToFive) {
  // A chain of servers, each sending the next one's address; the last serves the manifest.
  std::vector<std::unique_ptr<LocalServer>> chain;
  // The chain is built from its end: the first server made points to the manifest, and each later
  // one points to the server made before it. The lambda copies `next`, so assigning it anew below
  // does not change the servers already running.
  std::string next = url();
  for (int i = 0; i < 6; ++i) {
    chain.push_back(std::make_unique<LocalServer>(
        [next](const std::string&) { return http_answer(301, "", "Location: " + next + "\r\n"); },
        good_));
    next = "https://127.0.0.1:" + std::to_string(chain.back()->port()) + "/updates/manifest.json";
  }
  // chain[k] is k+1 redirects away from the manifest.
  const auto start = [&](int hops) {
    return "https://127.0.0.1:" + std::to_string(chain[hops - 1]->port()) +
           "/updates/manifest.json";
  };
  // start(5) enters at chain[4] and needs five redirects, the most that are allowed; start(6)
  // enters at chain[5], one step further away, and must fail.
  const RunResult five = update({}, {{"DORN_CTL_TEST_MANIFEST_URL", start(5)}});
  EXPECT_EQ(five.exit_code, 0) << five.err;
  EXPECT_TRUE(five.out.starts_with("latest:  1.4.2 (2026-03-01)\n"));
  const RunResult six = update({}, {{"DORN_CTL_TEST_MANIFEST_URL", start(6)}});
  EXPECT_EQ(six.exit_code, 1);
  EXPECT_TRUE(six.err.starts_with("manifest fetch: ")) << six.err;
}

TEST_F(UpdateTest, TheReleaseBuildReadsNeitherTestVariable) {
  // The same environment makes the test build succeed, as it names a running server and its CA.
  // For the release build the fetch has to fail, and the empty request list shows that it did not
  // ask this server.
  const RunResult r = run_console(release_console_binary(), {"update", "--json"}, env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("manifest fetch: ")) << r.err;
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace dorn_ctl::testing
