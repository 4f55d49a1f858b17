/*
 * Makes the HTTP GET and POST requests of the OIDC provider through libcurl. Get and Post both
 * hand off to transfer, which sets up libcurl once for the process and configures a fresh easy
 * handle for the call. The reply body is streamed into a Reply by take_body, and a failure or an
 * oversize reply comes back as an Error. The handle and the header list are held by unique_ptrs
 * with custom deleters, so both are released on every return.
 */
#include "local/local_oidc_provider.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace vo {
namespace {

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Reply {
  std::string body;
  bool too_large = false;
};

// libcurl's write callback; size * count is the length of this chunk. The chunk is refused
// whenever the stored body plus the chunk would pass kOidcReplyLimit, so the body never exceeds
// the limit. For example, with 900 bytes held and a limit of 1000, a 200-byte chunk sets too_large
// and is dropped whole.
size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Reply*>(user);
  size_t n = size * count;
  if (reply->body.size() + n > kOidcReplyLimit) {
    reply->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  reply->body.append(data, n);
  return n;
}

void init_once() {
  static std::once_flag once;
  // call_once makes any concurrent first caller wait until curl_global_init has finished, so no
  // handle is made before the library is set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request: GET when `post_body` is null, else POST of it.
std::pair<std::string, Error> transfer(const char* method, const std::string& url, const std::string* content_type,
                                       const std::string* post_body, std::chrono::milliseconds limit) {
  init_once();
  std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
  if (!handle) return {"", NewError("%s \"%s\": cannot make a request", method, url)};
  CURL* h = handle.get();
  // Zeroed so that a failure which leaves the buffer empty falls back to curl_easy_strerror below.
  char error_text[CURL_ERROR_SIZE] = {0};
  Reply reply;
  std::unique_ptr<curl_slist, ListFree> headers;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (post_body) {
    // content_type is read only when post_body is set, and Post always passes both. The list stays
    // in `headers` until return, so it outlives curl_easy_perform.
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + *content_type).c_str()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the caller's body must live through perform. The
    // explicit size lets a body containing NUL bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // Checked before rc: take_body's zero return makes perform fail with a write error, and this
  // reports the size limit instead.
  if (reply.too_large) return {"", NewError("%s \"%s\": reply larger than %d bytes", method, url, kOidcReplyLimit)};
  if (rc != CURLE_OK) {
    std::string why = error_text[0] ? error_text : curl_easy_strerror(rc);
    return {"", NewError("%s \"%s\": %s", method, url, why)};
  }
  return {std::move(reply.body), std::nullopt};
}

}  // namespace

std::pair<std::string, Error> LocalOidcProvider::Get(const std::string& url, std::chrono::milliseconds limit) {
  return transfer("Get", url, nullptr, nullptr, limit);
}

std::pair<std::string, Error> LocalOidcProvider::Post(const std::string& url, const std::string& content_type,
                                                      const std::string& body, std::chrono::milliseconds limit) {
  return transfer("Post", url, &content_type, &body, limit);
}

}  // namespace vo
