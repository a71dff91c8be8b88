/*
 * Assembles the admin settings at start-up. The admin file is merged over defaults, command-line
 * overrides go on top, and the gateway config path is checked and stored. The admin secret comes
 * from the command line or environment first, then the file, and is kept as a bcrypt hash; a plain
 * file "admin_secret" is written back hashed. The restart command is resolved and the security
 * posture checked before make_app_state builds the shared state.
 */
#include "admin/bootstrap/bootstrap.h"

#include <algorithm>
#include <vector>

#include "admin/auth/bcrypt.h"
#include "admin/storage/files.h"
#include "common/file.h"
#include "common/host.h"
#include "common/json.h"
#include "common/text.h"
#include "config/load.h"

namespace pelmora::admin {

namespace {

// Splits a path for comparison without touching the file system. Empty components are dropped, and
// "." is dropped except as a relative path's first component. Both "/etc//pelmora/./x.json" and
// "/etc/pelmora/x.json" give ["/", "etc", "pelmora", "x.json"], while "./a" keeps its "." and so
// differs from "a".
std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  bool absolute = !p.empty() && p.front() == '/';
  if (absolute) out.push_back("/");
  size_t i = 0;
  size_t index = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty()) {
      if (!(c == "." && (absolute || index > 0))) out.push_back(c);
      ++index;
    }
    i = j + 1;
  }
  return out;
}

std::string_view trim_text(std::string_view s) {
  // Text that is not valid UTF-8 comes back untrimmed.
  return text::is_valid_utf8(s) ? text::trim_unicode(s) : s;
}

// The spawn takes every word as a C string, which would end at a NUL.
constexpr std::string_view kRestartNulMessage = "restart command contains a NUL character";

bool holds_nul(const RestartCommand& cmd) {
  auto nul = [](const std::string& w) { return w.find('\0') != std::string::npos; };
  return nul(cmd.program) || std::any_of(cmd.args.begin(), cmd.args.end(), nul);
}

