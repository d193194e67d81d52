/*
 * Turns raw request targets into decoded paths and queries, picks the handler whose registered
 * pattern fits best, and holds the header, error and static file helpers that handlers use. A
 * request goes through Request::Prepare first, which parses the target, and then through
 * Router::Serve, which reads the parsed segments, fills in the wildcard values and calls the
 * handler. Router::Handle refuses patterns that overlap without one being narrower than the other,
 * and the choice in Serve rests on that. Patterns are added without a lock, so registration must
 * be finished before several threads serve.
 */
#include <algorithm>
#include <set>

#include "platform/http/http.h"
#include "platform/text/text.h"

namespace fen::http {

namespace {

// Gives -1 for anything but a hex digit, which Unescape takes as a broken escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Folds A to Z alone, whatever the locale; other bytes must be equal as they stand.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

bool DotSegment(std::string_view s) { return s == "." || s == ".."; }

}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. A plus sign turns into a
// blank only when plusIsBlank is set, as ParseTarget does for the query but not for the path.
std::optional<std::string> Unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so at i = 0 the test 2 >= 2 refuses
      // it, while "%41" passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Path holds the whole decoded path, Segments the pieces between slashes. "/" gives one empty
// segment and "/a/" gives "a" and an empty one; PathMatches relies on that last empty segment to
// tell "/a/" from "/a".
Result<Target> ParseTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return Fail("invalid request target");
  for (char c : target) {
    // Runs before decoding, so a raw blank is refused while "%20" passes. The unsigned cast keeps
    // bytes from 0x80 up from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail("invalid request target");
  }
  Target t;
  std::string_view path = target;
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (size_t h = path.find('#'); h != std::string_view::npos) path = path.substr(0, h);
  if (size_t h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  std::optional<std::string> whole = Unescape(path, false);
  if (!whole) return Fail(Sprintf("invalid URL escape %q", std::string(path)));
  t.Path = std::move(*whole);
  // Splits the raw path and decodes afterwards, so an escaped slash stays inside its segment:
  // "/a%2Fb" gives the Path "/a/b" but the single segment "a/b".
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    std::optional<std::string> seg = Unescape(raw, false);
    if (!seg) return Fail(Sprintf("invalid URL escape %q", std::string(raw)));
    t.Segments.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    // A key without "=" gets an empty value, so "a=1&&b" yields a with "1" and b with "".
    std::optional<std::string> v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A bad escape in the query drops that pair alone, whereas one in the path fails the whole
    // target.
    if (!k || !v) continue;
    t.Query.emplace_back(std::move(*k), std::move(*v));
  }
  return t;
}

// --- requests and responses ---

void Request::Prepare() {
  Result<Target> t = ParseTarget(RawTarget);
  TargetOK = t.has_value();
  // A failed parse leaves an empty Target, so nothing of an earlier parse remains; Serve checks
  // TargetOK before it looks at URL.
  URL = TargetOK ? std::move(*t) : Target{};
}

std::optional<std::string_view> Request::HeaderValue(std::string_view name) const {
  for (const Header& h : Headers) {
    // The first header of that name wins. The view points into Headers and is valid only while
    // that entry stays unchanged.
    if (EqualFoldASCII(h.Name, name)) return std::string_view(h.Value);
  }
  return std::nullopt;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : Values) {
    // Serve stores no empty wildcard value, so after routing an empty result means the pattern has
    // no such name.
    if (k == name) return v;
  }
  return {};
}

