/*
 * Defines the built-in default token and broker password of AppConfig and the canned panel
 * answers. default_brain_data builds four JSON answers from the brain settings. rebuild_brain_data
 * stores them in brain_data as a snapshot, so they must be rebuilt after those settings change.
 * brain_data_response looks a request type up in that map.
 */
#include "config/app.h"

#include "common/text.h"

namespace pelmora::config {

// Shaped like a compact HS256 token: header, a payload naming a project and
// a space, and a signature segment; made up, operators set their own.
const char* const AppConfig::kDefaultAuthorizedToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJwcm9qZWN0SWQiOiIzZjljMmE3MS04ZTRiLTRkMDYtYjVhMy05MWM3ZTBkMjRmNjgiLCJzcGFjZUlkIjoiYjgyZTZkMTQtMDdmYS00YzM5LWExZDUtNmUwM2Y5YjdjMmEwIn0."
    "P43sIYp6uI6hezj3IM__YpySQSxVK0EqdM2ee031nZM";

const char* const AppConfig::kDefaultBrokerPassword = "tessaloni4@pwq8x3";

namespace {
// This string is both a request type and the map key of the failure answer.
constexpr std::string_view kPasscodeRequest = "passcode_auth_msg";
// This key holds the success answer and is reached only through the passcode check.
constexpr std::string_view kAuthorizedEntry = "passcode_auth_msg_true";
}  // namespace

std::map<std::string, json::Json, std::less<>> default_brain_data(const AppConfig& cfg) {
  std::map<std::string, json::Json, std::less<>> data;
  // brain_id appears here and in the authorized answer, so a rebuild updates both.
  data["get_brain_stat_message"] = {
      {"brain_id", cfg.brain_id}, {"brain_provisioned", true}, {"type", "brain_status_message"}};
  data["get_express_mode_flag_msg"] = {{"express_mode_enabled", true}, {"type", "express_mode_flag_msg"}};
  data[std::string(kPasscodeRequest)] = {
      {"reason", "failure"}, {"session_id", cfg.unauthorized_session_id}, {"type", "unauthorized_message"}};
  data[std::string(kAuthorizedEntry)] = {{"brain_id", cfg.brain_id},
                                         {"session_id", cfg.authorized_session_id},
                                         {"token", cfg.authorized_token},
                                         {"type", "authorized_message"}};
  return data;
}

AppConfig AppConfig::defaults() {
  AppConfig cfg;
  cfg.rebuild_brain_data();
  return cfg;
}

void AppConfig::rebuild_brain_data() { brain_data = default_brain_data(*this); }

std::optional<json::Json> AppConfig::brain_data_response(std::string_view request_type,
                                                         const std::optional<std::string>& supplied) const {
  if (request_type == kPasscodeRequest) {
    // When the passcode is absent or empty, every request counts as authorized. Otherwise a
    // supplied value must match it byte for byte.
    bool authorized = !passcode || passcode->empty() || (supplied && text::constant_time_equal(*supplied, *passcode));
    auto it = brain_data.find(authorized ? kAuthorizedEntry : kPasscodeRequest);
    // If the entry has been removed from brain_data, the answer is nullopt.
    if (it == brain_data.end()) return std::nullopt;
    return it->second;
  }
  // A direct request for the success key is refused, so the passcode check cannot be skipped.
  if (request_type == kAuthorizedEntry) return std::nullopt;
  auto it = brain_data.find(request_type);
  if (it == brain_data.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelmora::config
