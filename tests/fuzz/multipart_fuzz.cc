// The multipart reader of the admin upload: the first line is the request's
// Content-Type, the rest its body. However the body is cut into chunks, the
// reader sees the same parts with the same headers and data and ends with
// the same verdict; a boundary it accepts holds no line break; text parts
// decode to valid UTF-8.
#include <string>
#include <vector>

#include "admin/project/multipart.h"
#include "common/text.h"
#include "fuzz/fuzz_support.h"

namespace admin = pelmora::admin;

namespace {

// A small header limit, so inputs of fuzzing size reach it.
constexpr size_t kHeaderLimit = 64;

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> name, filename, charset;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

struct Outcome {
  std::vector<Part> parts;
  std::string error;  // of feed or finish, empty when none
  bool operator==(const Outcome&) const = default;
};

Outcome read(const std::string& boundary, std::string_view body, size_t chunk) {
  Outcome out;
  admin::MultipartParser parser(boundary, kHeaderLimit);
  auto on_event = [&](const admin::MultipartParser::Event& e) {
    using Kind = admin::MultipartParser::Event::Kind;
    if (e.kind == Kind::kPartBegin) {
      out.parts.push_back({e.part->headers, e.part->name, e.part->filename, e.part->charset, {}, false});
    } else if (e.kind == Kind::kData) {
      FUZZ_CHECK(!out.parts.empty() && !e.data.empty());
      out.parts.back().data.append(e.data);
    } else {
      FUZZ_CHECK(!out.parts.empty());
      out.parts.back().ended = true;
    }
    return admin::MultipartParser::Next::kContinue;
  };
  for (size_t at = 0; at < body.size(); at += chunk) {
    if (auto st = parser.feed(body.substr(at, chunk), on_event); !st.ok()) {
      out.error = st.error().message();
      return out;
    }
  }
  if (auto st = parser.finish(); !st.ok()) out.error = st.error().message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = pelmora::fuzz::as_text(data, size);
  std::string_view content_type = pelmora::fuzz::take_line(body);
  auto boundary = admin::multipart_boundary(content_type);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty() && boundary->find_first_of("\r\n") == std::string::npos);

  Outcome whole = read(*boundary, body, body.size() + 1);
  for (size_t chunk : {1, 3, 17}) FUZZ_CHECK(read(*boundary, body, chunk) == whole);
  for (const Part& p : whole.parts) {
    FUZZ_CHECK(pelmora::text::is_valid_utf8(admin::decode_text_part(p.data, p.charset)));
  }
  return 0;
}
