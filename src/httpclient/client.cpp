/*
 * Performs one HTTP request per call on libcurl and turns the outcome into a Response or an Error.
 * Client::send checks the request, sets up a fresh easy and multi handle, and drives them until
 * the transfer or the context ends. While it runs, libcurl feeds onHeader and onBody, which fill
 * the Transfer on send's stack. What outlives a request sits in the Pool's share object, locked
 * through callbacks because sends may run on several threads. A Pool must exist first: its
 * constructor initialises libcurl.
 */
#include "httpclient/client.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>

#include "base/text.h"

namespace kelvane::httpclient {

const ErrorKind kTimeout{"http timeout"};
const ErrorKind kEndOfInput{"http end of input"};
const ErrorKind kConnectionReset{"http connection reset"};
const ErrorKind kBadRequest{"http bad request"};

namespace {

// Pools may be constructed on several threads at once; call_once makes the later ones wait until
// libcurl is ready.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Messages read in lower case, as every other error of the system does.
std::string lowerFirst(std::string s) {
  // An upper-case second letter marks an acronym, which stays: "Timeout was reached" becomes
  // "timeout was reached", but "SSL connect error" is unchanged.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// A CR or LF would start a new line in the request head, and a NUL would cut the text short where
// it is passed on as a C string.
bool cleanHeaderText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// What the two callbacks share with send. It borrows the request, and libcurl holds its address,
// so it must stay in place until the transfer is over.
struct Transfer {
  const Request* req;
  Response resp;
  // A callback can tell libcurl no more than "stop", so the real reason is kept here for send to
  // return.
  std::optional<Error> bodyErr;
  CURL* easy = nullptr;
  bool headSeen = false;

  // Hands the answer's head to Request::onHead once.
  Status head() {
    // onBody calls this for each piece and send once more at the end; the flag makes the repeats
    // harmless.
    if (headSeen || !req->onHead) return {};
    headSeen = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    return req->onHead(resp);
  }
};

// libcurl calls this once per header line, line ending included and without a closing NUL. The
// blank line that ends a block has no colon and so adds nothing.
size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new header block (after "100 Continue", say) replaces the one before.
    t->resp.headers.clear();
    t->resp.reason.clear();
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code, and the rest is the
    // reason. Without a second space the reason stays empty.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(line.substr(sp2 + 1));
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// Returning a count other than the one given makes libcurl abort the transfer with a write error;
// each failure below stores bodyErr first.
size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view piece(data, size * n);
  if (auto s = t->head(); !s) {
    t->bodyErr = s.error();
    return 0;
  }
  // With a sink, resp.body stays empty and maxBody does not apply.
  if (t->req->bodySink) {
    if (auto s = t->req->bodySink(piece); !s) {
      t->bodyErr = s.error();
      return 0;
    }
    return piece.size();
  }
  // Checked before appending, so the kept body never passes the limit. With maxBody 10 and 6 bytes
  // held, a piece of 4 fits and a piece of 5 fails.
  if (t->resp.body.size() + piece.size() > t->req->maxBody) {
    t->bodyErr = errorf("response body larger than {} bytes", t->req->maxBody);
    return 0;
  }
  t->resp.body.append(piece);
  return piece.size();
}

// Frees the handles on every return path of send. The order matters: the easy handle leaves the
// multi handle before either is destroyed, and the header list goes last because libcurl uses it
// without copying it.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

// Prefers libcurl's detailed message and falls back to the generic text for the code. Codes
// without a matching kind still give an error, just one that callers cannot tell apart by kind.
Error transportError(CURLcode code, const char* errbuf, long osErrno) {
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  text = lowerFirst(std::move(text));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error(std::move(text), &kTimeout);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error(std::move(text), &kBadRequest);
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Error(std::move(text), &kEndOfInput);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno == ECONNRESET) return Error(std::move(text), &kConnectionReset);
      // The peer closed while the answer was being read.
      if (osErrno == 0) return Error(std::move(text), &kEndOfInput);
      return Error(std::move(text));
    default:
      return Error(std::move(text));
  }
}

}  // namespace

// libcurl leaves the locking of a share to its user. There is one mutex for each kind of shared
// data, so work on the DNS cache does not block work on connections.
struct Pool::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[d].unlock(); }
};

