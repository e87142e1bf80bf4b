#include "proxy/html_rewriter.hpp"

#include <gumbo.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "proxy/response_wrapping.hpp"
#include "proxy/texts.hpp"

namespace zephlin::proxy {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsTagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsDelimiter(char c) { return IsTagSpace(c) || c == '/' || c == '>'; }

bool StartsWithIgnoreCase(std::string_view s, std::size_t at, std::string_view lowerPrefix) {
  if (s.size() - at < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (Lower(s[at + i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// True when an end tag for `lowerName` ("</name" followed by space, '/' or '>') starts at `at`.
bool EndTagAt(std::string_view doc, std::size_t at, std::string_view lowerName) {
  if (doc.size() - at < lowerName.size() + 3 || doc[at] != '<' || doc[at + 1] != '/') return false;
  if (!StartsWithIgnoreCase(doc, at + 2, lowerName)) return false;
  return IsDelimiter(doc[at + 2 + lowerName.size()]);
}

struct Attribute {
  std::string_view name;
  std::string_view value;  // without quotes
  char quote = 0;          // '"', '\'' or 0 for unquoted or missing values
};

struct Tag {
  std::size_t end = 0;  // one past the closing '>'
  std::string_view name;
  std::vector<Attribute> attributes;
  bool selfClosing = false;
};

// Tokenises the tag that starts at doc[at] == '<' (start tag, or end tag when doc[at+1] is
// '/'), following the tokenizer's tag and attribute states. False when the document ends
// before the tag does: such a tag is not a tag at all.
bool ScanTag(std::string_view doc, std::size_t at, Tag& tag) {
  enum class St { Name, BeforeAttrName, AttrName, AfterAttrName, BeforeValue, Quoted, Unquoted, AfterQuoted,
                  SelfClosing };
  std::size_t i = at + (doc[at + 1] == '/' ? 2 : 1);
  const std::size_t nameStart = i;
  St st = St::Name;
  std::size_t mark = 0;
  tag.attributes.clear();
  tag.selfClosing = false;
  for (; i < doc.size(); ++i) {
    const char c = doc[i];
    switch (st) {
      case St::Name:
        if (IsTagSpace(c) || c == '/' || c == '>') {
          tag.name = doc.substr(nameStart, i - nameStart);
          st = St::BeforeAttrName;
          --i;  // reconsume
        }
        break;
      case St::BeforeAttrName:
        if (IsTagSpace(c)) break;
        if (c == '/') {
          st = St::SelfClosing;
        } else if (c == '>') {
          tag.end = i + 1;
          return true;
        } else {
          // A leading '=' belongs to the name.
          mark = i;
          st = St::AttrName;
        }
        break;
      case St::AttrName:
        if (IsTagSpace(c) || c == '/' || c == '>' || c == '=') {
          tag.attributes.push_back({doc.substr(mark, i - mark), {}, 0});
          if (c == '=') {
            st = St::BeforeValue;
          } else {
            st = St::AfterAttrName;
            --i;
          }
        }
        break;
      case St::AfterAttrName:
        if (IsTagSpace(c)) break;
        if (c == '/') {
          st = St::SelfClosing;
        } else if (c == '=') {
          st = St::BeforeValue;
        } else if (c == '>') {
          tag.end = i + 1;
          return true;
        } else {
          mark = i;
          st = St::AttrName;
        }
        break;
      case St::BeforeValue:
        if (IsTagSpace(c)) break;
        if (c == '"' || c == '\'') {
          tag.attributes.back().quote = c;
          mark = i + 1;
          st = St::Quoted;
        } else if (c == '>') {
          tag.end = i + 1;
          return true;
        } else {
          mark = i;
          st = St::Unquoted;
        }
        break;
      case St::Quoted:
        if (c == tag.attributes.back().quote) {
          tag.attributes.back().value = doc.substr(mark, i - mark);
          st = St::AfterQuoted;
        }
        break;
      case St::Unquoted:
        if (IsTagSpace(c) || c == '>') {
          tag.attributes.back().value = doc.substr(mark, i - mark);
          st = St::BeforeAttrName;
          if (c == '>') --i;
        }
        break;
      case St::AfterQuoted:
        if (c == '/') {
          st = St::SelfClosing;
        } else {
          st = St::BeforeAttrName;
          if (!IsTagSpace(c)) --i;
        }
        break;
      case St::SelfClosing:
        if (c == '>') {
          tag.selfClosing = true;
          tag.end = i + 1;
          return true;
        }
        st = St::BeforeAttrName;
        --i;
        break;
    }
  }
  return false;
}

// Decodes one character reference ("&copy;", "&#x41", "&notin", ...) with the HTML parser's
// own tables and rules, by letting gumbo parse a tag whose one attribute value is the
// reference. The reference text is ASCII, so nothing else can be altered on the way.
std::string DecodeReference(const std::string& reference) {
  static constexpr std::pair<std::string_view, std::string_view> kCommon[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#34;", "\""}};
  for (const auto& [ref, text] : kCommon) {
    if (reference == ref) return std::string(text);
  }
  const std::string fragment = "<a x=\"" + reference + "\">";
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, fragment.data(), fragment.size());
  std::string value = reference;
  if (parsed != nullptr) {
    std::vector<const GumboNode*> stack{parsed->root};
    while (!stack.empty()) {
      const GumboNode* n = stack.back();
      stack.pop_back();
      if (n->type != GUMBO_NODE_ELEMENT) continue;
      if (n->v.element.tag == GUMBO_TAG_A) {
        if (const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, "x")) value = a->value;
        break;
      }
      const GumboVector& ch = n->v.element.children;
      for (unsigned i = ch.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(ch.data[i - 1]));
    }
    gumbo_destroy_output(&options, parsed);
  }
  return value;
}

bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// An attribute value as the parser reads it: character references decoded, CR LF and CR
// turned into LF, NUL into U+FFFD. Every other byte, valid UTF-8 or not, is kept.
std::string DecodeAttributeValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '\r') {
      out += '\n';
      i += (i + 1 < v.size() && v[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < v.size() && v[j] == '#') {
      ++j;
      if (j < v.size() && (v[j] == 'x' || v[j] == 'X')) ++j;
    }
    while (j < v.size() && IsAsciiAlnum(v[j])) ++j;
    if (j < v.size() && v[j] == ';') ++j;
    std::string reference(v.substr(i, j - i));
    // A named reference without ';' right before '=' stays literal in attribute values; the
    // '=' goes along so that the parser applies that rule.
    const bool equals = j < v.size() && v[j] == '=';
    if (equals) reference += '=';
    std::string decoded = reference.size() == 1 ? reference : DecodeReference(reference);
    if (equals && !decoded.empty() && decoded.back() == '=') decoded.pop_back();
    out += decoded;
    i = j;
  }
  return out;
}

std::string RewriteTag(const Tag& tag) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.reserve(tag.attributes.size());
  values.reserve(tag.attributes.size());
  // A repeated attribute stays, in its place: the parser takes the first one, as it does from
  // the upstream's markup.
  for (const Attribute& a : tag.attributes) {
    std::string name = LowerAscii(a.name);
    std::string value = a.value.find_first_of(std::string_view("&\r\0", 3)) == std::string_view::npos
                            ? std::string(a.value)
                            : DecodeAttributeValue(a.value);
    if (IsUrlAttribute(name)) {
      // Browsers strip the blanks around a URL; only what is between them is normalised (a
      // blank escaped into %20 would change the target), and the blanks stay as they were.
      const std::size_t begin = value.find_first_not_of(" \t\n\f\r");
      if (begin != std::string::npos) {
        const std::size_t end = value.find_last_not_of(" \t\n\f\r") + 1;
        std::string normalised;
        if (NormalizeUrl(std::string_view(value).substr(begin, end - begin), normalised)) {
          value = value.substr(0, begin) + normalised + value.substr(end);
        }
      }
    }
    names.push_back(std::move(name));
    values.push_back(std::move(value));
  }
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
  attrs.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) attrs.emplace_back(names[i], values[i]);
  return WriteStartTag(LowerAscii(tag.name), attrs.data(), attrs.size(), tag.selfClosing);
}

// Where the content of a script element ends: the start of its "</script" end tag, with the
// escaped ("<!--") and double-escaped ("<!--<script>") states in which an end tag may or may
// not count.
std::size_t ScriptEnd(std::string_view doc, std::size_t i) {
  enum class St { Data, Escaped, DoubleEscaped };
  St st = St::Data;
  int dashes = 0;
  while (i < doc.size()) {
    const char c = doc[i];
    if (st == St::Data) {
      if (c == '<') {
        if (EndTagAt(doc, i, "script")) return i;
        if (doc.compare(i, 4, "<!--") == 0) {
          st = St::Escaped;
          dashes = 2;
          i += 4;
          continue;
        }
      }
      ++i;
      continue;
    }
    if (c == '-') {
      ++dashes;
      ++i;
      continue;
    }
    if (c == '>' && dashes >= 2) {
      st = St::Data;
      dashes = 0;
      ++i;
      continue;
    }
    dashes = 0;
    if (c == '<') {
      if (st == St::Escaped) {
        if (EndTagAt(doc, i, "script")) return i;
        if (i + 7 < doc.size() && StartsWithIgnoreCase(doc, i + 1, "script") && IsDelimiter(doc[i + 7])) {
          st = St::DoubleEscaped;
          i += 7;
          continue;
        }
      } else if (EndTagAt(doc, i, "script")) {
        st = St::Escaped;
        i += 8;
        continue;
      }
    }
    ++i;
  }
  return doc.size();
}

// Where the text content of an element that the tokenizer reads as raw text ends; npos for
// elements with ordinary content.
std::size_t RawTextEnd(std::string_view doc, std::size_t i, const std::string& lowerName) {
  static constexpr std::string_view kRaw[] = {"title", "textarea", "style", "xmp",
                                              "iframe", "noembed", "noframes", "noscript"};
  if (lowerName == "script") return ScriptEnd(doc, i);
  if (lowerName == "plaintext") return doc.size();
  if (std::find(std::begin(kRaw), std::end(kRaw), lowerName) == std::end(kRaw)) return std::string_view::npos;
  for (std::size_t at = doc.find('<', i); at != std::string_view::npos; at = doc.find('<', at + 1)) {
    if (EndTagAt(doc, at, lowerName)) return at;
  }
  return doc.size();
}

// Which content the parser is in, tracked as far as it changes how markup is tokenised:
// inside <svg> or <math> there are CDATA sections and no raw-text elements, until an HTML
// integration point (foreignObject, mtext, ...) or a tag that breaks out of foreign content.
class ForeignContent {
 public:
  bool Active() const { return !stack_.empty() && stack_.back().foreign; }

  void StartTag(const std::string& name, bool selfClosing) {
    if (!Active()) {
      if (!selfClosing && (name == "svg" || name == "math")) stack_.push_back({name, name, true});
      return;
    }
    if (IsBreakout(name)) {
      PopForeign();
      return;
    }
    if (selfClosing) return;
    const std::string ns = (name == "svg" || name == "math") ? name : stack_.back().ns;
    stack_.push_back({name, ns, !IsIntegrationPoint(ns, name)});
  }

  // End tags inside foreign content close the nearest open element of that name; one that
  // matches none of them is taken to close an HTML ancestor, and with it all foreign content.
  void EndTag(const std::string& name) {
    if (stack_.empty()) return;
    for (std::size_t i = stack_.size(); i > 0; --i) {
      if (stack_[i - 1].name == name) {
        stack_.resize(i - 1);
        return;
      }
    }
    if (Active()) stack_.clear();
  }

 private:
  void PopForeign() { stack_.clear(); }
  static bool IsIntegrationPoint(const std::string& ns, const std::string& n) {
    if (ns == "svg") return n == "foreignobject" || n == "desc" || n == "title";
    return n == "mi" || n == "mo" || n == "mn" || n == "ms" || n == "mtext";
  }
  static bool IsBreakout(const std::string& n) {
    static constexpr std::string_view kNames[] = {
        "b",  "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed",
        "h1", "h2",  "h3",         "h4",   "h5", "h6",     "head", "hr", "i",   "img", "li", "listing",
        "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike", "sub",
        "sup", "table", "tt", "u", "ul", "var", "font"};
    return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
  }

  struct Entry {
    std::string name;
    std::string ns;  // "svg" or "math"
    bool foreign;    // false for an integration point, whose content is HTML again
  };
  std::vector<Entry> stack_;
};

std::size_t AfterNext(std::string_view doc, std::size_t from, std::string_view what) {
  const std::size_t at = doc.find(what, from);
  return at == std::string_view::npos ? doc.size() : at + what.size();
}

// One past the end of the markup declaration, comment or processing instruction at doc[at].
// CDATA sections exist only in foreign content; elsewhere "<![CDATA[" opens a bogus comment.
std::size_t SkipDeclaration(std::string_view doc, std::size_t at, bool foreign) {
  if (doc.compare(at, 4, "<!--") == 0) {
    const std::size_t body = at + 4;
    // "<!-->" and "<!--->" are complete (empty) comments.
    if (doc.compare(body, 1, ">") == 0) return body + 1;
    if (doc.compare(body, 2, "->") == 0) return body + 2;
    const std::size_t a = doc.find("-->", body);
    const std::size_t b = doc.find("--!>", body);
    if (a == std::string_view::npos && b == std::string_view::npos) return doc.size();
    return a <= b ? a + 3 : b + 4;
  }
  if (foreign && doc.compare(at, 9, "<![CDATA[") == 0) return AfterNext(doc, at + 9, "]]>");
  // Doctype, bogus comments ("<!x>", "<?x>", "</1>").
  return AfterNext(doc, at + 2, ">");
}

Error ZlibError(const char* what, int rc, const z_stream& zs) {
  return Error::New(std::string(what) + ": " + (zs.msg != nullptr ? zs.msg : zError(rc)));
}

// Inflates one or more concatenated streams (gzip allows members back to back).
std::pair<std::string, Error> Inflate(std::string_view in, int windowBits, std::size_t maxOut, const char* what) {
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
    if (out.size() + produced > maxOut) {
      err = Error::New(std::string(what) + texts::kDecodedBodyExceeds + std::to_string(maxOut) + texts::kBytes);
      break;
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 || windowBits < 16) {
        if (zs.avail_in != 0) err = Error::New(std::string(what) + texts::kTrailingDataAfterStream);
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = Error::New(std::string(what) + texts::kCodingUnexpectedEof);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = ZlibError(what, rc, zs);
      break;
    }
  }
  inflateEnd(&zs);
  if (err) return {std::string(), err};
  return {std::move(out), Error()};
}

std::pair<std::string, Error> Deflate(std::string_view in, int level, int windowBits, const char* what) {
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return {std::string(), ZlibError(what, rc, zs)};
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
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

void EscapeAttributeValue(std::string_view in, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      // A raw CR would be read back as LF (input preprocessing turns CR and CRLF into LF); one
      // that came from a character reference stays a reference.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
}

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

std::string RewriteHtml(std::string_view doc) {
  std::string out;
  out.reserve(doc.size() + doc.size() / 16);
  Tag tag;
  ForeignContent foreign;
  std::size_t copied = 0;  // doc[copied, i) is yet to be copied unchanged
  std::size_t i = 0;
  while (true) {
    i = doc.find('<', i);
    if (i == std::string_view::npos || i + 1 >= doc.size()) break;
    const char next = doc[i + 1];
    if (IsAsciiAlpha(next)) {
      if (!ScanTag(doc, i, tag)) break;  // unterminated at the end of the document
      out.append(doc.substr(copied, i - copied));
      out += RewriteTag(tag);
      i = copied = tag.end;
      const std::string name = LowerAscii(tag.name);
      const bool wasForeign = foreign.Active();
      foreign.StartTag(name, tag.selfClosing);
      // In foreign content <script>, <style> and <title> hold markup (and no tag that breaks
      // out of foreign content is a raw-text one).
      if (!wasForeign) {
        const std::size_t rawEnd = RawTextEnd(doc, i, name);
        if (rawEnd != std::string_view::npos) i = rawEnd;
      }
    } else if (next == '/') {
      if (i + 2 < doc.size() && IsAsciiAlpha(doc[i + 2])) {
        if (!ScanTag(doc, i, tag)) break;
        foreign.EndTag(LowerAscii(tag.name));
        i = tag.end;
      } else {
        i = SkipDeclaration(doc, i, foreign.Active());
      }
    } else if (next == '!' || next == '?') {
      i = SkipDeclaration(doc, i, foreign.Active());
    } else {
      ++i;
    }
  }
  out.append(doc.substr(copied));
  return out;
}

std::pair<std::string, Error> DecodeBody(std::string_view body, BodyCoding coding, std::size_t maxDecoded) {
  switch (coding) {
    case BodyCoding::Identity:
      if (body.size() > maxDecoded) {
        return {std::string(), Error::New(texts::kHtmlBodyExceeds + std::to_string(maxDecoded) + texts::kBytes)};
      }
      return {std::string(body), Error()};
    case BodyCoding::Gzip:
      return Inflate(body, 16 + MAX_WBITS, maxDecoded, texts::kGzip);
    case BodyCoding::Deflate: {
      // "deflate" is the zlib format, but some servers send raw deflate data.
      auto result = Inflate(body, MAX_WBITS, maxDecoded, texts::kZlib);
      const bool zlibHeader = body.size() >= 2 && (static_cast<unsigned char>(body[0]) & 0x0F) == 8 &&
                              ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) % 31 == 0;
      if (result.second && !zlibHeader) return Inflate(body, -MAX_WBITS, maxDecoded, texts::kFlate);
      return result;
    }
  }
  return {std::string(body), Error()};
}

std::pair<std::string, Error> EncodeBody(std::string_view body, BodyCoding coding) {
  switch (coding) {
    case BodyCoding::Identity: return {std::string(body), Error()};
    case BodyCoding::Gzip: return Deflate(body, Z_DEFAULT_COMPRESSION, 16 + MAX_WBITS, texts::kGzip);
    case BodyCoding::Deflate: return Deflate(body, Z_BEST_COMPRESSION, MAX_WBITS, texts::kZlib);
  }
  return {std::string(body), Error()};
}

}  // namespace zephlin::proxy
