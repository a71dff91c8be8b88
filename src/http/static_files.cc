/*
 * Resolves a relative path below a root directory to a regular file and builds the 200 response
 * that streams it, with a content type taken from the file extension. lookup_static canonicalizes
 * the root and the candidate with realpath, so links and ".." are judged by where they finally
 * lead. A directory is swapped for its index.html, which is checked against the root again.
 * file_response reads file and resolved_path, which only a kFound lookup sets.
 */
#include "http/static_files.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "common/file_info.h"
#include "common/text.h"

namespace pelmora::http {

namespace {

// realpath with a null buffer returns memory from malloc, so the text is copied out and the buffer
// freed. Any failure, such as a missing component or a link loop, gives nullopt.
std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Both paths are canonical, so a prefix test is enough once the next character is required to be a
// separator. With root "/srv/www", "/srv/www/a" is below it but "/srv/wwwx" is not. The root "/"
// already ends in its separator, so it needs its own case.
bool is_below(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The content type for a file name, from its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 33> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"avif", "image/avif"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"webmanifest", "application/manifest+json"},
      {"manifest", "application/manifest+json"},
  }};
  // Only the last segment counts. A leading dot, as in ".profile", means no extension.
  // "img/Logo.PNG" lowers to "png" and gives image/png.
  size_t slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext = text::ascii_lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace

StaticLookup lookup_static(const std::string& root, const std::string& relative, bool directory_index) {
  StaticLookup result;
  std::optional<std::string> real_root = canonical(root);
  if (!real_root) return result;
  std::string candidate = relative.empty() ? root : root + "/" + relative;
  std::optional<std::string> real = canonical(candidate);
  // realpath fails with EACCES for a file inside an unsearchable directory:
  // that is as good as absent from the outside.
  if (!real || !is_below(*real, *real_root)) return result;

  Result<file::FileInfo> st = file::stat_info(*real);
  if (!st) return result;
  if (S_ISDIR(st->mode)) {
    if (!directory_index) return result;
    // index.html may itself be a link leading out of the root, so it is canonicalized and checked
    // again.
    real = canonical(*real + "/index.html");
    if (!real || !is_below(*real, *real_root)) return result;
    st = file::stat_info(*real);
    if (!st) return result;
  }
  // Sockets, FIFOs and devices count as not found.
  if (!S_ISREG(st->mode)) return result;

  Result<std::shared_ptr<const FileSource>> file = FileSource::open(*real);
  if (!file) {
    result.kind = StaticLookup::Kind::kUnreadable;
    return result;
  }
  result.kind = StaticLookup::Kind::kFound;
  result.file = std::move(file.value());
  result.resolved_path = std::move(*real);
  return result;
}

Response file_response(const StaticLookup& found) {
  Response res{HttpStatus::ok, 11};
  res.set(boost::beast::http::field::content_type, content_type_for(found.resolved_path));
  res.body().file = found.file;
  return res;
}

}  // namespace pelmora::http
