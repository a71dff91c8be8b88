/*
 * Parses pelmora-admin's command line with CLI11 into AdminArgs, each long option also readable
 * from its environment variable. Text options come from the `plain` table and switches from
 * `switches`. After the parse, each text value reaches its optional field only when the option or
 * its variable was actually present, so unset and empty stay apart. Switch variables are checked
 * before the parse and the port after it; help ends with status 0 and errors with 2.
 */
#include "admin/bootstrap/cli.h"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/text.h"

namespace pelmora::admin {

namespace {

// Whether the option itself stands on the command line ("--name" or
// "--name=value"), as opposed to its variable.
bool on_command_line(int argc, const char* const* argv, std::string_view name) {
  // Scanning starts at 1 to skip the program name and stops at "--". For "--admin-secret", both
  // "--admin-secret" and "--admin-secret=x" match, but "--admin-secret-file" does not, because the
  // character after the name must be '='.
  for (int a = 1; a < argc; ++a) {
    std::string_view arg(argv[a]);
    if (arg == "--") break;
    if (arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) return true;
  }
  return false;
}

struct SwitchOption {
  const char* name;
  const char* env;
  const char* help;
  bool* target;
};

}  // namespace

std::variant<AdminArgs, int> parse_admin_args(int argc, const char* const* argv, std::ostream& out,
                                              std::ostream& err) {
  AdminArgs args;
  CLI::App app{"", "pelmora-admin"};
  app.set_version_flag();

  // The port is kept as text and range-checked after the parse, where a bad value gets its own
  // message and exit status 2.
  std::optional<std::string> port_text;
  app.add_option("--config-file", args.config_file,
                 "Путь к конфигу админки (JSON). Если отсутствует — используются дефолты/ENV/CLI")
      ->type_name("CONFIG_FILE")
      ->envname("PELMORA_ADMIN_CONFIG_FILE")
      ->capture_default_str();

  // Values are kept as text so that unset, empty and malformed differ.
  std::string host, port, secret, secret_file, project_dir, config_path, static_dir, restart_cmd;
  // The parser writes into `value`; `target` receives it afterwards only if the option or its
  // variable was present.
  struct Plain {
    const char* name;
    const char* env;
    const char* value_name;
    const char* help;
    std::string* value;
    std::optional<std::string>* target;
  };
  Plain plain[] = {
      {"--host", "PELMORA_ADMIN_HOST", "HOST", "Адрес bind (если не задан в конфиге)", &host, &args.host},
      {"--port", "PELMORA_ADMIN_PORT", "PORT", "Порт bind (если не задан в конфиге)", &port, &port_text},
      {"--admin-secret", "PELMORA_ADMIN_SECRET", "ADMIN_SECRET",
       "Токен или пароль (Basic). Если не задан и unsafe-режим не разрешён — сервис не стартует", &secret,
       &args.admin_secret},
      {"--admin-secret-file", "PELMORA_ADMIN_SECRET_FILE", "ADMIN_SECRET_FILE",
       "Путь до файла с секретом (опционально). Если файл существует и admin_secret не задан, читаем отсюда",
       &secret_file, &args.admin_secret_file},
      {"--project-dir", "PELMORA_PROJECT_DIR", "PROJECT_DIR", "Каталог проекта (архив MIVO/ZIP)", &project_dir,
       &args.project_dir},
      {"--config-path", "PELMORA_CONFIG_PATH", "CONFIG_PATH", "Путь к конфигурации основного сервера", &config_path,
       &args.config_path},
      {"--static-dir", "PELMORA_ADMIN_STATIC_DIR", "STATIC_DIR", "Каталог со статикой админки (собранный фронт)",
       &static_dir, &args.static_dir},
      {"--restart-cmd", "PELMORA_RESTART_CMD", "RESTART_CMD",
       "Legacy-строка команды рестарта. Для новых конфигов лучше restart_program + restart_args", &restart_cmd,
       &args.restart_cmd},
  };
  std::vector<CLI::Option*> plain_opts;
  for (auto& p : plain) plain_opts.push_back(app.add_option(p.name, *p.value, p.help)->type_name(p.value_name)->envname(p.env));

  SwitchOption switches[] = {
      {"--allow-plaintext-public-bind", "PELMORA_ADMIN_ALLOW_PLAINTEXT_PUBLIC_BIND",
       "Разрешить bind admin API вне loopback без встроенного TLS. Использовать только за доверенным TLS-терминатором",
       &args.allow_plaintext_public_bind},
      {"--allow-insecure-no-auth", "PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH",
       "Явно разрешить запуск без auth. Без этого отсутствующий secret — это ошибка старта",
       &args.allow_insecure_no_auth},
      {"--allow-public-no-auth", "PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH",
       "Разрешить unauthenticated bind не только на loopback. Использовать только в контролируемой среде",
       &args.allow_public_no_auth},
  };
  std::vector<CLI::Option*> switch_opts;
  // The final value of each switch is computed after the parse from argv and the variable, so what
  // the parser stores in `target` is overwritten.
  for (auto& s : switches) switch_opts.push_back(app.add_flag(s.name, *s.target, s.help)->envname(s.env)->default_str("false"));

  try {
    // Switch variables must say exactly "true" or "false"; checked before
    // the parse, which would accept "1" or "yes".
    for (auto& s : switches) {
      // A variable such as "1" or "yes" raises a conversion error here, which the catch below
      // turns into exit status 2.
      const char* v = std::getenv(s.env);
      if (v && std::string_view(v) != "true" && std::string_view(v) != "false")
        throw CLI::ConversionError(std::string(s.env) + ": invalid value '" + text::escape_control(v) +
                                   "', expected true or false");
    }
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    // This covers the switch-variable check above as well; the message goes to `err`.
    return 2;
  }

  // A given option wins. Otherwise the raw variable is used, so PELMORA_ADMIN_HOST= yields an
  // empty host rather than none.
  for (size_t i = 0; i < std::size(plain); ++i) {
    if (plain_opts[i]->count() > 0) {
      *plain[i].target = *plain[i].value;
    } else if (const char* v = std::getenv(plain[i].env)) {
      // An empty variable counts as set (the parser skips it).
      *plain[i].target = std::string(v);
    }
  }
  // This is true only when the secret exists and neither "--admin-secret" nor "--admin-secret=..."
  // appears in argv, so a value from the command line is never marked as coming from the
  // environment.
  args.admin_secret_from_env = args.admin_secret && !on_command_line(argc, argv, "--admin-secret");
  args.admin_secret_file_from_env = args.admin_secret_file && !on_command_line(argc, argv, "--admin-secret-file");
  // A switch is on when its exact name appears in argv or its variable says "true"; a variable
  // saying "false" does not cancel a switch given on the command line.
  for (size_t i = 0; i < std::size(switches); ++i) {
    const char* v = std::getenv(switches[i].env);
    bool from_cli = false;
    for (int a = 1; a < argc; ++a)
      if (std::string_view(argv[a]) == switches[i].name) from_cli = true;
    *switches[i].target = from_cli || (v && std::string_view(v) == "true");
  }
  if (port_text) {
    // Values are capped at 65535, so "65536" or "80x" end with status 2.
    auto p = text::parse_decimal(*port_text, 65535);
    if (!p) {
      err << "--port: invalid value '" << text::escape_control(*port_text) << "', expected a number from 0 to 65535"
          << "\nRun with --help for more information.\n";
      return 2;
    }
    args.port = static_cast<uint16_t>(*p);
  }
  return args;
}

// std::cout is flushed before std::exit so that help text already written reaches the terminal.
AdminArgs parse_admin_args_or_exit(int argc, const char* const* argv) {
  auto r = parse_admin_args(argc, argv, std::cout, std::cerr);
  if (auto* code = std::get_if<int>(&r)) {
    std::cout.flush();
    std::exit(*code);
  }
  return std::get<AdminArgs>(std::move(r));
}

}  // namespace pelmora::admin
