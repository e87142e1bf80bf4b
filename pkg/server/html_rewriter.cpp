/*
 * Rewrites the start tags of an HTML page into one canonical form and converts page bodies to and
 * from gzip and deflate. RewriteHtml has gumbo parse the page, but uses the tree just to find
 * start tags in the source; bytes between those tags are copied through unchanged. SourceStartTags
 * gives the tags in source order, RewriteTag rebuilds one from its attributes, and WriteStartTag
 * prints it. Gumbo's pieces point into the caller's document, so that buffer must stay in place
 * until rewriting ends. DecodeBody and EncodeBody are independent of the parser and pass zlib
 * failures back as an Error.
 */
#include "pkg/server/html_rewriter.hpp"

#include <gumbo.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "pkg/server/wrap.hpp"

namespace zephlin::server {

namespace {

// Changes ASCII letters alone and ignores the locale, so bytes of a multi-byte character pass
// through intact.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Walks the attribute part of a start tag's source text the way the HTML tokenizer does and
// reports whether it ends in the self-closing state ("<br/>" yes, "<a href=x/>" no: there
// the slash belongs to the unquoted value).
bool EndsSelfClosing(std::string_view tag) {
  enum class St { Name, BeforeAttr, AttrName, AfterAttrName, BeforeValue, DoubleQuoted, SingleQuoted, Unquoted,
                  AfterQuoted, SelfClosing };
  St st = St::Name;
  // tag[0] is '<' and the last byte is the closing '>'.
  for (std::size_t i = 1; i + 1 < tag.size(); ++i) {
    // The loop stops before the closing '>', so the state left at the end is the one the tokenizer
    // would have on meeting it. For "<br/>", 'b' and 'r' stay in Name and '/' moves to
    // SelfClosing.
    const char c = tag[i];
    switch (st) {
      case St::Name:
        if (IsTagSpace(c)) st = St::BeforeAttr;
        else if (c == '/') st = St::SelfClosing;
        break;
      case St::BeforeAttr:
        if (c == '/') st = St::SelfClosing;
        else if (!IsTagSpace(c)) st = St::AttrName;
        break;
      case St::AttrName:
        if (IsTagSpace(c)) st = St::AfterAttrName;
        else if (c == '/') st = St::SelfClosing;
        else if (c == '=') st = St::BeforeValue;
        break;
      case St::AfterAttrName:
        if (c == '/') st = St::SelfClosing;
        else if (c == '=') st = St::BeforeValue;
        else if (!IsTagSpace(c)) st = St::AttrName;
        break;
      // A slash here begins an unquoted value, so "<a b=/>" is not self-closing.
      case St::BeforeValue:
        if (c == '"') st = St::DoubleQuoted;
        else if (c == '\'') st = St::SingleQuoted;
        else if (!IsTagSpace(c)) st = St::Unquoted;
        break;
      case St::DoubleQuoted:
        if (c == '"') st = St::AfterQuoted;
        break;
      case St::SingleQuoted:
        if (c == '\'') st = St::AfterQuoted;
        break;
      case St::Unquoted:
        if (IsTagSpace(c)) st = St::BeforeAttr;
        break;
      // A new attribute may follow the closing quote without a space, as in <a b="c"d>.
      case St::AfterQuoted:
        if (IsTagSpace(c)) st = St::BeforeAttr;
        else if (c == '/') st = St::SelfClosing;
        else st = St::AttrName;
        break;
      case St::SelfClosing:
        // A slash not directly before '>' is ignored; the byte starts over as an attribute.
        if (IsTagSpace(c)) st = St::BeforeAttr;
        else if (c != '/') st = St::AttrName;
        break;
    }
  }
  return st == St::SelfClosing;
}

std::string_view TagName(std::string_view tag) {
  // Stops at a space, a slash or the final '>': for "<br/>" end reaches 3 and the result is "br".
  // The source's letter case is kept, so the caller lowers it.
  std::size_t end = 1;
  while (end + 1 < tag.size() && !IsTagSpace(tag[end]) && tag[end] != '/') ++end;
  return tag.substr(1, end - 1);
}

// A start tag's byte offset in the source and its element. The element belongs to gumbo's tree and
// is valid until that tree is destroyed.
struct Span {
  std::size_t offset;
  const GumboElement* element;
};

// Every element whose start tag came from the source, in document order of their tags.
// Iterative: documents may nest deeply.
std::vector<Span> SourceStartTags(const GumboNode* root, std::string_view src) {
  std::vector<Span> spans;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    if (node->type == GUMBO_NODE_DOCUMENT) {
      children = &node->v.document.children;
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& el = node->v.element;
      children = &el.children;
      const GumboStringPiece& t = el.original_tag;
      // Elements the parser implied, such as a missing <html>, have an empty original_tag. The
      // length test drops them before their data is read; 3 is the length of the shortest tag,
      // "<a>".
      if (t.length >= 3 && t.data >= src.data() && t.data + t.length <= src.data() + src.size()) {
        // Only real start tags: the tree builder also makes elements out of stray end tags
        // ("</p>", "</br>"), which must stay as they are.
        if (t.data[0] == '<' && IsAsciiAlpha(t.data[1]) && t.data[t.length - 1] == '>') {
          spans.push_back({static_cast<std::size_t>(t.data - src.data()), &el});
        }
      }
    }
    if (children != nullptr) {
      // Pushed last to first, so that the first child is popped first and the walk follows tree
      // order. Counting down to 1 and indexing with i - 1 keeps the unsigned counter from wrapping
      // when there are no children.
      for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  // Tree order can differ from source order, because the parser moves misplaced content, for
  // example out of tables. The stable sort keeps clones of one tag in tree order, and RewriteHtml
  // uses the first of them.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.offset < b.offset; });
  return spans;
}

std::string RewriteTag(std::string_view tag, const GumboElement& el) {
  const char* begin = tag.data();
  const char* end = tag.data() + tag.size();
  std::vector<std::string> names;
  std::vector<std::string> values;
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    // Attributes of a repeated <html> or <body> tag are merged into the first element;
    // only those written inside this tag belong here.
    if (a->original_name.data < begin || a->original_name.data >= end) continue;
    std::string name = LowerAscii(std::string_view(a->original_name.data, a->original_name.length));
    // The original value still has its quotes and character references. For "a&amp;b" the '&'
    // makes the code below take gumbo's decoded a&b, which WriteStartTag escapes again; copying
    // the raw text would escape it twice.
    std::string_view raw(a->original_value.data, a->original_value.length);
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      raw.remove_prefix(1);
      // A lone quote is already empty after the first removal, and shortening an empty view is
      // undefined.
      if (!raw.empty()) raw.remove_suffix(1);
    }
    // The decoded value is gumbo's; the raw bytes are used when decoding cannot change them,
    // so that bytes that are not UTF-8 survive.
    // A valueless attribute's original_value is its name.
    std::string value = *a->value == '\0'                                                  ? std::string()
                        : raw.find_first_of(std::string_view("&\r\0", 3)) == std::string_view::npos
                            ? std::string(raw)
                            : std::string(a->value);
    // The lower-cased name matters here, as IsUrlAttribute compares exactly. When NormalizeUrl
    // returns false the value stays as it was.
    if (IsUrlAttribute(name)) {
      std::string normalised;
      if (NormalizeUrl(value, normalised)) value = std::move(normalised);
    }
    names.push_back(std::move(name));
    values.push_back(std::move(value));
  }
  // These views point into names and values, so they are taken after both vectors are complete; a
  // later push_back could move the strings and leave the views dangling.
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
  attrs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) attrs.emplace_back(names[i], values[i]);
  return WriteStartTag(LowerAscii(TagName(tag)), attrs.data(), attrs.size(), EndsSelfClosing(tag));
}

