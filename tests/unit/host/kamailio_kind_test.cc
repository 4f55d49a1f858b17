// "Not configured" is an answer of the SIP proxy's database, told apart from
// every failure by its kind alone: no failure, whatever its errno and however
// it was wrapped, reads as a name without rows.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/kamailio.h"

namespace vo {
namespace {

TEST(KamailioNotConfigured, OnlyTheAnswerItselfIsNoRowsAndNoFailureIs) {
  const WrappedError answer = KamailioNotConfiguredError("acme");
  struct Case {
    std::string name;
    Error error;
    bool not_configured;
  };
  std::vector<Case> cases = {
      {"the answer", answer, true},
      {"the answer raised and caught", AsError([&] { throw answer; }), true},
      {"no error", std::nullopt, false},
      {"a MySQL failure carrying ENOENT",
       NewSystemError(ENOENT, "Error 2002 (HY000): Can't connect to local server through socket"), false},
      {"a failed reload of a missing kamcmd", NewSystemError(ENOENT, "fork/exec /usr/sbin/kamcmd: no such file"),
       false},
      {"a failure wrapping the answer", NewError("remove: %v", answer), false},
      {"a failure with the answer's text", NewError("'acme' is not configured in Kamailio database"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KamailioNotConfigured(c.error), c.not_configured) << c.name;
    KamailioDomain looked_up{"", c.error};
    EXPECT_EQ(looked_up.Missing(), c.not_configured) << c.name;
    EXPECT_EQ(looked_up.Unreadable(), c.error && !c.not_configured) << c.name;
  }
  EXPECT_EQ(answer.message(), "'acme' is not configured in Kamailio database");
  EXPECT_EQ(answer.errno_value(), 0) << "the answer is no system failure";
}

}  // namespace
}  // namespace vo
