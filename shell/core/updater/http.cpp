/*
 * Performs a GET with libcurl, collecting the answer in memory or handing it to the request's
 * sink. http_get keeps one handle and one Transfer for the whole call and loops over redirects
 * itself, so that check_url sees each address before it is contacted. During a transfer, on_header
 * notes the announced size and on_body enforces the limits and delivers the bytes; both reach the
 * Transfer through libcurl's user pointer. A callback can only abort, so it leaves its reason in
 * the Transfer for http_get to report.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

namespace shell::updater {
namespace {

// Makes a stateless unique_ptr deleter from a C release function. unique_ptr skips it for null, so
// the result of a failed libcurl call can be wrapped before it is tested.
template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};
using Easy = std::unique_ptr<CURL, Releaser<curl_easy_cleanup>>;
using Url = std::unique_ptr<CURLU, Releaser<curl_url_cleanup>>;
using Text = std::unique_ptr<char, Releaser<curl_free>>;
using Headers = std::unique_ptr<curl_slist, Releaser<curl_slist_free_all>>;

// Hops count from 0, so at most eleven requests are made: the first and ten redirected ones.
constexpr int kMaxRedirects = 10;
// A Content-Length only sizes the first allocation; a lying server costs
// address space up to this much, never resident memory.
constexpr std::uint64_t kReserveCap = 1ull << 30;

// Must run before other libcurl calls, so both check_url and http_get begin with it; call_once
// keeps concurrent first calls from initialising twice.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Only a plain unsigned decimal counts; anything else means "size unknown".
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = std::uint64_t(c - '0');
    // Tested before multiplying, so n never wraps: 18446744073709551615 still passes, while the
    // same digits ending in 6 are refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Faulting a large buffer in 4 KiB pages dominates a loopback download on some
// virtual machines; transparent huge pages make that fifty faults per 100 MB.
void prefer_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < (4u << 20)) return;  // small answers stay in ordinary heap pages
  const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start, so the range shrinks inward to whole pages inside the
  // buffer: with 4096-byte pages, data at 0x1010 begins at 0x2000. The call is only advice, and
  // its failure changes nothing but speed.
  const auto begin = (std::uintptr_t(data) + page - 1) & ~(page - 1);
  const auto end = (std::uintptr_t(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// State shared by http_get and the two callbacks. The pointers are borrowed and must outlive the
// transfer. Body, received, total and skipped_body start afresh on each hop; callback_error needs
// no reset because setting it ends the whole request.
struct Transfer {
  CURL* curl = nullptr;
  const OnChunk* on_chunk = nullptr;
  const std::function<Status(std::span<const std::uint8_t>)>* sink = nullptr;
  std::uint64_t max_body = 0;  // 0: no limit
  std::vector<std::uint8_t> body;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool skipped_body = false;  // an error answer: its body was not read
  std::string callback_error;
};

// libcurl passes one header line at a time, without a terminating NUL, and aborts the transfer
// unless the full byte count is returned.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (interim or redirected): forget the last one's size.
    t->total.reset();
  } else if (auto colon = line.find(':');
             colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-length")) {
    t->total = parse_length(trim(line.substr(colon + 1)));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // A redirect's own body is read and dropped: stopping it early would also
  // lose the redirect target.
  if (status >= 300 && status <= 399) return n;
  // No callback_error is set here: skipped_body tells http_get that this abort was deliberate, so
  // it reports the HTTP status instead of a write failure.
  if (status < 200 || status > 299) {
    t->skipped_body = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Endless or oversized answers stop here, before they cost memory.
  const std::uint64_t after = t->received + n;
  if (t->max_body && t->total && *t->total > t->max_body) {
    t->callback_error = "the answer announces " + std::to_string(*t->total) + " bytes, more than the limit of " +
                        std::to_string(t->max_body);
    return CURL_WRITEFUNC_ERROR;
  }
  // The counts are comparable because no content decoding is requested, so these are the bytes as
  // sent. With 100 announced and 90 received, a chunk of 16 stops the transfer.
  if (t->total && after > *t->total) {
    t->callback_error = "the server sent more than the " + std::to_string(*t->total) + " bytes it announced";
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->max_body && after > t->max_body) {
    t->callback_error = "the answer is larger than the limit of " + std::to_string(t->max_body) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  // An exception must not unwind through libcurl's C frames, so whatever the sink, the vector or
  // on_chunk throws becomes an error text here.
  try {
    auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (t->sink && *t->sink) {
      if (auto st = (*t->sink)(std::span(bytes, n)); !st) {
        t->callback_error = st.error();
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      // Zero capacity marks the first stored chunk, so the reservation happens once. With no
      // limit, an announced 5 GiB reserves 1 GiB and the vector grows from there. The huge page
      // advice has to precede the insert, because writing is what faults the pages in.
      if (t->body.capacity() == 0 && t->total) {
        t->body.reserve(std::min(*t->total, t->max_body ? t->max_body : kReserveCap));
        prefer_huge_pages(t->body.data(), t->body.capacity());
      }
      t->body.insert(t->body.end(), bytes, bytes + n);
    }
    t->received = after;
    if (t->on_chunk && *t->on_chunk) (*t->on_chunk)(std::span(bytes, n), t->total);
  } catch (const std::bad_alloc&) {
    t->callback_error = "out of memory";
    return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->callback_error = "progress callback failed";
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

std::string status_text(long status) {
  return "HTTP status " + std::to_string(status);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned, so bytes from 0x80 up give valid table indexes: the UTF-8 bytes C3 A9 become
  // "%C3%A9". "/" is encoded too, so pass a single component, not a whole URL.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Status check_url(std::string_view url) {
  global_init();
  Url u(curl_url());
  if (!u) return fail("out of memory");
  const std::string s(url);
  // With flags 0 libcurl guesses no scheme, so "example.com/x" is refused.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return fail("not a valid URL: " + s);
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme_raw, 0);
  Text scheme(scheme_raw);
  curl_url_get(u.get(), CURLUPART_HOST, &host_raw, 0);
  Text host(host_raw);
  if (!scheme || !host || !*host) return fail("not a valid URL: " + s);
  if (iequals(scheme.get(), "https")) return {};
  if (iequals(scheme.get(), "http")) {
    std::string_view h(host.get());
    // Parsed host, not a prefix of the text: "127.0.0.1.example.com" and
    // "127.0.0.1@example.com" are not loopback.
    if (h == "127.0.0.1" || iequals(h, "localhost") || h == "[::1]") return {};
  }
  return fail("refusing a URL that is neither https nor http on loopback: " + s);
}

Result<HttpResponse> http_get(const HttpRequest& request, const OnChunk& on_chunk) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) return fail("could not start an HTTP request");
  CURL* c = easy.get();

  // libcurl keeps a pointer to this list instead of copying it, so it is declared outside the
  // block to last through every hop.
  Headers headers;
  if (!request.accept.empty()) {
    const std::string accept = "Accept: " + request.accept;
    headers.reset(curl_slist_append(nullptr, accept.c_str()));
    if (!headers) return fail("out of memory");
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.curl = c;
  t.on_chunk = &on_chunk;
  t.sink = &request.sink;
  t.max_body = request.max_body;

  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, one checked hop at a time.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Ends a transfer that stays below one byte per second for this long, independently of the total
  // time limit; 0 leaves the test off.
  if (request.stall_seconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(std::min<std::uint64_t>(request.stall_seconds, LONG_MAX)));
  }

  using clock = std::chrono::steady_clock;
  const auto limit_ms = request.timeout_seconds > std::uint64_t(LONG_MAX / 1000)
                            ? std::chrono::milliseconds(LONG_MAX)
                            : std::chrono::milliseconds(request.timeout_seconds * 1000);
  const auto deadline = clock::now() + limit_ms;

  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    if (auto ok = check_url(url); !ok) return fail(ok.error());
    if (request.timeout_seconds > 0) {
      // libcurl's timeout applies to a single perform, so each hop gets what remains of the shared
      // deadline: of 60 s, a first hop of 20 s leaves 40 s. Zero must not reach libcurl, which
      // takes it as no limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return fail("GET " + url + ": time limit reached");
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left.count()));
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t.body.clear();
    t.received = 0;
    t.total.reset();
    t.skipped_body = false;
    errbuf[0] = '\0';

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.skipped_body)) {
      std::vector<std::uint8_t>().swap(t.body);  // a large partial body must not outlive the failure
      // The callback's own text goes first, since libcurl knows only that the write was aborted.
      std::string why = !t.callback_error.empty() ? t.callback_error
                        : errbuf[0]               ? std::string(errbuf)
                                                  : std::string(curl_easy_strerror(rc));
      return fail("GET " + url + ": " + why);
    }
    if (status >= 200 && status <= 299) return HttpResponse{status, std::move(t.body)};
    if (status >= 300 && status <= 399) {
      char* next = nullptr;
      // With following turned off, libcurl gives the target here as an absolute URL, even for a
      // relative Location. It stays null for an answer such as 304 without one, which then ends as
      // a status error.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next) {
        if (hop >= kMaxRedirects) return fail("GET " + request.url + ": too many redirects");
        url = next;  // owned by the handle until the next request: copy first
        continue;
      }
    }
    return fail("GET " + url + ": " + status_text(status));
  }
}

}  // namespace shell::updater
