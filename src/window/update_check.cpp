/*
 * Fetches "{download}/version.txt" with libcurl into a size-capped buffer, reads the body as one
 * finite decimal number and compares it with the running version. fetch_latest_version yields
 * either a number or an error text. check_for_update turns that result into log lines: info on
 * every outcome, and two warnings on failure. It returns a translated notice only when the
 * published number is larger. format_version renders both numbers the same way for the log and the
 * notice.
 */
#include "window/update_check.h"

#include "common/logger.h"
#include "common/translate.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

namespace kv {

namespace {

// A version file is one number; anything much longer is not one, so the read stops there
// rather than holding whatever a misconfigured location sends.
constexpr std::size_t max_body = 64 * 1024;

// Filled across write callbacks; too_long tells the size cap apart from curl's other failures.
struct Body {
  std::string text;
  bool too_long = false;
};

// curl's write callback gets size * count bytes per call, and returning fewer than that aborts the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  // The total may reach max_body exactly: 65536 bytes pass, and one more byte fails.
  if (body->text.size() + n > max_body) {
    body->too_long = true;
    return 0;  // makes curl fail the transfer
  }
  body->text.append(data, n);
  return n;
}

void global_curl_init() {
  static std::once_flag once;
  // call_once keeps curl_global_init to a single run per process, even with concurrent first
  // calls.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Takes a char directly and ignores the locale, unlike std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// For example, 1 becomes "1.0" and -3 becomes "-3.0", while "1e-07" keeps its form because it
// holds an "e". 0.1 + 0.2 prints as "0.3" at 12 digits.
std::string format_version(double version) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", version);
  std::string text(buf);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::optional<double> parse_version(std::string_view body) {
  while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
  while (!body.empty() && is_space(body.back())) body.remove_suffix(1);
  if (body.empty()) return std::nullopt;
  // from_chars rejects a leading '+', so one is dropped here; "++1" still fails.
  if (body.front() == '+') body.remove_prefix(1);
  double value = 0;
  // The conversion is locale-independent, so "1,5" stops at the comma. "0x1p3" stops after the
  // "0", so the end check rejects it. "nan" and "inf" parse, which is why isfinite is tested.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

VersionFetch fetch_latest_version(const std::optional<std::string>& download,
                                  std::chrono::milliseconds timeout) {
  // A missing or empty location fails before any network call.
  if (!download || download->empty()) return {std::nullopt, "No update location is configured"};
  global_curl_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {std::nullopt, "Unable to start an HTTP request"};

  const std::string url = fmt::format("{}/version.txt", *download);
  Body body;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only http and https are allowed, for the first request and for redirects, so a "file:"
  // location fails in curl.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // The check never goes through a proxy, neither the configured one nor one from the
  // environment (http_proxy and friends).
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // "*" disables the proxy for every host, including one taken from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The same bound applies to connecting and to the whole transfer; by default it is 1 s.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps curl's timeouts from relying on signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An HTTP status of 400 or more fails the transfer, so a 404 page is never parsed even if it
  // holds a number.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);

  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because a cut-off transfer also reports a write error there.
  if (body.too_long) return {std::nullopt, fmt::format("Version file at {} is too long", url)};
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    // detail starts zeroed, so an empty buffer means curl added nothing.
    if (detail[0] != '\0') text += fmt::format(": {}", detail);
    return {std::nullopt, text};
  }
  auto version = parse_version(body.text);
  if (!version) return {std::nullopt, fmt::format("Version file at {} does not hold a number", url)};
  return {version, {}};
}

std::optional<std::string> check_for_update(const std::optional<std::string>& download, double current,
                                            std::chrono::milliseconds timeout) {
  KV_LOG_INFO("{}", _("Check for update"));
  const VersionFetch fetched = fetch_latest_version(download, timeout);
  if (!fetched.version) {
    KV_LOG_WARNING("{}", fetched.error);
    KV_LOG_WARNING("{}", _("Unable to find latest version"));
    return std::nullopt;
  }
  const std::string latest = format_version(*fetched.version);
  const std::string actual = format_version(current);
  // Compares the numbers, not the texts: a published 0.05 is older than 0.1, and an equal number
  // counts as up to date.
  if (*fetched.version > current) {
    KV_LOG_INFO("{}", fmt::format(fmt::runtime(_("New version exist ({}>{})")), latest, actual));
    // download is set here, because a fetch without it never returns a version.
    return fmt::format(fmt::runtime(_("A new version exists.\nActual: {}\nLatest: {}\nPlease check {}")), actual,
                       latest, download.value_or(""));
  }
  KV_LOG_INFO("{}", fmt::format(fmt::runtime(_("Up to date ({})")), actual));
  return std::nullopt;
}

}  // namespace kv
