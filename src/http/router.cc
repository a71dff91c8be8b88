/*
 * Router maps a method and path to a handler. Routes are keyed by exact path or by wildcard
 * prefix, and each holds plain handlers wrapped into coroutines, streamed handlers, an optional
 * upgrade handler and an optional guard. Registration goes through Impl::slot, which parses the
 * pattern and refuses a method already claimed on that key. match() takes the exact route first,
 * else the longest wildcard prefix, decodes the wildcard's rest into a parameter, and reports a
 * handler, an upgrade, a 405 with its Allow list, a bad path or the fallback.
 */
#include "http/router.h"

#include <algorithm>
#include <set>

#include "common/text.h"
#include "http/path.h"

namespace pelmora::http {

namespace {

struct Pattern {
  std::string text;  // the whole path, or for a wildcard the prefix before it (ending in "/")
  bool wildcard = false;
  std::string name;  // of the wildcard
};

Result<Pattern> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] != '/') return Error("route pattern must start with \"/\"");
  Pattern p;
  size_t last = pattern.rfind('/') + 1;
  if (last < pattern.size() && pattern[last] == '*') {
    if (last + 1 == pattern.size()) return Error("route wildcard must be named and last");
    p.wildcard = true;
    p.name = std::string(pattern.substr(last + 1));
    pattern = pattern.substr(0, last);
  }
  if (pattern.find('*') != std::string_view::npos) return Error("route wildcard must be named and last");
  if (pattern.find_first_of("{}") != std::string_view::npos) return Error("malformed route pattern");
  p.text = std::string(pattern);
  return p;
}

boost::asio::awaitable<Response> call_sync(std::shared_ptr<const Handler> handler, const RequestContext& ctx) {
  // Runs the synchronous handler inside a coroutine frame. The shared_ptr keeps the handler alive
  // while the frame is suspended.
  co_return (*handler)(ctx);
}

AsyncHandler wrap(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  // Copies of the returned AsyncHandler share one Handler.
  return [shared](const RequestContext& ctx) { return call_sync(shared, ctx); };
}

boost::asio::awaitable<Response> call_guarded(std::shared_ptr<const Guard> guard,
                                              std::shared_ptr<const StreamHandler> inner, const RequestContext& ctx,
                                              RequestBody& body) {
  // A guard answer ends the request at once: the inner handler never runs and the body is never
  // read.
  if (std::optional<Response> answer = (*guard)(ctx)) co_return std::move(*answer);
  co_return co_await (*inner)(ctx, body);
}

StreamHandler guarded(std::shared_ptr<const Guard> guard, StreamHandler inner) {
  auto shared = std::make_shared<const StreamHandler>(std::move(inner));
  return [guard, shared](const RequestContext& ctx, RequestBody& body) {
    return call_guarded(guard, shared, ctx, body);
  };
}

// allow is taken by value so the coroutine frame owns its text.
boost::asio::awaitable<Response> refuse_method(std::string allow) { co_return make_method_not_allowed(allow); }

}  // namespace

// Linear search; the first parameter with that name wins.
const std::string* RequestContext::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

Response make_response(HttpStatus status, std::string content_type, std::string body) {
  // 11 is HTTP/1.1.
  Response res{status, 11};
  res.set(boost::beast::http::field::content_type, content_type);
  res.body().text = std::move(body);
  return res;
}

Response make_empty(HttpStatus status) { return Response{status, 11}; }

Response make_method_not_allowed(std::string_view allow) {
  Response res = make_empty(HttpStatus::method_not_allowed);
  res.set(boost::beast::http::field::allow, allow);
  return res;
}

struct Router::Impl {
  struct Route {
    std::string key;  // the path, or the wildcard's prefix and "*"
    Pattern pattern;
    std::vector<std::pair<Verb, AsyncHandler>> handlers;
    std::vector<std::pair<Verb, StreamHandler>> streams;
    std::optional<UpgradeHandler> upgrade;
    std::shared_ptr<const Guard> guard;
    // On a path whose handlers all read their own body: the answer 405
    // (after the guard), which reads none either.
    std::optional<StreamHandler> refusal;

    // A GET upgrade claims GET. Methods compare exactly, so a HEAD handler may still be added
    // beside a GET one.
    bool claims(Verb method) const {
      if (upgrade && method == Verb::get) return true;
      auto same = [&](const auto& h) { return h.first == method; };
      return std::any_of(handlers.begin(), handlers.end(), same) || std::any_of(streams.begin(), streams.end(), same);
    }
    bool has_handlers() const { return !handlers.empty() || !streams.empty(); }

