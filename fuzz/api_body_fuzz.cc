// Integration API bodies through the endpoint (HandleApiRequest) into the real
// API action table, against the fuzz store: whatever the body, exactly one
// reply of status 200 whose body is one JSON object with "status" (only
// "version" answers without it).
#include <cstdlib>

#include "api/api.h"
#include "api/request.h"
#include "fuzz_support.h"
#include "server/sessions.h"
#include "tenants/tenant_operations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = [] {
    vo::fuzz::fuzz_store();
    vo::InstallSessions();
    vo::InstallApi(vo::tenant_operations());
    return true;
  }();
  (void)installed;
  vo::HttpRequest request;
  request.body() = std::string(vo::fuzz::text_of(data, size));
  vo::HttpResponse response;
  // A login from an address that failed too often is answered later: the
  // hub waits out the delay, then the reply is written as at once.
  vo::LaterResponse later = vo::HandleApiRequest(response, request, "192.0.2.1:4000");
  if (later.then) later.then(response);
  if (response.result_int() != 200) std::abort();
  auto reply = nlohmann::json::parse(response.body(), nullptr, false);
  if (!reply.is_object()) std::abort();
  return 0;
}
