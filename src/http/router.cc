#include "http/router.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "http/path.h"

namespace pelmora::http {

namespace {

struct Segment {
  enum class Kind { kLiteral, kParam, kWildcard };
  Kind kind;
  std::string text;  // literal text or parameter name
};

// Splits "/a/b/" into {"a", "b", ""}; the leading "/" is required.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

Result<std::vector<Segment>> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') return Error("route pattern must start with \"/\"");
  std::vector<Segment> segs;
  std::vector<std::string_view> parts = split_segments(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p.front() == '*') {
      if (i + 1 != parts.size() || p.size() == 1) return Error("route wildcard must be named and last");
      segs.push_back({Segment::Kind::kWildcard, std::string(p.substr(1))});
    } else if (!p.empty() && p.front() == '{') {
      if (p.size() < 3 || p.back() != '}') return Error("malformed route parameter");
      segs.push_back({Segment::Kind::kParam, std::string(p.substr(1, p.size() - 2))});
    } else {
      if (p.find_first_of("{}*") != std::string_view::npos) return Error("malformed route pattern");
      segs.push_back({Segment::Kind::kLiteral, std::string(p)});
    }
  }
  return segs;
}

// Two patterns that differ only in parameter names match the same paths.
std::string pattern_key(const std::vector<Segment>& segs) {
  std::string key;
  for (const Segment& s : segs) {
    key.push_back('/');
    switch (s.kind) {
      case Segment::Kind::kLiteral: key += s.text; break;
      case Segment::Kind::kParam: key += "{}"; break;
      case Segment::Kind::kWildcard: key += "*"; break;
    }
  }
  return key;
}

boost::asio::awaitable<Response> call_sync(std::shared_ptr<const Handler> handler, const RequestContext& ctx) {
  co_return (*handler)(ctx);
}

AsyncHandler wrap(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  return [shared](const RequestContext& ctx) { return call_sync(shared, ctx); };
}

}  // namespace

const std::string* RequestContext::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

Response make_response(HttpStatus status, std::string content_type, std::string body) {
  Response res{status, 11};
  res.set(boost::beast::http::field::content_type, content_type);
  res.body().text = std::move(body);
  return res;
}

Response make_empty(HttpStatus status) { return Response{status, 11}; }

struct Router::Impl {
  struct Route {
    std::string key;
    std::vector<Segment> segs;
    std::vector<std::pair<Verb, AsyncHandler>> handlers;
    std::optional<UpgradeHandler> upgrade;

    bool claims(Verb method) const {
      if (upgrade && method == Verb::get) return true;
      return std::any_of(handlers.begin(), handlers.end(), [&](const auto& h) { return h.first == method; });
    }
  };
  std::vector<Route> routes;
  // At most one of the two is set.
  std::optional<AsyncHandler> fallback;
  std::optional<StreamHandler> stream_fallback;

  bool has_fallback() const { return fallback || stream_fallback; }

  Route* find(const std::string& key) {
    for (Route& r : routes) {
      if (r.key == key) return &r;
    }
    return nullptr;
  }

