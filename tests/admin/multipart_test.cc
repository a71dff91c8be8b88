// The streaming multipart reader: the same body split at every chunk size
// gives the same parts, and malformed bodies are errors.
#include <gtest/gtest.h>

#include "admin/project/multipart.h"

namespace pelmora::admin {
namespace {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> parts;  // name or "<none>", data
  std::vector<std::optional<std::string>> filenames;
  Status status;
};

// Feeds body to a fresh parser in slices of chunk bytes, the last slice possibly shorter. It stops
// at the first feed that fails, leaving that error in status, and runs finish only when every
// slice was accepted. Data events go to the most recently begun part. chunk must be at least 1, or
// the loop never advances.
Parsed parse_in_chunks(const std::string& body, const std::string& boundary, size_t chunk) {
  Parsed out;
  MultipartParser p(boundary, 256);
  auto cb = [&](const MultipartParser::Event& ev) {
    using K = MultipartParser::Event::Kind;
    if (ev.kind == K::kPartBegin) {
      out.parts.emplace_back(ev.part->name.value_or("<none>"), "");
      out.filenames.push_back(ev.part->filename);
    }
    if (ev.kind == K::kData) out.parts.back().second.append(ev.data);
    return MultipartParser::Next::kContinue;
  };
  for (size_t i = 0; i < body.size(); i += chunk) {
    out.status = p.feed(std::string_view(body).substr(i, chunk), cb);
    if (!out.status.ok()) return out;
  }
  out.status = p.finish();
  return out;
}

TEST(MultipartTest, SameResultAtEveryChunkSize) {
  const std::string b = "XyZ";
  // With an X inserted at offset 13 below, the data holds "\r\n--Xy\r\n", a delimiter cut short,
  // and "\r\n--XXyZ", which matches the delimiter for five bytes and then fails. A reader that
  // resumes matching wrongly after a miss, or across a slice edge, would split the file here.
  std::string data = "bin\r\n--Xy\r\n--XyZ-not-quite\r\nend";  // near-boundaries inside the data
  data.back() = 'd';
  // The body holds a preamble and an epilogue, both to be skipped, and a quoted filename with
  // backslash-escaped quotes. It also has blanks after the second boundary, a lowercase header
  // name with an unquoted name value, and a third part with no headers at all.
  std::string body = "preamble\r\n--XyZ\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".ZIP\"\r\n"
                     "Content-Type: application/zip\r\n\r\n" +
                     data.substr(0, 13) + "X" + data.substr(13) +
                     "\r\n--XyZ  \r\n"
                     "content-disposition: form-data; name=password\r\n\r\n"
                     "pw\r\n--XyZ\r\n\r\nnameless\r\n--XyZ--\r\nepilogue";
  std::string expected_file = data.substr(0, 13) + "X" + data.substr(13);
  // Every chunk size from 1 to the whole body is tried, so each boundary and header is split at
  // every possible offset.
  for (size_t chunk = 1; chunk <= body.size(); ++chunk) {
    Parsed p = parse_in_chunks(body, b, chunk);
    ASSERT_TRUE(p.status.ok()) << chunk << ": " << p.status.error().message();
    ASSERT_EQ(p.parts.size(), 3u) << chunk;
    EXPECT_EQ(p.parts[0], std::make_pair(std::string("file"), expected_file)) << chunk;
    EXPECT_EQ(p.filenames[0], std::optional<std::string>("a \"b\".ZIP"));
    EXPECT_EQ(p.parts[1], std::make_pair(std::string("password"), std::string("pw")));
    EXPECT_EQ(p.parts[2], std::make_pair(std::string("<none>"), std::string("nameless")));
  }
}

TEST(MultipartTest, MalformedBodies) {
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n";
  struct Case {
    std::string name, body;
  } cases[] = {
      {"cut off in a part", head + "data"},
      {"no boundary at all", "just text"},
      {"headers too large", "--B\r\nX: " + std::string(1000, 'a') + "\r\n\r\nx\r\n--B--"},
      {"header without colon", "--B\r\nnonsense\r\n\r\nx\r\n--B--"},
      {"junk after boundary", "--B junk\r\n\r\nx\r\n--B--"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_in_chunks(c.body, "B", 7).status.ok()) << c.name;
  // The same head closed properly parses, so each failure above comes from its own defect rather
  // than from the head.
  EXPECT_TRUE(parse_in_chunks(head + "x\r\n--B--", "B", 7).status.ok());
}

TEST(MultipartTest, LimitsGiveOneVerdictAtEveryChunkSize) {
  // The reader here allows 256 bytes of part headers and, after a boundary,
  // 256 blanks before its line break.
  auto body = [](size_t header_bytes, size_t padding) {
    // header_bytes is the length of the header line "X: a…" without its line break, and must be at
    // least 3. padding is the number of blanks between "--B" and its line break. The cases sit
    // exactly at the limit and one past it.
    return "--B" + std::string(padding, ' ') + "\r\nX: " + std::string(header_bytes - 3, 'a') + "\r\n\r\nx\r\n--B--";
  };
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {body(256, 0), true},
      {body(257, 0), false},
      {body(10, 256), true},
      {body(10, 257), false},
  };
  // Each verdict is checked at every chunk size, so it cannot depend on where a slice edge falls
  // inside the counted bytes.
  for (const auto& c : cases) {
    for (size_t chunk = 1; chunk <= c.body.size(); ++chunk) {
      EXPECT_EQ(parse_in_chunks(c.body, "B", chunk).status.ok(), c.ok) << c.body.size() << " bytes in chunks of " << chunk;
    }
  }
}

TEST(MultipartTest, AStopEndsTheParseWithoutAnError) {
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n0123456789\r\n"
                           "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nxyz\r\n--B--";
  MultipartParser p("B");
  int events = 0;
  auto stop_at_data = [&](const MultipartParser::Event& ev) {
    ++events;
    return ev.kind == MultipartParser::Event::Kind::kData ? MultipartParser::Next::kStop
                                                          : MultipartParser::Next::kContinue;
  };
  // The first 60 bytes end just after the first part's ten data bytes and the carriage return that
  // follows them.
  EXPECT_TRUE(p.feed(body.substr(0, 60), stop_at_data).ok());
  const int at_stop = events;
  EXPECT_TRUE(p.feed(body.substr(60), stop_at_data).ok());
  EXPECT_EQ(events, at_stop);  // nothing after the stop, the closing boundary included
  // The stop left the body unread up to its closing boundary, so finish reports an error although
  // both feeds succeeded.
  EXPECT_FALSE(p.finish().ok());
}

TEST(MultipartTest, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), std::optional<std::string>("abc"));
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), std::optional<std::string>("a b"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data").has_value());
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=").has_value());
  EXPECT_FALSE(multipart_boundary("application/json; boundary=abc").has_value());
}

TEST(MultipartTest, TextPartDecoding) {
  EXPECT_EQ(decode_text_part("p\xC3\xA4ss", std::nullopt), "p\xC3\xA4ss");
  EXPECT_EQ(decode_text_part("\xEF\xBB\xBFpw", std::nullopt), "pw");
  EXPECT_EQ(decode_text_part("p\xE4", std::string("iso-8859-1")), "p\xC3\xA4");
  // The length is given because the UTF-16LE bytes hold NULs, which would end a plain C-string.
  EXPECT_EQ(decode_text_part(std::string("\xFF\xFEp\0w\0", 6), std::nullopt), "pw");
  // The literal is split so that \xFF does not take the b as another hex digit; the invalid byte
  // becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(decode_text_part("a\xFF" "b", std::nullopt), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_text_part("  ", std::nullopt), "  ");
}

}  // namespace
}  // namespace pelmora::admin
