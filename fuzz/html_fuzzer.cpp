// libFuzzer target for the HTML start-tag rewriter and the body decoders.
// Rewriting must never crash, and its output must be a fixed point: the tags it writes are
// canonical, so a second pass finds nothing left to change.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/html_rewriter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = zephlin::proxy::RewriteHtml(input);
  const std::string twice = zephlin::proxy::RewriteHtml(once);
  if (once != twice) std::abort();

  // The decoders see the same bytes as a compressed body; a small cap keeps runs fast.
  for (auto coding : {zephlin::proxy::BodyCoding::Gzip, zephlin::proxy::BodyCoding::Deflate}) {
    auto [decoded, err] = zephlin::proxy::DecodeBody(input, coding, 1 << 20);
    if (!err && decoded.size() > (1 << 20)) std::abort();
  }
  return 0;
}
