#include "http_server/clean_path.hpp"

#include <gtest/gtest.h>

namespace zephlin::http_server {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "/"},          {"/", "/"},           {"//", "/"},          {"a/b", "/a/b"},
      {"/a//b", "/a/b"},  {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"},    {"/../..", "/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},  {"/internal", "/internal"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// Redirect locations: a decoded path escaped again, so that it cannot end the header or turn
// into a query or fragment.
TEST(EscapePathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/-_.~$&+,/:;=@", "/-_.~$&+,/:;=@"},
      {"/a b", "/a%20b"},
      {"/a?b#c%", "/a%3Fb%23c%25"},
      {"/x\r\ny", "/x%0D%0Ay"},
      {"/\xc3\xbc", "/%C3%BC"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapePath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zephlin::http_server
