#include "client/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "client/text.h"

namespace larkspan::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const Request* req = nullptr;
  CURL* curl = nullptr;
  Response response;
  std::size_t received = 0;
  // True once the head of the answer whose body curl hands on (not a followed redirect) is in.
  bool final_head = false;
  bool too_large = false;
};

bool is_followed_redirect(const Exchange& ex, long code) {
  if (ex.req->max_redirects <= 0 || code < 300 || code >= 400) return false;
  return ex.response.header("location").has_value();
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 1xx or a redirect): its headers replace the previous ones.
    ex.response.headers.clear();
    ex.final_head = false;
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || is_followed_redirect(ex, code)) return len;
    ex.final_head = true;
    ex.response.status = static_cast<std::uint16_t>(code);
    if (auto cl = ex.response.header("content-length")) {
      char* end = nullptr;
      const unsigned long long announced = std::strtoull(cl->c_str(), &end, 10);
      if (end != cl->c_str() && announced > ex.req->max_body) {
        ex.too_large = true;
        return 0;  // refuse before a byte of the body is read
      }
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex.response.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  if (len > ex.req->max_body - ex.received) {
    ex.too_large = true;
    return 0;
  }
  ex.received += len;
  ex.response.body.append(data, len);
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string lower_scheme(std::string_view url) {
  const auto pos = url.find("://");
  if (pos == std::string_view::npos) return {};
  return ascii_lower(url.substr(0, pos));
}

Error build_error(std::string message) { return Error{Error::Kind::Build, std::move(message)}; }

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const Header& h : headers) {
    if (ascii_lower(h.name) == want) return h.value;
  }
  return std::nullopt;
}

std::string Error::text() const {
  if (detail.empty() || message.find(detail) != std::string::npos) return message;
  return message + "（" + detail + "）";
}

bool probe_tcp(std::string_view host_in, std::uint16_t port, std::chrono::milliseconds timeout) {
  global_init();
  std::string host(trim(host_in));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  if (ascii_lower(host) == "localhost") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return false;
  const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  return curl_easy_perform(curl.get()) == CURLE_OK;
}

std::optional<std::string> parse_proxy_url(std::string_view text) {
  std::string value(trim(text));
  if (value.empty()) return std::nullopt;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool known = false;
  for (const char* s : kSchemes) known = known || lower_scheme(value) == s;
  if (!known) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  const bool has_host = host != nullptr && host[0] != '\0';
  curl_free(host);
  if (!has_host) return std::nullopt;
  return value;
}

std::optional<std::string> environment_proxy_for(std::string_view url, const EnvLookup& env) {
  struct Pair {
    const char* lower;
    const char* upper;
  };
  std::vector<Pair> pairs;
  const std::string scheme = lower_scheme(url);
  if (scheme == "https") pairs.push_back({"https_proxy", "HTTPS_PROXY"});
  if (scheme == "http") pairs.push_back({"http_proxy", "HTTP_PROXY"});
  pairs.push_back({"all_proxy", "ALL_PROXY"});
  for (const Pair& p : pairs) {
    std::optional<std::string> v = env(p.lower);
    if (!v || is_blank(*v)) v = env(p.upper);
    if (!v || is_blank(*v)) continue;
    if (auto proxy = parse_proxy_url(*v)) return proxy;
  }
  return std::nullopt;
}

Result<Response, Error> perform(const Request& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return build_error("curl_easy_init failed");
  CURL* c = curl.get();
  Exchange ex;
  ex.req = &request;
  ex.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  // Authorization given as a header stays with the first host (curl's default, kept explicit).
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));

  // Proxies are only ever the ones chosen here: an empty CURLOPT_PROXY stops curl from reading
  // the environment itself, and an explicit CURLOPT_NOPROXY stops it from reading NO_PROXY.
  std::string proxy;
  std::string no_proxy;
  switch (request.proxy) {
    case ProxyMode::None:
      break;
    case ProxyMode::Explicit: {
      auto p = parse_proxy_url(request.proxy_url);
      if (!p) return build_error("invalid proxy URL");
      proxy = *p;
      break;
    }
    case ProxyMode::Environment:
      if (auto p = environment_proxy_for(request.url, request.env)) proxy = *p;
      no_proxy = "localhost,127.0.0.1,::1";
      break;
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // The caller's headers (Authorization among them) go to the server, never into a CONNECT.
  curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());

  const bool is_post = request.method == "POST";
  if (request.body || is_post) {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (!is_post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* list = nullptr;
  bool has_accept = false;
  bool has_content_type = false;
  for (const Header& h : request.headers) {
    has_accept = has_accept || ascii_lower(h.name) == "accept";
    has_content_type = has_content_type || ascii_lower(h.name) == "content-type";
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  // curl's own defaults would add headers the caller did not ask for.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  const CURLcode rc = curl_easy_perform(c);
  if (ex.too_large) {
    return Error{Error::Kind::BodyTooLarge, "response body too large", "", ex.response.status};
  }
  if (rc != CURLE_OK) {
    Error e;
    e.kind = ex.final_head ? Error::Kind::Read : Error::Kind::Send;
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) e.kind = Error::Kind::Build;
    e.message = curl_easy_strerror(rc);
    e.detail = errbuf;
    e.status = ex.final_head ? ex.response.status : 0;
    return e;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  ex.response.status = static_cast<std::uint16_t>(code);
  return std::move(ex.response);
}

}  // namespace larkspan::http
