/*
 * Turns the process environment and one small KEY=VALUE file into a Settings value, and creates
 * that file on request. Reading and writing both start at config_path() and share the two key
 * constants, so init_config writes lines that apply_file recognises. Loading works in layers on
 * one Settings object: defaults, then the capped file, then the variables. Creating looks for an
 * existing entry first, gets the token before it touches the disk, and then makes directories,
 * file and contents in that order.
 */
#include "config/settings.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "config/variables.hpp"
#include "crypto/sha256.hpp"

namespace dorn_ctl::config {
namespace {

namespace stdfs = std::filesystem;

// The "=" belongs to the key, so a plain prefix test matches the whole name: "DORN_CTL_PORT =8082"
// and "DORN_CTL_PORTS=1" both fail it.
constexpr std::string_view kPortKey = "DORN_CTL_PORT=";
constexpr std::string_view kTokenKey = "DORN_CTL_TOKEN=";

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

tl::unexpected<InitError> os_error(int err) {
  return tl::unexpected<InitError>(InitError{std::strerror(err)});
}

// Makes every missing directory of `dir`, each with mode 0700 (the umask may take bits away,
// hence the chmod).
tl::expected<void, InitError> make_parents(const stdfs::path& dir) {
  std::vector<stdfs::path> missing;
  // Walks upwards until something exists. With only /home/u present, /home/u/.config/dorn gives
  // {dorn, .config}, and the reverse loop below then makes .config first.
  for (stdfs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return os_error(errno);
    missing.push_back(p);
    // The root is its own parent; without this stop the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
    if (::chmod(it->c_str(), 0700) != 0) return os_error(errno);
  }
  return {};
}

tl::expected<void, InitError> write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than offered, so the view shrinks by what was taken and the rest
  // goes out in the next round.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// What reading the settings file gave: its bytes, nothing when it cannot be opened or read (a
// directory, for one: the streams of the standard library would throw there), or that it goes on
// past the cap.
struct FileText {
  std::optional<std::string> text;
  bool over_cap = false;
};

FileText read_capped(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Starts as an empty string, not nullopt, so that an empty file counts as read.
  FileText file{std::string(), false};
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An error part-way drops the bytes collected so far: half a file is not applied.
      file.text.reset();
      break;
    }
    if (n == 0) break;
    // The held size stays within the cap, so the subtraction cannot wrap. With 1044480 of 1048576
    // bytes held, a chunk of 4096 still fits; one byte more is then 1 > 0 and ends the read.
    if (static_cast<std::size_t>(n) > kSettingsFileCap - file.text->size()) {
      file = {std::nullopt, true};
      break;
    }
    file.text->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return file;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, which keeps the next product at 655359 or less, so a long row of
    // digits cannot overflow the 32 bits.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void apply_file(Settings& settings, std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final line feed, the rest of the text is the last line and is applied like the
    // others.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    line = velk::text::trim(line);
    if (line.starts_with(kPortKey)) {
      if (auto port = parse_port(velk::text::trim(line.substr(kPortKey.size())))) {
        settings.port = *port;
      }
    } else if (line.starts_with(kTokenKey)) {
      // Unlike a bad port, an empty rest is stored: it clears the token of an earlier line.
      settings.token = std::string(velk::text::trim(line.substr(kTokenKey.size())));
    }
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !velk::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

stdfs::path config_path() {
  if (auto explicit_path = env_text(var::kConfig.name)) return stdfs::path(*explicit_path);
  std::string base = ".";
  // A HOME that is set but empty still wins over USERPROFILE and leads to the relative path.
  if (auto home = env_text("HOME")) {
    base = *home;
  } else if (auto profile = env_text("USERPROFILE")) {
    base = *profile;
  }
  const stdfs::path relative = ".config/dorn/ctl.env";
  if (base.empty()) return relative;
  return stdfs::path(base) / relative;
}

tl::expected<Settings, CtlError> Settings::load() {
  Settings settings;
  const stdfs::path path = config_path();
  const FileText file = read_capped(path);
  if (file.over_cap) {
    return tl::unexpected(CtlError{
        "settings file " + path.string() + ": larger than " + size_text(kSettingsFileCap), 1});
  }
  if (file.text && velk::text::is_valid_utf8(*file.text)) {
    apply_file(settings, *file.text);
    // Decided after the whole file was applied, so a token cleared by a later line leaves no
    // origin.
    if (!settings.token.empty()) settings.token_origin = "settings file " + path.string();
  }
  // Not trimmed, unlike the file's value: " 8080" is ignored here.
  if (auto port_text = env_text(var::kPort.name)) {
    if (auto port = parse_port(*port_text)) settings.port = *port;
  }
  if (auto token = env_text(var::kToken.name)) {
    settings.token = *token;
    settings.token_origin = var::kToken.name;
  }
  return settings;
}

tl::expected<std::optional<std::string>, std::string> token_candidate(
    std::optional<std::string> value) {
  if (!value || value->size() != 64 || !velk::text::is_valid_utf8(*value)) return std::nullopt;
  std::size_t pos = 0;
  while (pos < value->size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = velk::text::decode_utf8(*value, pos);
    if (!cp) return std::nullopt;
    // Tested on decoded characters, since a byte from 0x80 to 0x9f may be an ordinary continuation
    // byte.
    if (is_control(*cp)) {
      return tl::unexpected(std::string(var::kInternalToken.name) +
                            " refused: " + control_text(*cp, start) + "; nothing was written");
    }
  }
  return value;
}

tl::expected<InitOutcome, InitError> init_config(std::uint16_t port,
                                                 std::optional<std::string> token) {
  const stdfs::path path = config_path();
  struct stat st {};
  // Any other lstat result moves on; an obstacle on the way shows up again in make_parents or
  // open.
  if (::lstat(path.c_str(), &st) == 0) return InitOutcome{true, {}};

  if (!token) {
    std::array<std::uint8_t, 32> seed{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop fills the seed from where it
    // stopped.
    while (got < seed.size()) {
      const ssize_t n = ::getrandom(seed.data() + got, seed.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return tl::unexpected<InitError>(InitError{"OS-RNG unavailable", true});
      got += static_cast<std::size_t>(n);
    }
    token = velk::crypto::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  }

  if (path.has_parent_path()) {
    auto made = make_parents(path.parent_path());
    if (!made) return tl::unexpected<InitError>(made.error());
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Whatever appeared at the path since the check above is someone else's: never truncated.
    if (errno == EEXIST) return InitOutcome{true, {}};
    return os_error(errno);
  }
  std::string text = "# dorn-ctl (R293) — Kernel-Transport\n";
  text += kPortKey;
  text += std::to_string(port);
  text += '\n';
  text += kTokenKey;
  text += *token;
  text += '\n';
  // Holds the first failure, so that the descriptor is closed before any return.
  tl::expected<void, InitError> written;
  // The mode is settled before the first byte of the token is written.
  if (::fchmod(fd, 0600) != 0) {
    written = os_error(errno);
  } else {
    written = write_all(fd, text);
    if (written && ::fsync(fd) != 0) written = os_error(errno);
  }
  ::close(fd);
  if (!written) return tl::unexpected<InitError>(written.error());
  if (path.has_parent_path()) {
    // Syncing the directory makes the new name itself durable. A failure here does not undo the
    // success, as the file is already written.
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return InitOutcome{false, *token};
}

}  // namespace dorn_ctl::config