    // A refusal is built only for routes made purely of streamed handlers. A guarded route with
    // only POST streams answers DELETE by running the guard, then 405 "Allow: POST", without
    // reading the body.
    void rebuild_refusal() {
      refusal.reset();
      if (!handlers.empty() || upgrade || streams.empty()) return;
      // The Allow text is fixed when the refusal is built, so every change to a route must call
      // rebuild_refusal again; add, add_stream, add_upgrade, guard and merge each do.
      StreamHandler refuse = [allow = allow()](const RequestContext&, RequestBody&) { return refuse_method(allow); };
      refusal = guard ? guarded(guard, std::move(refuse)) : std::move(refuse);
    }

    std::string allow() const {
      // std::set sorts and removes duplicates. Each GET adds HEAD, so GET and POST streams give
      // "GET, HEAD, POST".
      std::set<std::string> allowed;
      auto add = [&](Verb v) {
        allowed.insert(std::string(boost::beast::http::to_string(v)));
        if (v == Verb::get) allowed.insert("HEAD");
      };
      for (const auto& h : handlers) add(h.first);
      for (const auto& h : streams) add(h.first);
      if (upgrade) allowed.insert("GET");
      std::string out;
      for (const std::string& a : allowed) {
        if (!out.empty()) out += ", ";
        out += a;
      }
      return out;
    }
  };
  std::vector<Route> routes;
  // At most one of the two is set.
  std::optional<AsyncHandler> fallback;
  std::optional<StreamHandler> stream_fallback;

  bool has_fallback() const { return fallback || stream_fallback; }

  // Linear search by key, in insertion order.
  Route* find(const std::string& key) {
    for (Route& r : routes) {
      if (r.key == key) return &r;
    }
    return nullptr;
  }

