// The log targets of pelmora-admin's events.
#pragma once

#include <string_view>

namespace pelmora::admin {

// Fixed target names that the admin service's log calls pass, one per event category; renaming a
// string changes the target those events are logged under.
inline constexpr std::string_view kAuthTarget = "pelmora_admin::admin::auth";
inline constexpr std::string_view kBootstrapTarget = "pelmora_admin::admin::bootstrap";
inline constexpr std::string_view kErrorTarget = "pelmora_admin::admin::error";
inline constexpr std::string_view kHttpTarget = "pelmora_admin::admin::http";
// Nested one level deeper, under project, unlike the other targets.
inline constexpr std::string_view kCompletionTarget = "pelmora_admin::admin::project::completion";
inline constexpr std::string_view kSystemTarget = "pelmora_admin::admin::system";

}  // namespace pelmora::admin
