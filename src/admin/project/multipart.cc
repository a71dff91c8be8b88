/*
 * Implements the streaming multipart/form-data reader and its text helpers. MultipartParser keeps
 * a byte buffer and a state that moves from preamble to boundary line, part headers, part body and
 * back, ending in the epilogue or in a stop requested by the callback. Each feed call appends
 * bytes and runs that state machine until it needs more input, handing out part-begin, data and
 * part-end events. parse_header_value splits header values for both the parser and
 * multipart_boundary. decode_text_part turns a collected text part into UTF-8 from a byte-order
 * mark or charset, using lossy UTF-8 and UTF-16 decoders.
 */
#include "admin/project/multipart.h"

#include "common/text.h"
#include "http/path.h"

namespace pelmora::admin {

namespace {

// Blanks allowed between a boundary and its line break.
constexpr size_t kMaxBoundaryPadding = 256;

// Strips only spaces and tabs from both ends; CR, LF and other whitespace stay.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type and its parameters (names lower-cased, quoted values
// unescaped) of a header value like `type; a=1; b="x y"`.
struct HeaderValue {
  std::string value;
  // Kept in header order; a repeated name keeps every copy, and param returns the first.
  std::vector<std::pair<std::string, std::string>> params;
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// Example: `form-data; name="f"; filename="a\"b.txt"` gives value form-data and params name=f,
// filename=a"b.txt. Names are lower-cased; unquoted values keep their case and are trimmed.
HeaderValue parse_header_value(std::string_view s) {
  HeaderValue out;
  // With no ';', substr(0, npos) takes the whole string as the media type and the loop never runs.
  size_t i = s.find(';');
  out.value = text::ascii_lower(trim_ows(s.substr(0, i)));
  while (i != std::string_view::npos && i < s.size()) {
    ++i;  // past ';'
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t eq = s.find_first_of("=;", i);
    // A segment with no '=' before the next ';' is skipped; at the end of the string eq is npos,
    // which also ends the loop.
    if (eq == std::string_view::npos || s[eq] == ';') {
      i = eq;
      continue;
    }
    std::string name = text::ascii_lower(trim_ows(s.substr(i, eq - i)));
    i = eq + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash takes the next byte literally; an unterminated quote runs to the end of the
        // string.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
        ++i;
      }
      if (i < s.size()) ++i;  // closing quote
      // Anything between the closing quote and the next ';' is ignored.
      i = s.find(';', i);
    } else {
      size_t end = s.find(';', i);
      value = std::string(trim_ows(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void append_replacement(std::string& out) { text::append_utf8(out, 0xFFFD); }

// UTF-8 with every invalid sequence replaced.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Find the longest valid prefix of up to 4 bytes.
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length to try: 0xC0 to 0xDF two, 0xE0 to 0xEF three, 0xF0 and up
    // four; any other byte, a stray continuation byte included, is tried alone.
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0) len = 4;
    // If the sequence is invalid or cut off at the end, only its lead byte is replaced and
    // scanning resumes one byte on, so bytes E2 41 give U+FFFD then A.
    if (i + len <= s.size() && text::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      append_replacement(out);
      ++i;
    }
  }
  return out;
}

// Reads 16-bit units in the given byte order; a high surrogate followed by a low one makes one
// code point, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
std::string utf16_decode(std::string_view s, bool little_endian) {
  std::string out;
  auto unit = [&](size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  size_t i = 0;
  while (i + 1 < s.size()) {
    char16_t u = unit(i);
    i += 2;
    // If the high surrogate is the last unit or the next unit is not a low surrogate, the high one
    // alone is replaced and the next unit is read on its own.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size()) {
      char16_t low = unit(i);
      if (low >= 0xDC00 && low < 0xE000) {
        i += 2;
        text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) append_replacement(out);
    else text::append_utf8(out, u);
  }
  // A trailing odd byte cannot form a unit and becomes one U+FFFD.
  if (i < s.size()) append_replacement(out);
  return out;
}

}  // namespace

// Compares exactly against names already lower-cased by parse_headers, so callers must pass lower
// case; the first of repeated headers wins.
const std::string* MultipartPart::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

// The media type is compared case-insensitively, e.g. `Multipart/Form-Data; boundary="xyz"` gives
// xyz; the boundary must be 1 to 70 bytes without CR or LF.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  HeaderValue v = parse_header_value(content_type);
  if (v.value != "multipart/form-data") return std::nullopt;
  const std::string* b = v.param("boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  for (char c : *b)
    if (c == '\r' || c == '\n') return std::nullopt;
  return *b;
}

// Because delimiter_ starts with CRLF, boundary text not at a line start stays part data, and the
// line break before each boundary is never emitted as data.
MultipartParser::MultipartParser(std::string boundary, std::size_t header_limit)
    : delimiter_("\r\n--" + boundary), header_limit_(header_limit) {
  // The first boundary may open the body without a line break before it.
  buf_ = "\r\n";
}

// Resets part_ first, so nothing carries over from the previous part; a line without a colon, or
// with an empty name, fails the whole body.
Status MultipartParser::parse_headers(std::string_view block) {
  part_ = MultipartPart{};
  size_t i = 0;
  while (i < block.size()) {
    size_t end = block.find("\r\n", i);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(i, end - i);
    i = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error("malformed multipart part header");
    part_.headers.emplace_back(text::ascii_lower(trim_ows(line.substr(0, colon))),
                               std::string(trim_ows(line.substr(colon + 1))));
  }
  if (const std::string* cd = part_.header("content-disposition")) {
    HeaderValue v = parse_header_value(*cd);
    if (const std::string* n = v.param("name")) part_.name = *n;
    if (const std::string* f = v.param("filename")) part_.filename = *f;
    if (const std::string* fx = v.param("filename*")) {
      // charset'language'percent-encoded
      size_t q1 = fx->find('\''), q2 = q1 == std::string::npos ? q1 : fx->find('\'', q1 + 1);
      if (q2 != std::string::npos) {
        if (auto decoded = http::percent_decode(std::string_view(*fx).substr(q2 + 1))) part_.filename = *decoded;
      }
    }
  }
  if (const std::string* ct = part_.header("content-type")) {
    HeaderValue v = parse_header_value(*ct);
    if (const std::string* cs = v.param("charset")) part_.charset = text::ascii_lower(*cs);
  }
  return Status::success();
}

// pos tracks how far buf_ is consumed; every path that waits for more input compacts first, so
// only unparsed bytes are kept. Data slices point into buf_ and are valid only during the
// callback.
Status MultipartParser::feed(std::string_view bytes, const Callback& on_event) {
  if (state_ == State::kStopped) return Status::success();
  buf_.append(bytes);
  size_t pos = 0;
  auto compact = [&] {
    buf_.erase(0, pos);
    pos = 0;
  };
  // The reader wants no more: nothing else is parsed or kept.
  auto stop = [&] {
    state_ = State::kStopped;
    buf_.clear();
    return Status::success();
  };
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    switch (state_) {
      case State::kPreamble: {
        size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {
          // Keep only what could still begin a delimiter.
          if (rest.size() >= delimiter_.size()) pos += rest.size() - (delimiter_.size() - 1);
          compact();
          return Status::success();
        }
        // Preamble bytes before the first delimiter are discarded without any event.
        pos += at + delimiter_.size();
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kAfterBoundary: {
        // Two bytes are needed to tell the closing "--" from the start of a boundary line.
        if (rest.size() < 2) {
          compact();
          return Status::success();
        }
        // Bytes after the closing boundary are epilogue and are ignored; finish() succeeds from
        // here on.
        if (rest.starts_with("--")) {
          state_ = State::kEpilogue;
          buf_.clear();
          return Status::success();
        }
        // Transport padding (blanks) may precede the line break. Both limit
        // checks give the same verdict however the body arrives in chunks.
        size_t crlf = rest.find("\r\n");
        if (crlf == std::string_view::npos) {
          // Padding of at most 256 blanks plus a CR still waiting for its LF is 257 bytes, so
          // anything longer cannot become valid.
          if (rest.size() > kMaxBoundaryPadding + 1) return Error("malformed multipart boundary line");
          compact();
          return Status::success();
        }
        // Only spaces and tabs, at most 256 of them, may come before the CRLF.
        if (crlf > kMaxBoundaryPadding || !trim_ows(rest.substr(0, crlf)).empty())
          return Error("malformed multipart boundary line");
        pos += crlf + 2;
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        // An empty header block ends at once with a bare line break.
        if (rest.starts_with("\r\n")) {
          // An empty block gives a part with no headers, name, filename or charset.
          if (auto st = parse_headers({}); !st.ok()) return st;
          pos += 2;
        } else {
          size_t end = rest.find("\r\n\r\n");
          if (end == std::string_view::npos) {
            // A block within the limit may still end in the next 3 bytes.
            if (rest.size() > header_limit_ + 3) return Error("multipart part headers too large");
            compact();
            return Status::success();
          }
          // A terminator found past the cap still fails, matching what the size check above would
          // give had it come in a later chunk.
          if (end > header_limit_) return Error("multipart part headers too large");
          if (auto st = parse_headers(rest.substr(0, end)); !st.ok()) return st;
          pos += end + 4;
        }
        state_ = State::kBody;
        // part_ belongs to the parser, so the pointer in each event refers to the current part and
        // is overwritten when the next part's headers are parsed.
        if (on_event({Event::Kind::kPartBegin, &part_, {}}) == Next::kStop) return stop();
        break;
      }
      case State::kBody: {
        size_t at = rest.find(delimiter_);
        if (at == std::string_view::npos) {
          // Holds back one byte less than the delimiter, which could start a split delimiter; e.g.
          // with a 5-byte delimiter and 100 unmatched bytes, 96 go out as data and 4 stay.
          size_t keep = delimiter_.size() - 1;
          if (rest.size() > keep) {
            std::string_view data = rest.substr(0, rest.size() - keep);
            pos += data.size();
            if (on_event({Event::Kind::kData, &part_, data}) == Next::kStop) return stop();
          }
          compact();
          return Status::success();
        }
        if (at > 0) {
          // The CRLF before the boundary belongs to the delimiter, so it is not included in the
          // data.
          if (on_event({Event::Kind::kData, &part_, rest.substr(0, at)}) == Next::kStop) return stop();
        }
        pos += at + delimiter_.size();
        state_ = State::kAfterBoundary;
        // Data events for a part always come before its kPartEnd, and the next part's kPartBegin
        // follows only after its headers.
        if (on_event({Event::Kind::kPartEnd, &part_, {}}) == Next::kStop) return stop();
        break;
      }
      // Bytes fed after the closing boundary or a stop are dropped unparsed.
      case State::kEpilogue:
      case State::kStopped:
        buf_.clear();
        return Status::success();
    }
  }
}

// Only reaching the closing boundary counts; a parser stopped by its callback, or one that never
// saw a boundary, returns this error.
Status MultipartParser::finish() const {
  if (state_ != State::kEpilogue) return Error("multipart body ended before its closing boundary");
  return Status::success();
}

// A byte-order mark wins over the declared charset. Names are matched exactly, so they must be
// lower case as MultipartPart::charset is; unknown names fall back to lossy UTF-8, and plain
// utf-16 is read big-endian.
std::string decode_text_part(std::string_view bytes, const std::optional<std::string>& charset) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16_decode(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return utf16_decode(bytes.substr(2), false);
  std::string cs = charset.value_or("utf-8");
  if (cs == "utf-16le") return utf16_decode(bytes, true);
  if (cs == "utf-16be" || cs == "utf-16") return utf16_decode(bytes, false);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "us-ascii" || cs == "ascii") {
    std::string out;
    for (unsigned char c : bytes) {
      // Latin-1 bytes map one-to-one onto U+0000 to U+00FF; under the ASCII names, bytes 0x80 and
      // up become U+FFFD instead.
      if (c >= 0x80 && (cs == "us-ascii" || cs == "ascii")) append_replacement(out);
      else text::append_utf8(out, c);
    }
    return out;
  }
  return utf8_lossy(bytes);
}

}  // namespace pelmora::admin