// Splits at every run of Unicode white space.
std::vector<std::string> split_unicode_space(std::string_view s) {
  // Each code point is decoded, and its original bytes are appended to the current word, so words
  // keep their exact encoding. Leading, trailing and repeated white space make no empty words.
  std::vector<std::string> words;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = text::decode_utf8(s, i);
    if (text::is_unicode_space(cp)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(start, i - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

}  // namespace

// "a/b" matches "a//b/", but "a/../a/b" does not match "a/b", because ".." is never resolved.
bool same_config_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

namespace {

struct ResolvedSecret {
  std::string secret;
  bool from_file_key = false;  // the admin configuration file's "admin_secret"
  std::optional<std::string> read_from;  // the secret file it was read from
};

// Locates the gateway configuration file like the gateway does, checks the
// configured paths against it, stores it in cfg and loads it once.
Status apply_runtime_config(AdminConfig& cfg, const std::optional<AdminFileConfig>& file, const AdminArgs& args) {
  // The lookup gets no explicit path, so the location comes from the gateway's own search and not
  // from any admin setting.
  auto located = config::resolve_runtime_config_path(std::nullopt);
  if (!located.ok()) return std::move(located).error();
  const std::string& path = located->path;
  // A config_path in the admin file or on the command line that names another file is an error,
  // not an override.
  if (file && file->config_path && !same_config_path(*file->config_path, path))
    return Error("admin config_path " + *file->config_path + " must match runtime config path " + path);
  if (args.config_path && !same_config_path(*args.config_path, path))
    return Error("CLI config_path " + *args.config_path + " must match runtime config path " + path);
  cfg.config_path = path;
  std::optional<std::string> explicit_path = path;
  // The loaded configuration is discarded; this load only checks that the gateway file loads.
  auto loaded = config::load_from_path(explicit_path);
  if (!loaded.ok()) return std::move(loaded).error();
  return Status::success();
}

// Where a secret the command line or environment gave comes from, as the
// admin secret change tells it.
std::string describe_secret_origin(const AdminArgs& args, const ResolvedSecret& secret) {
  if (!secret.read_from) {
    return args.admin_secret_from_env ? "the environment variable PELMORA_ADMIN_SECRET"
                                      : "the command-line option --admin-secret";
  }
  return "the file " + *secret.read_from + " named by " +
         (args.admin_secret_file_from_env ? "the environment variable PELMORA_ADMIN_SECRET_FILE"
                                          : "the command-line option --admin-secret-file");
}

Result<std::optional<ResolvedSecret>> resolve_secret(const std::optional<std::string>& value,
                                                     const std::optional<std::string>& file, bool from_file_key) {
  // A value made only of white space counts as unset and falls through to the file.
  if (value) {
    std::string_view t = trim_text(*value);
    if (!t.empty()) return std::optional<ResolvedSecret>(ResolvedSecret{std::string(t), from_file_key, std::nullopt});
  }
  if (file) {
    std::string path(trim_text(*file));
    if (!path.empty()) {
      auto content = file::read_all(path, file::kSecretLimit, {.utf8 = true});
      if (!content.ok()) return std::move(content).error().context("read admin secret file " + path);
      std::string_view t = text::trim_unicode(*content);
      // A secret read from a file is never marked as coming from the file key, so it is never
      // written back.
      if (!t.empty()) return std::optional<ResolvedSecret>(ResolvedSecret{std::string(t), false, path});
      return std::optional<ResolvedSecret>();
    }
  }
  return std::optional<ResolvedSecret>();
}

// The hash to keep: bcrypt hashes pass unchanged, anything else is hashed
// (and written back when it came from the file's "admin_secret" key).
Result<std::optional<std::string>> prepare_admin_secret(const std::optional<ResolvedSecret>& secret,
                                                        const std::string& admin_config_file) {
  if (!secret) return std::optional<std::string>();
  // A value already in bcrypt form is kept as it is, not hashed a second time.
  if (looks_like_bcrypt_hash(secret->secret)) return std::optional<std::string>(secret->secret);
  auto hash = bcrypt_hash(secret->secret);
  if (!hash.ok()) return std::move(hash).error().context("hash admin secret");
  if (secret->from_file_key) {
    auto text = file::read_all(admin_config_file, file::kSettingsLimit, {.utf8 = true});
    if (!text.ok()) return std::move(text).error().context("read admin config " + admin_config_file);
    // Duplicate keys are accepted here. Only "admin_secret" is overwritten, and the file is
    // rewritten atomically with mode 0600.
    auto value = json::parse(*text, {.reject_duplicate_keys = false});
    if (!value.ok()) return std::move(value).error().context("parse admin config " + admin_config_file);
    if (!value->is_object()) return Error("admin config root must be a JSON object");
    (*value)["admin_secret"] = *hash;
    if (auto st = storage::atomic_write_json(admin_config_file, *value, 0600); !st.ok()) return std::move(st).error();
  }
  return std::optional<std::string>(std::move(hash).value());
}

}  // namespace

Result<RestartCommand> parse_legacy_restart_command(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return Error("restart command is not valid UTF-8");
  if (raw.find('\0') != std::string_view::npos) return Error(std::string(kRestartNulMessage));
  std::string_view t = text::trim_unicode(raw);
  if (t.empty()) return Error("restart command cannot be empty");
  // The text is later split on white space with no quoting, so newlines and shell metacharacters
  // are refused, and the message points to restart_program with restart_args.
  if (t.find_first_of("\n\r$&;<>`|") != std::string_view::npos)
    return Error("legacy restart_cmd contains shell metacharacters; use restart_program + restart_args instead");
  auto words = split_unicode_space(t);
  RestartCommand cmd;
  // "systemctl  restart pelmora" gives the program "systemctl" and the args ["restart",
  // "pelmora"].
  cmd.program = std::move(words.front());
  cmd.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return cmd;
}

Result<std::optional<std::pair<std::string, RestartCommand>>> resolve_restart_command(
    const std::optional<AdminFileConfig>& file, const AdminArgs& args) {
  using Out = std::optional<std::pair<std::string, RestartCommand>>;
  auto wrap = [](RestartCommand cmd) -> Out {
    std::string display = cmd.display();
    return Out(std::in_place, std::move(display), std::move(cmd));
  };
  // Precedence: a command-line restart command comes first, then the file's restart_program with
  // restart_args, then the file's legacy restart_cmd. A restart_program of only white space falls
  // through to restart_cmd.
  if (args.restart_cmd) {
    auto cmd = parse_legacy_restart_command(*args.restart_cmd);
    if (!cmd.ok()) return std::move(cmd).error();
    return wrap(std::move(cmd).value());
  }
  if (!file) return Out();
  if (file->restart_program) {
    std::string_view p = trim_text(*file->restart_program);
    if (!p.empty()) {
      // restart_program is trimmed but restart_args are taken as given; still, no word may hold a
      // NUL.
      RestartCommand cmd{std::string(p), file->restart_args.value_or(std::vector<std::string>{})};
      if (holds_nul(cmd)) return Error(std::string(kRestartNulMessage));
      return wrap(std::move(cmd));
    }
  }
  if (file->restart_cmd) {
    auto cmd = parse_legacy_restart_command(*file->restart_cmd);
    if (!cmd.ok()) return std::move(cmd).error();
    return wrap(std::move(cmd).value());
  }
  return Out();
}

bool is_loopback_host(std::string_view host) {
  // Stray brackets are stripped, so "[::1]" can count as loopback. The "localhost" match ignores
  // ASCII case.
  std::string_view h = host::unbracketed(trim_text(host), host::Brackets::kStray);
  if (text::ascii_lower(h) == "localhost") return true;
  auto addr = host::ip_literal(h, host::Brackets::kStray);
  if (!addr) return false;
  // Every IPv4 address whose first byte is 127 counts as loopback, for example 127.1.2.3.
  if (addr->is_v4()) return addr->to_v4().to_bytes()[0] == 127;
  auto v6 = addr->to_v6();
  // For IPv6, only ::1 with no scope id counts.
  return v6.scope_id() == 0 && v6 == boost::asio::ip::address_v6::loopback();
}

// Three checks, in order. A non-loopback bind needs the plaintext-public flag. A missing secret
// needs the insecure-no-auth flag. A missing secret on a non-loopback bind also needs the
// public-no-auth flag, so such a bind needs all three flags.
Status validate_security_posture(const AdminConfig& cfg) {
  bool loopback = is_loopback_host(cfg.host);
  if (!loopback && !cfg.allow_plaintext_public_bind)
    return Error("admin bind must stay on loopback unless PELMORA_ADMIN_ALLOW_PLAINTEXT_PUBLIC_BIND is set explicitly");
  if (!cfg.admin_secret_hash && !cfg.allow_insecure_no_auth)
    return Error("admin_secret is required; set PELMORA_ADMIN_SECRET or explicitly allow insecure no-auth mode");
  if (!cfg.admin_secret_hash && !loopback && !cfg.allow_public_no_auth)
    return Error("unauthenticated admin bind must stay on loopback; set PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH to override");
  return Status::success();
}

Result<AppState> build_state(const AdminArgs& args, std::shared_ptr<BlockingPools> pools,
                             const boost::asio::any_io_executor& executor) {
  const std::string& file_path = args.config_file;
  auto file = load_admin_config_from_file(file_path);
  if (!file.ok()) return std::move(file).error();
  AdminConfig cfg = default_admin_config(file_path);
  apply_file_config(cfg, *file);
  apply_cli_overrides(cfg, args);
  if (auto st = apply_runtime_config(cfg, *file, args); !st.ok()) return std::move(st).error();

  auto cli_secret = resolve_secret(args.admin_secret, args.admin_secret_file, false);
  if (!cli_secret.ok()) return std::move(cli_secret).error();
  std::optional<ResolvedSecret> secret = std::move(cli_secret).value();
  // Recording the origin of a command-line or environment secret lets the admin secret change say
  // what pins it.
  if (secret) cfg.admin_secret_pinned_by = describe_secret_origin(args, *secret);
  if (*file) {
    // The file's secret is resolved even when one was already given, so an unreadable
    // admin_secret_file still stops start-up.
    auto file_secret = resolve_secret((*file)->admin_secret, (*file)->admin_secret_file, true);
    if (!file_secret.ok()) return std::move(file_secret).error();
    // The command-line or environment secret wins; the file's secret is used only when none was
    // given.
    if (!secret) secret = std::move(file_secret).value();
  }
  auto hash = prepare_admin_secret(secret, file_path);
  if (!hash.ok()) return std::move(hash).error();
  cfg.admin_secret_hash = std::move(hash).value();

  auto restart = resolve_restart_command(*file, args);
  if (!restart.ok()) return std::move(restart).error();
  if (*restart) {
    cfg.restart_command_display = (*restart)->first;
    cfg.restart_command = (*restart)->second;
  }
  // This check runs after hashing, so a plain file secret has already been written back as a hash
  // even when start-up is refused here.
  if (auto st = validate_security_posture(cfg); !st.ok()) return std::move(st).error();
  return make_app_state(std::move(cfg), std::move(pools), executor);
}

}  // namespace pelmora::admin
