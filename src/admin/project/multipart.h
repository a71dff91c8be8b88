// A streaming reader of "multipart/form-data" bodies: bytes are pushed in
// as they arrive and come out as part boundaries, part headers and data
// slices, so a part of any size never has to fit in memory. A boundary may
// fall across chunk edges; part headers are capped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pelmora::admin {

struct MultipartPart {
  // Header names lower-cased, values trimmed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> name;
  std::optional<std::string> filename;
  // The "charset" parameter of the part's own Content-Type, lower-cased.
  std::optional<std::string> charset;

  const std::string* header(std::string_view lower_name) const;
};

// The boundary of a "multipart/form-data" content type; nothing for any
// other type or when the boundary is missing or malformed.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  struct Event {
    enum class Kind { kPartBegin, kData, kPartEnd };
    Kind kind;
    const MultipartPart* part = nullptr;  // the current part
    std::string_view data;                // for kData
  };
  // What the callback wants next: more events, or none (the reader has
  // what it needs, or has given up; that is its own account, not a parse
  // error).
  enum class Next { kContinue, kStop };
  using Callback = std::function<Next(const Event&)>;

  explicit MultipartParser(std::string boundary, std::size_t header_limit = 16 * 1024);

  // An error only for a malformed body. After a kStop it takes nothing more.
  Status feed(std::string_view bytes, const Callback& on_event);
  // The body ended: an error unless the closing boundary was seen.
  Status finish() const;

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kEpilogue, kStopped };
  Status parse_headers(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t header_limit_;
  State state_ = State::kPreamble;
  std::string buf_;
  MultipartPart part_;
};

// Decodes a text part: a leading byte-order mark selects its encoding and
// is dropped, else the charset (UTF-8 when none); undecodable bytes become
// U+FFFD.
std::string decode_text_part(std::string_view bytes, const std::optional<std::string>& charset);

}  // namespace pelmora::admin
