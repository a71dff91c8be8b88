// The bearer check in front of every protected admin route: the first line
// is the Authorization header, the rest a login body. A request passes only
// with "Bearer " and the issued token, in visible ASCII; a refusal is a 401
// with a bearer challenge; after a logout with a passing header the same
// header no longer passes. A login body yields a password only when it is
// an object with a string "password".
#include <memory>
#include <string>

#include "admin/settings.h"
#include "admin/auth_routes.h"
#include "admin/app_state.h"
#include "common/json.h"
#include "fuzz/fuzz_support.h"

namespace admin = pelmora::admin;
namespace json = pelmora::json;

namespace {

constexpr std::string_view kToken = "Zm9vYmFyLXRva2VuLTAxMjM0NTY3ODk";

admin::AppState make_state() {
  auto cfg = std::make_shared<admin::AdminConfig>();
  cfg->admin_secret_hash = "$2b$12$abcdefghijklmnopqrstuuAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  admin::AppState state;
  state.config = cfg;
  state.sessions = std::make_shared<admin::BearerSessions>();
  state.sessions->insert(std::string(kToken), admin::Clock::now());
  state.login_limiter = std::make_shared<admin::LoginRateLimiter>();
  return state;
}

void check_refusal(const pelmora::http::Response& r) {
  FUZZ_CHECK(r.result() == pelmora::http::HttpStatus::unauthorized);
  FUZZ_CHECK(r[boost::beast::http::field::www_authenticate].starts_with("Bearer realm="));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = pelmora::fuzz::as_text(data, size);
  std::string_view header = pelmora::fuzz::take_line(rest);
  admin::AppState state = make_state();

  auto missing = admin::auth_middleware(state, std::nullopt);
  FUZZ_CHECK(missing.has_value());
  check_refusal(*missing);

  auto refused = admin::auth_middleware(state, header);
  if (refused) {
    check_refusal(*refused);
  } else {
    FUZZ_CHECK(header.starts_with("Bearer "));
    FUZZ_CHECK(header.find(kToken) != std::string_view::npos);
    for (unsigned char c : header) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c <= 0x7E));
    std::ignore = admin::logout(state, header);
    FUZZ_CHECK(admin::auth_middleware(state, header).has_value());
  }

  if (auto password = admin::login_password_from_json(rest)) {
    auto v = json::parse(rest);
    FUZZ_CHECK(v.ok() && v->is_object() && (*v)["password"] == *password);
  }
  return 0;
}
