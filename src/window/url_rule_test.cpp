/*
 * Checks kv::server_url_has_scheme against a table of URLs and expected answers, printing the URL
 * with each mismatch.
 */
#include "window/url_rule.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerUrlRule, NeedsAScheme) {
  const std::pair<const char*, bool> cases[] = {
      {"ws://127.0.0.1:8080/path", true}, {"wss://relay.example.org", true}, {"ws:", true},
      {"a+b-c.d:x", true},                {"ws:/x", true},                   {"127.0.0.1:8080", false},
      {"", false},                        {"localhost:8080", false},         {":ws", false},
      {"no colon", false},                {"w s://x", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(kv::server_url_has_scheme(url), ok) << url;
}

}  // namespace
