// A panel without a socket: registered on the core and read straight from
// its outbox, so that a test sees exactly what a panel's session would
// write, in order. Used on the core's executor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/core.h"

namespace pelmora::testing {

// Every message queued for the client so far, as texts; they count as written.
inline std::vector<std::string> drain(const core::ClientRegistration& c) {
  std::vector<std::string> out;
  while (const panel_road::OutboundText* m = c.outbox->pop()) out.push_back(m->text());
  c.outbox->written();
  return out;
}

class PanelProbe {
 public:
  explicit PanelProbe(core::Core& core, std::string peer_ip = "127.0.0.1")
      : core_(core), reg_(core.register_panel(std::move(peer_ip)).value()) {}
  ~PanelProbe() {
    core_.remove_panel(reg_.id);
    reg_.outbox->give_up();
  }
  PanelProbe(const PanelProbe&) = delete;
  PanelProbe& operator=(const PanelProbe&) = delete;

  // Attaches to the handset; its snapshot is what read() returns first.
  void attach(const std::string& handset_id) { core_.attach_panel(reg_.id, handset_id); }
  std::vector<std::string> read() { return drain(reg_); }
  const core::ClientId& id() const { return reg_.id; }
  bool closed() const { return reg_.outbox->closed(); }

 private:
  core::Core& core_;
  core::ClientRegistration reg_;
};

// The probe's panel at `peer_ip` taps `object` on the handset its request
// names `handset` (no element id: the engine is not asked); returns the
// ui.event document the controllers get.
inline json::Json tap(core::Core& core, const PanelProbe& from, const std::string& peer_ip, const std::string& handset,
                      const std::string& object, const json::Json& value) {
  const std::string* id = handset::find_in(core.model().handset_ids_by_name, handset);
  core.apply_gesture(from.id(), peer_ip,
                     core::PanelGesture{id != nullptr ? std::optional<std::string>(*id) : std::nullopt, handset, "",
                                        object, "tap", value});
  return json::Json{{"Client", peer_ip},
                    {"UI", {{handset, {{"event", "tap"}, {"object", object}, {"value", value}}}}}};
}

}  // namespace pelmora::testing