// Each send makes a new easy handle, so connections, names and TLS sessions can be reused across
// requests only through this share. The lock callbacks receive the Impl's address, which stays
// fixed on the heap.
Pool::Pool(PoolOptions opts) : opts_(opts), impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// No transfer can still be using the share: a Client co-owns its Pool, and send releases its easy
// handle before returning.
Pool::~Pool() {
  if (impl_ && impl_->share != nullptr) curl_share_cleanup(impl_->share);
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

// Blocks until the answer is complete, the request fails or the context ends. Header and method
// checks come before any handle is made, so a refused request never reaches the network.
Result<Response> Client::send(const Context& ctx, const Request& req) const {
  if (auto done = ctx.err(); !done) return fail(done.error());
  auto refuse = [](std::string msg) { return fail(Error(std::move(msg), &kBadRequest)); };
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !cleanHeaderText(k) || k.find(':') != std::string::npos) {
      return refuse("invalid header name " + quote(k));
    }
    if (!cleanHeaderText(v)) return refuse("invalid value for header " + k);
  }
  // A space inside the method would shift the fields of the request line.
  if (req.method.empty() || !cleanHeaderText(req.method) ||
      req.method.find(' ') != std::string::npos) {
    return refuse("invalid method " + quote(req.method));
  }

  const PoolOptions& o = pool_->options();
  Handles hs;
  hs.easy = curl_easy_init();
  hs.multi = curl_multi_init();
  if (hs.easy == nullptr || hs.multi == nullptr) return fail("http client: out of memory");
  CURL* h = hs.easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t{&req, {}, {}, h};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->impl().share);
  // Any other scheme fails as an unsupported protocol, which transportError reports as
  // kBadRequest.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAlive.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idleTimeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinue.count()));
  if (timeout_.count() > 0) {
    // Rounded up because libcurl takes 0 as "no limit": 300 microseconds becomes 1 ms instead of
    // unlimited.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout_);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms.count()));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (equalFold(k, "content-type")) hasContentType = true;
    // libcurl reads "Name:" as an order to drop that header; "Name;" is its form for sending one
    // with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hs.headers = curl_slist_append(hs.headers, line.c_str());
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body || req.method == "POST") {
    static const char kEmpty[] = "";
    const std::string* body = req.body ? &*req.body : nullptr;
    // The explicit size lets a body contain NUL bytes. libcurl does not copy the data, so req.body
    // must stay unchanged until send returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : kEmpty);
    // Setting POSTFIELDS has already made this a POST; this changes just the method word, for a
    // PUT with a body, say.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl would otherwise call every body a form.
    if (!hasContentType) hs.headers = curl_slist_append(hs.headers, "Content-Type:");
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Set once the list is complete, since the first append is what creates its head.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs.headers);

  curl_multi_setopt(hs.multi, CURLMOPT_MAXCONNECTS, o.maxIdle);
  if (curl_multi_add_handle(hs.multi, h) != CURLM_OK) return fail("http client: cannot start");
  hs.added = true;

  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    // Ends a poll early when the context finishes. The handle is destroyed with this block, before
    // hs frees the multi handle that the callback uses.
    DoneHandle wake = ctx.onDone([m = hs.multi] { curl_multi_wakeup(m); });
    while (!ctx.done()) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(hs.multi, &running); mc != CURLM_OK) {
        return fail(std::string("http client: ") + curl_multi_strerror(mc));
      }
      int left = 0;
      // The result is copied out here because the message does not survive removal of the easy
      // handle.
      while (CURLMsg* msg = curl_multi_info_read(hs.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // Waits for socket activity, a wake-up or one second, whichever comes first, and then the
      // loop checks the context again.
      if (CURLMcode mc = curl_multi_poll(hs.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        return fail(std::string("http client: ") + curl_multi_strerror(mc));
      }
    }
  }
  // A transfer that finished keeps its result even if the context ended meanwhile; otherwise the
  // context's error comes first.
  if (!finished) {
    if (auto done = ctx.err(); !done) return fail(done.error());
    return fail("http client: transfer ended without a result");
  }
  if (result != CURLE_OK) {
    // libcurl's own code here would be a mere write error, so the callback's reason takes
    // precedence.
    if (t.bodyErr) return fail(*t.bodyErr);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    return fail(transportError(result, errbuf, osErrno));
  }
  // For an answer without a body onBody never ran, so onHead gets its call here.
  if (auto s = t.head(); !s) return fail(s.error());
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

}  // namespace kelvane::httpclient
