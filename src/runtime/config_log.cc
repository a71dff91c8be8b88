/*
 * Builds the single-line text of the loaded configuration. RuntimeConfigLog::from takes string
 * views and a list pointer into the AppConfig; it keeps only whether a passcode exists. render
 * then chains Rendering calls, each appending ` key=value` to one growing string that starts with
 * the name. quoted escapes quotes, backslashes and control bytes so a value cannot break the line
 * or fake another key.
 */
#include "runtime/config_log.h"

namespace pelmora::runtime {

namespace {

// Bytes are read as unsigned char, so bytes from 0x80 up, such as UTF-8 text, are copied unchanged
// and never mistaken for control bytes.
void quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// `Name key=value key=value ...`: texts quoted, an absent text as none, a
// list as [..] with no blank between its items.
class Rendering {
 public:
  // The output starts with the bare name; key() puts a blank before every key, giving `Name k=v
  // k=v`.
  explicit Rendering(std::string_view name) : out_(name) {}
  Rendering& text(std::string_view name, std::string_view v) {
    key(name);
    quoted(out_, v);
    return *this;
  }
  Rendering& flag(std::string_view name, bool v) {
    key(name);
    out_ += v ? "true" : "false";
    return *this;
  }
  Rendering& number(std::string_view name, uint64_t v) {
    key(name);
    out_ += std::to_string(v);
    return *this;
  }
  Rendering& optional_text(std::string_view name, const std::optional<std::string_view>& v) {
    key(name);
    if (v) {
      quoted(out_, *v);
    } else {
      // An absent text is written unquoted as none, so it differs from an empty text, which is "".
      out_ += "none";
    }
    return *this;
  }
  Rendering& list(std::string_view name, const std::vector<std::string>& v) {
    key(name);
    out_ += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      // A comma goes before every item but the first; an empty list renders as [].
      if (i) out_ += ',';
      quoted(out_, v[i]);
    }
    out_ += ']';
    return *this;
  }
  // Moves the text out, so the Rendering is spent afterwards.
  std::string finish() { return std::move(out_); }

 private:
  void key(std::string_view name) {
    out_ += ' ';
    out_ += name;
    out_ += '=';
  }

  std::string out_;
};

}  // namespace

RuntimeConfigLog RuntimeConfigLog::from(const config::AppConfig& cfg) {
  // The fields are views and a pointer into cfg; assets_dir becomes an empty optional view when
  // cfg has none.
  return RuntimeConfigLog{
      .host = cfg.host,
      .port = cfg.port,
      .static_dir = cfg.static_dir,
      .assets_dir = cfg.assets_dir ? std::optional<std::string_view>(*cfg.assets_dir) : std::nullopt,
      .ws_paths = &cfg.ws_paths,
      .passcode_set = cfg.passcode.has_value(),
      .log_level = cfg.log_level,
      .ws_secure_enabled = cfg.ws_secure_enabled,
      .ws_secure_require = cfg.ws_secure_require,
      .identity_document_path = cfg.identity_document_path,
      .device_key_path = cfg.device_key_path,
      .enable_delta_batch = cfg.enable_delta_batch,
      .delta_batch_ms = cfg.delta_batch_ms,
      .bypass_delta_filter = cfg.bypass_delta_filter,
      .heartbeat_interval_ms = cfg.heartbeat_interval_ms,
      .status_interval_ms = cfg.status_interval_ms,
  };
}

std::string RuntimeConfigLog::render() const {
  // The keys always appear in this fixed order; port is widened to uint64_t for number().
  return Rendering("RuntimeConfigLog")
      .text("host", host)
      .number("port", port)
      .text("static_dir", static_dir)
      .optional_text("assets_dir", assets_dir)
      .list("ws_paths", *ws_paths)
      .flag("passcode_set", passcode_set)
      .text("log_level", log_level)
      .flag("ws_secure_enabled", ws_secure_enabled)
      .flag("ws_secure_require", ws_secure_require)
      .text("identity_document_path", identity_document_path)
      .text("device_key_path", device_key_path)
      .flag("enable_delta_batch", enable_delta_batch)
      .number("delta_batch_ms", delta_batch_ms)
      .flag("bypass_delta_filter", bypass_delta_filter)
      .number("heartbeat_interval_ms", heartbeat_interval_ms)
      .number("status_interval_ms", status_interval_ms)
      .finish();
}

}  // namespace pelmora::runtime
