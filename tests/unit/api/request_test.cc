// The integration API endpoint's reading of bodies: one nested past the limit
// of JSON read from outside is a "Parse error" and never reaches an action.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/request.h"
#include "core/json_depth.h"

namespace vo {
namespace {

class ApiBodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearApiActions();
    RegisterApiAction("tenant", [](ApiRequest& r) {
      nlohmann::json copy = r.body();  // copies every level
      r.Reply(nlohmann::ordered_json{{"status", "success"}, {"members", copy.size()}});
    });
  }
  void TearDown() override { ClearApiActions(); }

  std::string reply_to(const std::string& body) {
    HttpRequest request;
    request.body() = body;
    HttpResponse response;
    HandleApiRequest(response, request, "192.0.2.1:4000");
    return response.body();
  }
};

TEST_F(ApiBodyTest, BodiesNestedPastTheLimitAreParseErrors) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string body;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"action":"tenant","x":)" + nested(kMaxJsonDepth - 1) + "}", R"({"status":"success","members":2})"},
      {R"({"action":"tenant","x":)" + nested(kMaxJsonDepth) + "}", R"({"status":"error","error":"Parse error"})"},
      // Deep enough to overflow the stack when copied.
      {R"({"action":"tenant","x":)" + nested(400000) + "}", R"({"status":"error","error":"Parse error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_to(c.body), c.reply) << c.body.substr(0, 40);
}

}  // namespace
}  // namespace vo
