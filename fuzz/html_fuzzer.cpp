// libFuzzer target for the HTML start-tag rewriter and the body decoders.
// Rewriting must never crash, and its output must be a fixed point: the tags it writes are
// canonical, so a second pass finds nothing left to change. The first input byte chooses how
// the document arrives: as written, or gzip- or deflate-encoded the way an upstream sends it;
// the rest of the input is also read as a compressed body of its own, as a hostile upstream
// could send it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proxy/html_rewriter.hpp"

using zephlin::proxy::BodyCoding;

namespace {

void CheckRewrite(std::string_view document) {
  const std::string once = zephlin::proxy::RewriteHtml(document);
  const std::string twice = zephlin::proxy::RewriteHtml(once);
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BodyCoding codings[] = {BodyCoding::Identity, BodyCoding::Gzip, BodyCoding::Deflate};
  const BodyCoding coding = codings[data[0] % 3];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (coding == BodyCoding::Identity) {
    CheckRewrite(input);
  } else {
    // Encoded and decoded again, the document is what it was; then it is rewritten.
    auto [encoded, encErr] = zephlin::proxy::EncodeBody(input, coding);
    if (encErr) std::abort();
    auto [decoded, decErr] = zephlin::proxy::DecodeBody(encoded, coding, 1 << 20);
    if (input.size() <= (1 << 20) && (decErr || decoded != input)) std::abort();
    if (!decErr) CheckRewrite(decoded);
  }

  // The same bytes as a compressed body; a small cap keeps runs fast.
  for (auto c : {BodyCoding::Gzip, BodyCoding::Deflate}) {
    auto [decoded, err] = zephlin::proxy::DecodeBody(input, c, 1 << 20);
    if (!err && decoded.size() > (1 << 20)) std::abort();
    if (!err) CheckRewrite(decoded);
  }
  return 0;
}
