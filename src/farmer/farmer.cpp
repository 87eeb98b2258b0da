#include "farmer/farmer.h"

#include <unistd.h>

#include <charconv>

#include "base/text.h"
#include "farmer/boxes/box_protocol.h"
#include "farmer/boxes/listener.h"
#include "farmer/jobs/runs.h"
#include "farmer/live/streams.h"
#include "farmer/queries.h"
#include "http/url.h"
#include "log/log.h"

namespace kelvane::farmer {

namespace {

// Headers whose values are credentials; never dumped.
constexpr std::string_view kCredentialHeaders[] = {"Authorization", "Cookie", "Box-Token",
                                                   "Push-Token"};

bool isCredentialHeader(std::string_view name) {
  for (auto h : kCredentialHeaders) {
    if (http::equalFold(name, h)) return true;
  }
  return false;
}

// The host part of "host:port" or "[v6]:port".
std::string hostOnly(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t end = addr.find(']');
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

// Until sign-in exists, no page is reachable by anyone.
http::Handler refusePages(http::Handler) {
  return [](http::Request&, http::Response& resp) { http::httpError(resp, 401, "unauthorized"); };
}

}  // namespace

http::Handler withOrigin(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& resp) {
    std::string fwd = req.header("X-Forwarded-For");
    std::string location(trimSpace(std::string_view(fwd).substr(0, fwd.find(','))));
    if (location.empty()) location = hostOnly(req.remoteAddr());
    req.setValue(
        AuditContext{.Location = std::move(location), .UserAgent = req.header("User-Agent")});
    next(req, resp);
  };
}

bool dumpHidesDetails(std::string_view path) {
  return path.starts_with("/login") || path.starts_with("/sso") || path.starts_with("/api");
}

std::string dumpRequest(const http::Request& req, std::string_view body) {
  bool hide = dumpHidesDetails(req.path());
  std::string target = req.target();
  if (hide) target = target.substr(0, target.find('?'));
  std::string out = fmt::format("{} {} {}\r\n", req.method(), target, req.proto());
  for (const auto& [name, value] : req.headers().fields()) {
    out += name;
    out += isCredentialHeader(name) ? ": [hidden]" : ": " + value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!hide) out += body;
  return out;
}

http::Handler withDump(http::Handler next, std::function<void(std::string_view)> sink,
                       std::function<size_t(std::string_view path)> bodyLimit) {
  return [next = std::move(next), sink = std::move(sink), bodyLimit = std::move(bodyLimit)](
             http::Request& req, http::Response& resp) {
    std::string body;
    if (!dumpHidesDetails(req.path())) {
      size_t limit = req.bodyLimit();
      req.setBodyLimit(bodyLimit(req.path()));
      auto b = req.readBody();
      req.setBodyLimit(limit);
      if (!b) {
        log::error(req.context(), b.error(), "dumping request");
        next(req, resp);
        return;
      }
      body = std::move(*b);
    }
    sink(dumpRequest(req, body));
    if (!dumpHidesDetails(req.path())) req.replaceBody(std::move(body));
    next(req, resp);
  };
}

Farmer::Farmer(Config cfg, std::unique_ptr<db::Pool> db)
    : cfg_(std::move(cfg)),
      db_(std::move(db)),
      hosting_(db_.get(),
               {.gitRoot = cfg_.gitRoot, .credFile = cfg_.credFile, .mirrorBase = cfg_.mirrorBase}),
      pageGuards_{refusePages} {}

Farmer::~Farmer() { stop(); }

std::string Farmer::selfURL(std::string_view path) const {
  WebURL u = cfg_.baseURL;
  u.opaque.clear();
  std::string p = http::cleanPath("/" + std::string(path));
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  u.path = std::move(p);
  return u.string();
}

void Farmer::redirect(http::Response& resp, http::Request& req, std::string_view url) {
  if (req.headers().has("Ajax-Referer")) {
    resp.headers().set("Ajax-Location", std::string(url));
    resp.writeHeader(200);
    return;
  }
  http::httpRedirect(req, resp, url, 303);
}

Status Farmer::loadAllBoxState(const Context& ctx) { return boxes::loadAllBoxState(ctx, *this); }

void Farmer::buildRoutes() {
  using namespace boxes;
  const std::string& box = cfg_.boxToken;

  // Pages, reached only through pageGuards_.
  inner_.handle("/live-stream/", live::liveStreamHandler(*this));
  inner_.handle("/wake", live::wakeHandler(*this));

  // Every route states its guard.
  outer_.handle("/box-ping", requireBoxToken(box, boxPingHandler(*this)));
  outer_.handle("/box-longpoll", requireBoxToken(box, boxLongPollHandler(*this)));
  outer_.handle(
      "/box-runstatus",
      requireBoxToken(box, http::withBodyLimit(kRunStatusBodyLimit, boxRunStatusHandler(*this))));
  outer_.handle("/box-livepoll", requireBoxToken(box, boxLivePollHandler(*this)));
  outer_.handle("/box-livesend", requireBoxToken(box, boxLiveSendHandler(*this)));
  // No guard: git's front web server calls it before every git request.
  outer_.handle("/git-auth",
                [this](http::Request& q, http::Response& r) { hosting_.gitAuthHandler(q, r); });
  assets_.mount(outer_);  // no guard: assets are public
  http::Handler pages = inner_.handler();
  for (auto it = pageGuards_.rbegin(); it != pageGuards_.rend(); ++it) pages = (*it)(pages);
  outer_.handle("/", pages);

  handler_ = withOrigin(outer_.handler());
  if (cfg_.dumpReqs) {
    handler_ = withDump(
        handler_,
        [](std::string_view dump) {
          std::string text(dump);
          if (text.empty() || text.back() != '\n') text += '\n';
          (void)!::write(STDERR_FILENO, text.data(), text.size());
        },
        [](std::string_view path) {
          return path == "/box-runstatus" ? boxes::kRunStatusBodyLimit
                                          : http::ServerOptions().bodyLimit;
        });
  }
}

http::Handler Farmer::handler() {
  if (!handler_) buildRoutes();
  return handler_;
}

void Farmer::spawn(std::function<void(const Context&)> task) {
  tasks_.emplace_back([task = std::move(task), ctx = lifetime()] { task(ctx); });
}

void Farmer::startBackground() {
  spawn([this](const Context& ctx) { hosting_.reconcileRepos(ctx); });
  spawn([this](const Context& ctx) { boxes::notify(ctx, *this); });
  spawn([this](const Context& ctx) { boxes::gcBoxes(ctx, db(), cfg_.timing.gcInterval); });
  spawn([this](const Context& ctx) { jobs::sweepOutputs(ctx, db(), cfg_.timing.outputSweep); });
}

void Farmer::stop() {
  life_.second.cancel();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
}

Status Farmer::serve() {
  uint16_t port = 0;
  const std::string& p = cfg_.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) {
    return fail(fmt::format("listen tcp {}:{}: unknown port", cfg_.listenHost, p));
  }
  http::Server server(
      handler(),
      {.writeStall = std::chrono::ceil<std::chrono::milliseconds>(cfg_.timing.writeStall),
       .maxConnections = cfg_.maxConnections});
  if (auto st = server.listen(cfg_.listenHost, port); !st) return st;
  return server.serve();
}

void Main() {
  Context ctx = Context::background();
  processStart();
  loadQueries(ctx);
  auto cfg = loadConfig(processEnv());
  if (!cfg) log::fatalkv(ctx, "at", "newFarmer", "error", cfg.error());
  // Opening the pool connects once, so it is also the ping.
  auto pool = db::Pool::open(ctx, cfg->dbURL);
  Status ping = pool ? (*pool)->ping(ctx) : Status(fail(pool.error()));
  if (!ping) {
    log::fatalkv(ctx, "error",
                 Error("database not connected. check DATABASE_URL. " + ping.error().message(),
                       ping.error()));
  }
  Farmer f(std::move(*cfg), std::move(*pool));
  if (auto st = f.hosting().reloadRepos(ctx); !st) log::fatalkv(ctx, "error", st.error());
  f.startBackground();
  Status st = f.serve();
  log::fatalkv(ctx, "error", st ? Error("http: Server closed") : st.error());
}

}  // namespace kelvane::farmer
