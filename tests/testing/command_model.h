// A small project for the controller command tests: handset "H1" named "Home" and
// "H2" named "H1" (a name that is another handset's id), with a few
// elements that show fan-out, interlocks, overlays and pages.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "handset/handset_manager.h"
#include "handset/layout_index.h"
#include "handset/loader.h"
#include "testing/model.h"

namespace pelmora::testing {

inline std::shared_ptr<const handset::HandsetManager> command_model() {
  const char* entries = R"([{"id": "H1", "name": "Home"}, {"id": "H2", "name": "H1"}])";
  const char* layouts = R"({
    "H1": {"handset": {
      "elements": [
        {"type": "page", "id": "p1", "name": "Main",
         "groups": {"a": {"id": "g1", "interlock": true}},
         "elements": [
           {"type": "label", "id": "l1", "name": "Lamp"},
           {"type": "label", "id": "l2", "name": "Lamp"},
           {"type": "label", "id": "up", "name": "Big"},
           {"type": "label", "id": "lo", "name": "big"},
           {"type": "label", "id": "adv", "name": "Adv"},
           {"type": "button", "id": "b1", "name": "B1", "groupId": "g1"},
           {"type": "button", "id": "b2", "name": "B2", "groupId": "g1"},
           {"type": "frame", "id": "f1", "name": "Frame1", "frameProps": {}},
           {"type": "frame", "id": "fp", "name": "Popup", "frameProps": {}}
         ]},
        {"type": "page", "id": "p2", "name": "Second"}
      ],
      "overlayPages": [{"id": "ov1", "name": "Popup", "elements": []}]
    }},
    "H2": {"handset": {"elements": [
      {"type": "page", "id": "q1", "name": "Start", "elements": [{"type": "label", "id": "k1", "name": "Lamp"}]}
    ]}}
  })";
  return model_from_texts(entries, layouts);
}

}  // namespace pelmora::testing