  Result<Route*> slot(std::string_view pattern, Verb method, bool upgrade) {
    Result<std::vector<Segment>> segs = parse_pattern(pattern);
    if (!segs) return Error(segs.error()).context("invalid route \"" + std::string(pattern) + "\"");
    std::string key = pattern_key(*segs);
    Route* route = find(key);
    if (route == nullptr) {
      routes.push_back(Route{key, std::move(*segs), {}, {}});
      return &routes.back();
    }
    if (route->claims(method) || (upgrade && !route->handlers.empty()) ||
        (!upgrade && route->upgrade)) {
      return Error("conflicting route " + std::string(boost::beast::http::to_string(method)) + " " +
                   std::string(pattern));
    }
    return route;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::add(Verb method, std::string_view pattern, Handler handler) {
  return add_async(method, pattern, wrap(std::move(handler)));
}

Status Router::add_async(Verb method, std::string_view pattern, AsyncHandler handler) {
  Result<Impl::Route*> route = impl_->slot(pattern, method, false);
  if (!route) return std::move(route).error();
  (*route)->handlers.emplace_back(method, std::move(handler));
  return {};
}

Status Router::add_upgrade(std::string_view pattern, UpgradeHandler handler) {
  Result<Impl::Route*> route = impl_->slot(pattern, Verb::get, true);
  if (!route) return std::move(route).error();
  (*route)->upgrade = std::move(handler);
  return {};
}

void Router::set_fallback(AsyncHandler handler) {
  impl_->stream_fallback.reset();
  impl_->fallback = std::move(handler);
}
void Router::set_fallback(Handler handler) { set_fallback(wrap(std::move(handler))); }
void Router::set_stream_fallback(StreamHandler handler) {
  impl_->fallback.reset();
  impl_->stream_fallback = std::move(handler);
}

Status Router::merge(Router other) {
  // Check every claim first so a conflict leaves this router unchanged.
  for (const Impl::Route& theirs : other.impl_->routes) {
    const Impl::Route* mine = impl_->find(theirs.key);
    if (mine == nullptr) continue;
    bool conflict = (theirs.upgrade && (mine->upgrade || !mine->handlers.empty())) ||
                    (mine->upgrade && !theirs.handlers.empty());
    for (const auto& h : theirs.handlers) conflict = conflict || mine->claims(h.first);
    if (conflict) return Error("conflicting route " + theirs.key);
  }
  for (Impl::Route& theirs : other.impl_->routes) {
    Impl::Route* mine = impl_->find(theirs.key);
    if (mine == nullptr) {
      impl_->routes.push_back(std::move(theirs));
      continue;
    }
    for (auto& h : theirs.handlers) mine->handlers.push_back(std::move(h));
    if (theirs.upgrade) mine->upgrade = std::move(theirs.upgrade);
  }
  if (!impl_->has_fallback()) {
    impl_->fallback = std::move(other.impl_->fallback);
    impl_->stream_fallback = std::move(other.impl_->stream_fallback);
  }
  return {};
}

Router::Match Router::match(Verb method, std::string_view path) const {
  Match m;
  auto to_fallback = [&] {
    m.kind = impl_->has_fallback() ? Match::Kind::kFallback : Match::Kind::kNotFound;
    if (impl_->fallback) m.handler = &*impl_->fallback;
    if (impl_->stream_fallback) m.stream = &*impl_->stream_fallback;
    return m;
  };
  if (path.empty() || path[0] != '/') {
    if (impl_->stream_fallback) return to_fallback();
    m.kind = Match::Kind::kBadPath;
    return m;
  }
  std::vector<std::string_view> parts = split_segments(path);

  const Impl::Route* best = nullptr;
  std::pair<int, int> best_rank{-1, -1};
  for (const Impl::Route& route : impl_->routes) {
    const auto& segs = route.segs;
    bool wildcard = !segs.empty() && segs.back().kind == Segment::Kind::kWildcard;
    size_t fixed = wildcard ? segs.size() - 1 : segs.size();
    if (wildcard ? parts.size() < segs.size() : parts.size() != segs.size()) continue;
    bool ok = true;
    int literals = 0;
    for (size_t i = 0; i < fixed && ok; ++i) {
      if (segs[i].kind == Segment::Kind::kLiteral) {
        ok = segs[i].text == parts[i];
        ++literals;
      } else {
        ok = !parts[i].empty();
      }
    }
    if (!ok) continue;
    // Exact patterns beat wildcards; then the most literal segments; then
    // the earliest route.
    std::pair<int, int> rank{wildcard ? 0 : 1, literals};
    if (rank > best_rank) {
      best = &route;
      best_rank = rank;
    }
  }

  if (best == nullptr) return to_fallback();

  // Parameters: decoded, and they must be text.
  const auto& segs = best->segs;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].kind == Segment::Kind::kLiteral) continue;
    std::string_view raw = parts[i];
    if (segs[i].kind == Segment::Kind::kWildcard) {
      // The rest of the path from this segment on.
      raw = path.substr(static_cast<size_t>(parts[i].data() - path.data()));
    }
    std::optional<std::string> decoded = percent_decode(raw);
    if (!decoded || !text::is_valid_utf8(*decoded)) {
      m = Match{};
      m.kind = Match::Kind::kBadPath;
      return m;
    }
    m.params.emplace_back(segs[i].text, std::move(*decoded));
  }

  auto find_handler = [&](Verb v) -> const AsyncHandler* {
    for (const auto& h : best->handlers) {
      if (h.first == v) return &h.second;
    }
    return nullptr;
  };
  if (method == Verb::get && best->upgrade) {
    m.kind = Match::Kind::kUpgrade;
    m.upgrade = &*best->upgrade;
    return m;
  }
  if (const AsyncHandler* h = find_handler(method)) {
    m.kind = Match::Kind::kHandler;
    m.handler = h;
    return m;
  }
  if (method == Verb::head) {
    if (const AsyncHandler* h = find_handler(Verb::get)) {
      m.kind = Match::Kind::kHandler;
      m.handler = h;
      m.head_as_get = true;
      return m;
    }
  }
  std::set<std::string> allowed;
  for (const auto& h : best->handlers) {
    allowed.insert(std::string(boost::beast::http::to_string(h.first)));
    if (h.first == Verb::get) allowed.insert("HEAD");
  }
  if (best->upgrade) allowed.insert("GET");
  m.kind = Match::Kind::kMethodNotAllowed;
  for (const std::string& a : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += a;
  }
  m.params.clear();
  return m;
}

}  // namespace pelmora::http