Error ZlibError(const char* what, int rc, const z_stream& zs) {
  // zlib leaves msg null for some failures; zError then supplies a general text for the code.
  return Error::New(std::string(what) + ": " + (zs.msg != nullptr ? zs.msg : zError(rc)));
}

// Inflates one or more concatenated streams (gzip allows members back to back).
std::pair<std::string, Error> Inflate(std::string_view in, int windowBits, std::size_t maxOut, const char* what) {
  // The sign and size of windowBits select the format: negative for raw deflate, up to 15 for
  // zlib, 16 more for gzip.
  z_stream zs{};
  int rc = inflateInit2(&zs, windowBits);
  if (rc != Z_OK) return {std::string(), ZlibError(what, rc, zs)};
  std::string out;
  std::array<char, 64 * 1024> chunk;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Error err;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - zs.avail_out;
    // Checked before appending, so out never grows past maxOut. With a limit of 100000, a first
    // full chunk of 65536 is kept, and a second would make 131072 and ends the loop with an error.
    if (out.size() + produced > maxOut) {
      err = Error::New(std::string(what) + ": decoded body exceeds " + std::to_string(maxOut) + " bytes");
      break;
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      // A gzip body may go on with another member while input remains; zlib and raw streams must
      // end exactly where the input does.
      if (zs.avail_in == 0 || windowBits < 16) {
        if (zs.avail_in != 0) err = Error::New(std::string(what) + ": trailing data after stream");
        break;
      }
      // Resets the decoder but leaves next_in and avail_in alone, so the next member is read from
      // where this one stopped.
      inflateReset(&zs);
      continue;
    }
    // No progress and no input left means the stream was cut short; an empty body ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = Error::New(std::string(what) + ": unexpected EOF");
      break;
    }
    // This also catches Z_NEED_DICT, a positive code, since no preset dictionary is supplied.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = ZlibError(what, rc, zs);
      break;
    }
  }
  inflateEnd(&zs);
  // Output decoded before the failure is dropped, so a caller never gets a partial body.
  if (err) return {std::string(), err};
  return {std::move(out), Error()};
}

