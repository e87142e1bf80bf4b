#pragma once
// Rewriting of HTML documents for the wrapping layers: every start tag is written again in a
// canonical form (lower-case names, double-quoted and re-escaped attribute values, URL-bearing
// attributes normalised); every other byte of the document is kept exactly.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "net/error.hpp"

namespace zephlin::proxy {

// Documents (and decoded bodies) larger than this are refused rather than rewritten.
inline constexpr std::size_t kMaxHtmlDocumentSize = 64 * 1024 * 1024;

// Rewrites the start tags of a whole document in one linear pass. Never fails: markup is
// tokenised as the HTML tokenizer does (raw-text elements, script escapes, comments, CDATA in
// foreign content, tags cut off by the end of the document), and whatever is not a start tag
// is copied unchanged. Character references in attribute values are decoded by gumbo.
std::string RewriteHtml(std::string_view document);

// Writes one start tag given its source text ("<A HREF=x>"); exposed for tests and for callers
// that already tokenised. `attributes` are (name, decoded value) pairs in source order.
std::string WriteStartTag(std::string_view name,
                          const std::pair<std::string_view, std::string_view>* attributes, std::size_t count,
                          bool selfClosing);

// Escapes &, <, >, " and CR for a double-quoted attribute value (&amp; &lt; &gt; &#34; &#13;).
void EscapeAttributeValue(std::string_view in, std::string& out);

// True for attributes whose value is a URL reference (href, src, action, ...).
bool IsUrlAttribute(std::string_view lowerName);

// gzip and deflate (zlib format; raw deflate is accepted when reading) with a cap on the
// decoded size. Encoding uses the default level for gzip and the best level for deflate.
enum class BodyCoding { Identity, Gzip, Deflate };
std::pair<std::string, Error> DecodeBody(std::string_view body, BodyCoding coding,
                                         std::size_t maxDecoded = kMaxHtmlDocumentSize);
std::pair<std::string, Error> EncodeBody(std::string_view body, BodyCoding coding);

}  // namespace zephlin::proxy