std::string_view Request::QueryValue(std::string_view key) const {
  for (const auto& [k, v] : URL.Query) {
    // The first of several equal keys wins. A missing key and one with an empty value look the
    // same to the caller.
    if (k == key) return v;
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (Header& h : Headers) {
    // Replaces the value in place, keeping the header's position and the spelling of its name, so
    // setting a header twice does not add a second one.
    if (EqualFoldASCII(h.Name, name)) {
      h.Value = std::string(value);
      return;
    }
  }
  Headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> Response::HeaderValue(std::string_view name) const {
  for (const Header& h : Headers) {
    if (EqualFoldASCII(h.Name, name)) return std::string_view(h.Value);
  }
  return std::nullopt;
}

void Response::SetBody(int status, std::string_view contentType, std::string body) {
  Status = status;
  // Goes through SetHeader, so a later SetBody replaces the earlier content type while other
  // headers stay.
  SetHeader("Content-Type", contentType);
  Body = std::move(body);
}

void PlainError(Response& res, int status, std::string_view text) {
  res.SetBody(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// --- the router ---

namespace {

using pattern = Router::pattern;

bool MethodFits(std::string_view patternMethod, std::string_view method) {
  if (patternMethod.empty()) return true;
  if (patternMethod == method) return true;
  // A GET pattern also answers HEAD, but a HEAD pattern does not answer GET.
  return patternMethod == "GET" && method == "HEAD";
}

// Whether every method a serves is one b serves.
bool MethodSubset(const pattern& a, const pattern& b) {
  if (b.method.empty()) return true;
  if (a.method.empty()) return false;
  return a.method == b.method || (b.method == "GET" && a.method == "HEAD");
}

bool MethodsOverlap(const pattern& a, const pattern& b) {
  // A pattern serves every method, GET with HEAD, or a single method. Two such sets are either
  // nested or disjoint, so testing for a subset both ways finds every overlap.
  return MethodSubset(a, b) || MethodSubset(b, a);
}

bool SegmentMatches(const Router::segment& s, std::string_view value) {
  // A wildcard needs a non-empty segment, so "/a/{x}" does not match "/a/".
  return s.wildcard ? !value.empty() : s.text == value;
}

bool PathMatches(const pattern& p, const std::vector<std::string>& segs) {
  const size_t k = p.segs.size();
  // A subtree pattern needs at least one segment beyond its own, though it may be empty: "/a/" has
  // k = 1 and matches "/a/" with two segments, but not "/a" with one.
  if (p.subtree ? segs.size() < k + 1 : segs.size() != k) return false;
  for (size_t i = 0; i < k; ++i) {
    if (!SegmentMatches(p.segs[i], segs[i])) return false;
  }
  return true;
}

// Whether every path a matches is one b matches.
bool PathSubset(const pattern& a, const pattern& b) {
  const size_t ka = a.segs.size(), kb = b.segs.size();
  // Compares lengths first. The shortest path of a subtree has one segment more than its pattern,
  // so "/a/b" (ka = 2) lies within "/a/" (kb = 1) but "/a" does not. What passes has ka >= kb,
  // which keeps a.segs[i] in range below.
  if (!b.subtree) {
    if (a.subtree || ka != kb) return false;
  } else if (a.subtree ? ka < kb : ka < kb + 1) {
    return false;
  }
  for (size_t i = 0; i < kb; ++i) {
    const Router::segment& sb = b.segs[i];
    const Router::segment& sa = a.segs[i];
    if (sb.wildcard) continue;  // a literal of a is never empty, a wildcard never either
    if (sa.wildcard || sa.text != sb.text) return false;
  }
  return true;
}

// Whether some path matches both.
bool PathsOverlap(const pattern& a, const pattern& b) {
  const size_t ka = a.segs.size(), kb = b.segs.size();
  const size_t common = std::min(ka, kb);
  for (size_t i = 0; i < common; ++i) {
    const Router::segment& x = a.segs[i];
    const Router::segment& y = b.segs[i];
    if (!x.wildcard && !y.wildcard && x.text != y.text) return false;
  }
  // The shared segments are compatible here, so length decides. Two subtrees share any path long
  // enough; an exact path must be longer than the subtree's prefix, so "/a/" and "/a" have nothing
  // in common.
  if (!a.subtree && !b.subtree) return ka == kb;
  if (a.subtree && b.subtree) return true;
  if (a.subtree) return kb > ka;
  return ka > kb;
}

bool MoreSpecific(const pattern& a, const pattern& b) {
  // A strict subset: two patterns that serve the same requests are neither more specific than the
  // other.
  return PathSubset(a, b) && MethodSubset(a, b) && !(PathSubset(b, a) && MethodSubset(b, a));
}

Result<pattern> ParsePattern(std::string_view text) {
  pattern p;
  p.source = std::string(text);
  std::string_view path = text;
  if (size_t sp = text.find(' '); sp != std::string_view::npos) {
    p.method = std::string(text.substr(0, sp));
    path = text.substr(sp + 1);
    for (char c : p.method) {
      if (c < 'A' || c > 'Z') return Fail(Sprintf("pattern %q: bad method", p.source));
    }
  }
  if (path.empty() || path[0] != '/') {
    return Fail(Sprintf("pattern %q: the path must begin with \"/\"", p.source));
  }
  std::string_view rest = path.substr(1);
  // The final slash is kept as a flag and not as a segment: "/a/" is stored as "a" with subtree
  // set, "/a" as "a" without it.
  if (!rest.empty() && rest.back() == '/') {
    p.subtree = true;
    rest.remove_suffix(1);
  } else if (rest.empty()) {
    p.subtree = true;  // "/" is every path
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Stored literals are thus never empty, as PathSubset assumes, and never dot segments, which
    // Serve answers with 404 before matching.
    if (seg.empty() || DotSegment(seg)) {
      return Fail(Sprintf("pattern %q: empty or dot segment", p.source));
    }
    Router::segment s;
    // A wildcard takes a whole segment: "{id}" is stored as "id", while "{}" and "x{id}" fall to
    // the next branch and are refused.
    if (seg.front() == '{' && seg.back() == '}' && seg.size() > 2) {
      s.wildcard = true;
      s.text = std::string(seg.substr(1, seg.size() - 2));
      // PathValue returns the first match, so a second wildcard of the same name could not be read
      // through it.
      if (!names.insert(s.text).second) {
        return Fail(Sprintf("pattern %q: wildcard %q repeated", p.source, s.text));
      }
    } else if (seg.find_first_of("{}") != std::string_view::npos) {
      return Fail(Sprintf("pattern %q: bad wildcard", p.source));
    } else {
      s.text = std::string(seg);
    }
    p.segs.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
  }
  return p;
}

}  // namespace

Router::Router(ErrorWriter onError) : onError_(std::move(onError)) {
  if (!onError_) onError_ = PlainError;
}

// A pattern is added only when all checks pass, so a failed call leaves the router as it was.
Status Router::Handle(std::string_view text, Handler h) {
  Result<pattern> p = ParsePattern(text);
  if (!p) return Fail(p.error());
  for (const pattern& old : patterns_) {
    if (!MethodsOverlap(old, *p) || !PathsOverlap(old, *p)) continue;
    const bool sub = PathSubset(*p, old) && MethodSubset(*p, old);
    const bool super = PathSubset(old, *p) && MethodSubset(old, *p);
    // Wildcard names do not count here: "/a/{x}" and "/a/{y}" serve the same paths, so the second
    // is refused.
    if (sub && super) return Fail(Sprintf("pattern %q is already registered", p->source));
    // Neither contains the other, yet some request fits both: "/{x}/b" and "/a/{y}" both match
    // "/a/b". The same goes for "GET /a/{x}" and "/a/b", where one is narrower by method and the
    // other by path.
    if (!sub && !super) {
      return Fail(Sprintf("pattern %q conflicts with pattern %q", p->source, old.source));
    }
  }
  p->handler = std::move(h);
  patterns_.push_back(std::move(*p));
  return Ok();
}

void Router::Serve(Request& req, Response& res) const {
  if (!req.TargetOK) {
    onError_(res, 400, "400 bad request");
    return;
  }
  const std::vector<std::string>& segs = req.URL.Segments;
  for (const std::string& s : segs) {
    // Tests decoded segments, so "%2e%2e" is caught like "..".
    if (DotSegment(s)) {
      onError_(res, 404, "404 page not found");
      return;
    }
  }
  const pattern* best = nullptr;
  bool pathMatched = false;
  for (const pattern& p : patterns_) {
    if (!PathMatches(p, segs)) continue;
    pathMatched = true;
    if (!MethodFits(p.method, req.Method)) continue;
    // Any two patterns that fit this request overlap, and Handle let them in only if one is
    // strictly narrower. The result therefore does not depend on the order of registration.
    if (best == nullptr || MoreSpecific(p, *best)) best = &p;
  }
  if (best == nullptr) {
    if (!pathMatched) {
      onError_(res, 404, "404 page not found");
      return;
    }
    std::set<std::string> allow;
    for (const pattern& p : patterns_) {
      if (!PathMatches(p, segs)) continue;
      // No pattern reached here has an empty method, since that would have fitted the request and
      // set best. The set sorts and removes duplicates: GET and POST patterns give "GET, HEAD,
      // POST".
      allow.insert(p.method);
      if (p.method == "GET") allow.insert("HEAD");
    }
    std::string list;
    for (const std::string& m : allow) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    onError_(res, 405, "method not allowed");
    // Set after the error writer has run, so an Allow value it may have set is replaced.
    res.SetHeader("Allow", list);
    return;
  }
  req.Values.clear();
  for (size_t i = 0; i < best->segs.size(); ++i) {
    // PathMatches made sure that segs is at least as long as best->segs, and positions correspond.
    // What lies below a subtree pattern is not captured.
    if (best->segs[i].wildcard) req.Values.emplace_back(best->segs[i].text, segs[i]);
  }
  best->handler(req, res);
}

// --- static files ---

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  // The added slash keeps "web" from taking in "webx/a.js"; "web/a.js" becomes "a.js" in the new
  // tree.
  const std::string prefix = std::string(dir) + "/";
  std::vector<File> out;
  for (const File& f : files_) {
    if (HasPrefix(f.Name, prefix)) out.push_back({f.Name.substr(prefix.size()), f.Data});
  }
  if (out.empty()) return Fail(Sprintf("open %s: file does not exist", std::string(dir)));
  return FileTree(std::move(out));
}

const File* FileTree::Find(std::string_view name) const {
  for (const File& f : files_) {
    // Names must match exactly. The pointer leads into files_, so it is good only as long as this
    // tree is.
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::string_view ContentTypeFor(std::string_view name) {
  const size_t dot = name.rfind('.');
  // The text from the last dot, compared with case: "app.min.js" gives ".js", while "A.JS" falls
  // through to the default type.
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

Handler FileServer(std::shared_ptr<const FileTree> tree, std::string stripPrefix,
                   ErrorWriter onError) {
  if (!onError) onError = PlainError;
  // The handler shares ownership of the tree, so the caller may drop its own pointer.
  return [tree = std::move(tree), prefix = std::move(stripPrefix), onError = std::move(onError)](
             const Request& req, Response& res) {
    std::string_view path = req.URL.Path;
    if (!prefix.empty()) {
      if (!HasPrefix(path, prefix)) return onError(res, 404, "404 page not found");
      // A prefix needs its closing slash: "/static/" leaves "app.js" of "/static/app.js", while
      // "/static" would leave "/app.js", whose empty first segment is answered with 404 below.
      path.remove_prefix(prefix.size());
    } else if (!path.empty() && path.front() == '/') {
      path.remove_prefix(1);
    }
    std::string name(path);
    if (name.empty() || name.back() == '/') name += "index.html";
    std::string_view rest = name;
    while (true) {
      const size_t slash = rest.find('/');
      // Splits again because the name comes from the decoded Path, where an escaped slash has
      // become a real one: "a%2F..%2Fb" is one segment to Serve but three here.
      if (DotSegment(rest.substr(0, slash)) || rest.substr(0, slash).empty()) {
        return onError(res, 404, "404 page not found");
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    const File* f = tree->Find(name);
    if (f == nullptr) return onError(res, 404, "404 page not found");
    res.SetBody(200, ContentTypeFor(f->Name), std::string(f->Data));
  };
}

}  // namespace fen::http