std::pair<std::string, Error> Deflate(std::string_view in, int level, int windowBits, const char* what) {
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return {std::string(), ZlibError(what, rc, zs)};
  // deflateBound gives the largest size that one Z_FINISH call can need, so a single deflate call
  // is enough and any result but Z_STREAM_END is an error. The string is cut to total_out
  // afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  Error err;
  if (rc != Z_STREAM_END) err = ZlibError(what, rc, zs);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (err) return {std::string(), err};
  return {std::move(out), Error()};
}

}  // namespace

bool IsUrlAttribute(std::string_view n) {
  static constexpr std::string_view kNames[] = {"href",   "src",      "action",   "cite",    "poster",
                                                "formaction", "background", "data", "longdesc", "usemap",
                                                "codebase", "manifest", "icon"};
  // Exact match: callers must pass the name in lower case.
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

// Appends to out without clearing it. Single quotes need no escape because WriteStartTag puts
// values in double quotes.
void EscapeAttributeValue(std::string_view in, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

// Names are written as given and values are escaped. Each attribute gets a quoted value, so a bare
// "disabled" becomes disabled="", and <a href=x/> becomes <a href="x/">, where the slash stays in
// the value.
std::string WriteStartTag(std::string_view name, const std::pair<std::string_view, std::string_view>* attributes,
                          std::size_t count, bool selfClosing) {
  std::string out = "<";
  out += name;
  for (std::size_t i = 0; i < count; ++i) {
    out += ' ';
    out += attributes[i].first;
    out += "=\"";
    EscapeAttributeValue(attributes[i].second, out);
    out += '"';
  }
  out += selfClosing ? "/>" : ">";
  return out;
}

std::string RewriteHtml(std::string_view document) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the error list is not used; do not let a broken page grow it
  GumboOutput* parsed = gumbo_parse_with_options(&options, document.data(), document.size());
  std::string out;
  out.reserve(document.size() + document.size() / 16);
  std::size_t pos = 0;
  if (parsed != nullptr) {
    for (const Span& s : SourceStartTags(parsed->document, document)) {
      // The tree builder may clone an element (formatting elements are reopened); each source
      // tag is written once.
      if (s.offset < pos) continue;
      const std::string_view tag(s.element->original_tag.data, s.element->original_tag.length);
      // Copies the text since the last tag. In "<p>Hi<BR></p>", pos is 3 after <p> and the next
      // offset is 5, so "Hi" is copied, "<br>" is written and pos becomes 9.
      out.append(document.substr(pos, s.offset - pos));
      out += RewriteTag(tag, *s.element);
      pos = s.offset + tag.size();
    }
    // The spans point into this tree, so it is released after the loop.
    gumbo_destroy_output(&options, parsed);
  }
  // Copies what follows the last tag, which is the whole document if no tag was found or parsing
  // gave no result.
  out.append(document.substr(pos));
  return out;
}

std::pair<std::string, Error> DecodeBody(std::string_view body, BodyCoding coding, std::size_t maxDecoded) {
  switch (coding) {
    case BodyCoding::Identity:
      if (body.size() > maxDecoded) {
        return {std::string(), Error::New("html body exceeds " + std::to_string(maxDecoded) + " bytes")};
      }
      return {std::string(body), Error()};
    case BodyCoding::Gzip:
      return Inflate(body, 16 + MAX_WBITS, maxDecoded, "gzip");
    case BodyCoding::Deflate: {
      // "deflate" is the zlib format, but some servers send raw deflate data.
      auto result = Inflate(body, MAX_WBITS, maxDecoded, "zlib");
      // A zlib header has 8, the deflate method, in its first low nibble, and its two bytes read
      // as a big-endian number divide by 31: 0x78 0x9C is 30876, or 31 * 996. The casts keep bytes
      // above 0x7F from turning negative.
      const bool zlibHeader = body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0F) == 8 &&
                              ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 == 0;
      // Raw deflate is tried only if the header does not match, so a damaged or oversized zlib
      // body keeps its first error.
      if (result.second && !zlibHeader) return Inflate(body, -MAX_WBITS, maxDecoded, "flate");
      return result;
    }
  }
  return {std::string(body), Error()};
}

std::pair<std::string, Error> EncodeBody(std::string_view body, BodyCoding coding) {
  switch (coding) {
    case BodyCoding::Identity: return {std::string(body), Error()};
    case BodyCoding::Gzip: return Deflate(body, Z_DEFAULT_COMPRESSION, 16 + MAX_WBITS, "gzip");
    // Writes the zlib format, although DecodeBody accepts raw deflate as well.
    case BodyCoding::Deflate: return Deflate(body, Z_BEST_COMPRESSION, MAX_WBITS, "zlib");
  }
  return {std::string(body), Error()};
}

}  // namespace zephlin::server