  Result<Route*> slot(std::string_view pattern, Verb method, bool upgrade) {
    Result<Pattern> parsed = parse_pattern(pattern);
    if (!parsed) return Error(parsed.error()).context("invalid route \"" + std::string(pattern) + "\"");
    std::string key = parsed->wildcard ? parsed->text + "*" : parsed->text;
    Route* route = find(key);
    if (route == nullptr) {
      // push_back may reallocate `routes`, so a Route* from slot stays valid only until the next
      // route is added; each caller uses it at once.
      routes.push_back(Route{key, std::move(*parsed), {}, {}, {}, {}, {}});
      return &routes.back();
    }
    // A guarded route takes nothing more. A method already claimed conflicts. An upgrade and plain
    // or streamed handlers never share a route.
    if (route->guard || route->claims(method) || (upgrade && route->has_handlers()) || (!upgrade && route->upgrade)) {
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
  Result<Impl::Route*> route = impl_->slot(pattern, method, false);
  if (!route) return std::move(route).error();
  (*route)->handlers.emplace_back(method, wrap(std::move(handler)));
  (*route)->rebuild_refusal();
  return Status::success();
}

Status Router::add_stream(Verb method, std::string_view pattern, StreamHandler handler) {
  Result<Impl::Route*> route = impl_->slot(pattern, method, false);
  if (!route) return std::move(route).error();
  (*route)->streams.emplace_back(method, std::move(handler));
  (*route)->rebuild_refusal();
  return Status::success();
}

Status Router::add_upgrade(std::string_view pattern, UpgradeHandler handler) {
  Result<Impl::Route*> route = impl_->slot(pattern, Verb::get, true);
  if (!route) return std::move(route).error();
  (*route)->upgrade = std::move(handler);
  (*route)->rebuild_refusal();
  return Status::success();
}

Status Router::guard(Guard guard) {
  // Every route is checked before any is changed, so a refusal leaves the router as it was. With
  // no routes yet, the call succeeds and guards nothing.
  for (const Impl::Route& route : impl_->routes) {
    if (!route.handlers.empty() || route.upgrade || route.guard) {
      return Error("a guard stands only before unguarded streamed routes");
    }
  }
  auto shared = std::make_shared<const Guard>(std::move(guard));
  for (Impl::Route& route : impl_->routes) {
    // All streamed handlers of all routes are wrapped around one shared guard.
    for (auto& [method, handler] : route.streams) handler = guarded(shared, std::move(handler));
    route.guard = shared;
    route.rebuild_refusal();
  }
  return Status::success();
}

void Router::set_fallback(Handler handler) {
  // Only one fallback kind is kept; setting one clears the other.
  impl_->stream_fallback.reset();
  impl_->fallback = wrap(std::move(handler));
}

void Router::set_stream_fallback(StreamHandler handler) {
  impl_->fallback.reset();
  impl_->stream_fallback = std::move(handler);
}

Status Router::merge(Router other) {
  // Check every claim first so a conflict leaves this router unchanged.
  for (const Impl::Route& theirs : other.impl_->routes) {
    const Impl::Route* mine = impl_->find(theirs.key);
    if (mine == nullptr) continue;
    bool conflict = mine->guard || theirs.guard || (theirs.upgrade && (mine->upgrade || mine->has_handlers())) ||
                    (mine->upgrade && theirs.has_handlers());
    for (const auto& h : theirs.handlers) conflict = conflict || mine->claims(h.first);
    for (const auto& h : theirs.streams) conflict = conflict || mine->claims(h.first);
    if (conflict) return Error("conflicting route " + theirs.key);
  }
  for (Impl::Route& theirs : other.impl_->routes) {
    Impl::Route* mine = impl_->find(theirs.key);
    if (mine == nullptr) {
      // A route new to this router moves over whole, with its guard and refusal.
      impl_->routes.push_back(std::move(theirs));
      continue;
    }
    for (auto& h : theirs.handlers) mine->handlers.push_back(std::move(h));
    for (auto& h : theirs.streams) mine->streams.push_back(std::move(h));
    if (theirs.upgrade) mine->upgrade = std::move(theirs.upgrade);
    mine->rebuild_refusal();
  }
  // This router's fallback, of either kind, wins. Otherwise both of the other's are taken, and at
  // most one of them is set.
  if (!impl_->has_fallback()) {
    impl_->fallback = std::move(other.impl_->fallback);
    impl_->stream_fallback = std::move(other.impl_->stream_fallback);
  }
  return Status::success();
}

Router::Match Router::match(Verb method, std::string_view path) const {
  Match m;
  auto to_fallback = [&] {
    m.kind = impl_->has_fallback() ? Match::Kind::kFallback : Match::Kind::kNotFound;
    if (impl_->fallback) m.handler = &*impl_->fallback;
    if (impl_->stream_fallback) m.stream = &*impl_->stream_fallback;
    return m;
  };
  // A target without a leading "/", such as "*", goes only to a streamed fallback; a plain
  // fallback never sees it.
  if (path.empty() || path[0] != '/') {
    if (impl_->stream_fallback) return to_fallback();
    m.kind = Match::Kind::kBadPath;
    return m;
  }

  // The exact route, else the wildcard with the longest prefix.
  const Impl::Route* best = nullptr;
  for (const Impl::Route& route : impl_->routes) {
    const Pattern& p = route.pattern;
    if (!p.wildcard) {
      if (p.text == path) {
        best = &route;
        break;
      }
    } else if (path.starts_with(p.text) && (best == nullptr || p.text.size() > best->pattern.text.size())) {
      best = &route;
    }
  }
  if (best == nullptr) return to_fallback();

  if (best->pattern.wildcard) {
    // Decoding happens after matching. "%2F" in the rest becomes "/" in the parameter, and a bad
    // escape or invalid UTF-8 gives kBadPath.
    std::optional<std::string> rest = percent_decode(path.substr(best->pattern.text.size()));
    if (!rest || !text::is_valid_utf8(*rest)) {
      m.kind = Match::Kind::kBadPath;
      return m;
    }
    m.params.emplace_back(best->pattern.name, std::move(*rest));
  }

  // A GET upgrade takes precedence; slot and merge keep plain or streamed handlers off such a
  // route.
  if (method == Verb::get && best->upgrade) {
    m.kind = Match::Kind::kUpgrade;
    m.upgrade = &*best->upgrade;
    return m;
  }
  // Plain handlers are searched before streamed ones; whichever matches sets handler or stream.
  auto take = [&](Verb v) {
    for (const auto& h : best->handlers) {
      if (h.first == v) {
        m.handler = &h.second;
        return true;
      }
    }
    for (const auto& h : best->streams) {
      if (h.first == v) {
        m.stream = &h.second;
        return true;
      }
    }
    return false;
  };
  // HEAD is answered by the GET handler; the server drops the body.
  if (take(method) || (method == Verb::head && take(Verb::get))) {
    m.kind = Match::Kind::kHandler;
    return m;
  }
  m.kind = Match::Kind::kMethodNotAllowed;
  m.allow = best->allow();
  // On stream-only routes the refusal goes out as a stream, so the guard can answer first and no
  // body is read.
  if (best->refusal) m.stream = &*best->refusal;
  // A 405 carries no wildcard parameter.
  m.params.clear();
  return m;
}

}  // namespace pelmora::http
