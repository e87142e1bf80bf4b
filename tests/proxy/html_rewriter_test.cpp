/*
 * Checks an HTML rewriter that puts start tags in one canonical form and leaves the other bytes as
 * they were, and the encoding and decoding of bodies. Table tests compare exact output. The random
 * test has no expected text: it parses input and output with gumbo, flattens both trees through
 * Dom() and Describe() and requires them to be equal, then rewrites the output again to show that
 * nothing further changes. The BodyCoding tests stand apart and share no state with the rest.
 */
#include "proxy/html_rewriter.hpp"

#include <gumbo.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// gumbo 0.10.1 leaks a few bytes on some broken documents while building its tree; that tree
// is only this file's oracle (Dom below), so those leaks are not ours to report.
extern "C" const char* __lsan_default_suppressions() { return "leak:gumbo_\n"; }

namespace zephlin::proxy {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

TEST(RewriteHtml, StartTagsAreWrittenInCanonicalForm) {
  // The input with a NUL gives std::string an explicit length of 20, since construction from a
  // plain literal would stop at the NUL. Some literals are split in two after a hex escape because
  // the escape would otherwise swallow a following A or d as one more hex digit.
  const Case cases[] = {
      {"upper-case names lowered", R"(<A HREF="/x">)", R"(<a href="/x">)"},
      {"unquoted and single-quoted values", R"(<IMG SRC=a.png ALT='say "hi"'>)",
       R"(<img src="a.png" alt="say &#34;hi&#34;">)"},
      {"self-closing kept", "<BR/>", "<br/>"},
      {"self-closing after space", "<br />", "<br/>"},
      {"slash inside unquoted value is not self-closing", "<a href=x/>", R"(<a href="x/">)"},
      {"slash before attribute is dropped", "<a / b=1>", R"(<a b="1">)"},
      {"valueless attribute", "<input DISABLED>", R"(<input disabled="">)"},
      {"entities decoded then re-escaped", R"(<a title="a &amp; b &lt; c &gt; d &quot;">)",
       R"(<a title="a &amp; b &lt; c &gt; d &#34;">)"},
      {"named and numeric references decoded", R"(<a title="&copy;&#169;&#xA9;">)",
       "<a title=\"\xC2\xA9\xC2\xA9\xC2\xA9\">"},
      {"raw specials in values escaped", R"(<a title='1>0 & 2<3'>)", R"(<a title="1&gt;0 &amp; 2&lt;3">)"},
      {"apostrophes stay raw in double quotes", R"(<a title="it's">)", R"(<a title="it's">)"},
      {"whitespace between attributes collapsed", "<div\n\tid = main\n  class=\"c\" >",
       R"(<div id="main" class="c">)"},
      {"duplicate attributes kept in their order", "<a x=1 X=2 href=/a HREF=/b>",
       R"(<a x="1" x="2" href="/a" href="/b">)"},
      {"blanks around a url kept, the url between them normalised", "<a href=\" /a b \" src='\t/c\n'>",
       "<a href=\" /a%20b \" src=\"\t/c\n\">"},
      {"url of blanks only kept", R"(<a href="  ">)", R"(<a href="  ">)"},
      {"url attribute normalised", R"(<A HREF="HTTP://Example.com/a b?q=1">)",
       R"(<a href="http://Example.com/a%20b?q=1">)"},
      {"every url attribute", R"(<form ACTION="/a b"><button formaction="/c d">)",
       R"(<form action="/a%20b"><button formaction="/c%20d">)"},
      {"srcset is not a url", R"(<img srcset="a b.png 1x, c.png 2x">)", R"(<img srcset="a b.png 1x, c.png 2x">)"},
      {"unparseable url kept", R"(<a href="http://a b/">)", R"(<a href="http://a b/">)"},
      {"relative url kept", R"(<a href="../up/./x?y#z">)", R"(<a href="../up/./x?y#z">)"},
      {"non-utf8 bytes in value survive", "<a title=\"caf\xE9\">", "<a title=\"caf\xE9\">"},
      {"non-utf8 bytes survive next to references", "<a title=\"caf\xE9 &amp; \xCA\">",
       "<a title=\"caf\xE9 &amp; \xCA\">"},
      {"legacy reference before = stays literal", R"(<a href="?a=1&copy=2&amp;b">)",
       R"(<a href="?a=1&amp;copy=2&amp;b">)"},
      {"legacy reference: decoded before a space, literal before a letter", R"(<a title="&copy 2024 &notit;">)",
       "<a title=\"\xC2\xA9 2024 &amp;notit;\">"},
      {"numeric references per the parser's table", R"(<a title="&#x80;&#0;&#65">)",
       "<a title=\"\xE2\x82\xAC\xEF\xBF\xBD" "A\">"},
      {"line ends and NUL in values", std::string("<a title=\"a\r\nb\rc\0d\">", 20),
       "<a title=\"a\nb\nc\xEF\xBF\xBD" "d\">"},
      {"a carriage return from a reference stays a reference", "<p a=&#13>", R"(<p a="&#13;">)"},
      {"stray ampersands", R"(<a title="a & b &; &#; &#x;">)", R"(<a title="a &amp; b &amp;; &amp;#; &amp;#x;">)"},
      {"svg names lowered", R"(<svg viewBox="0 0 1 1"><foreignObject>)",
       R"(<svg viewbox="0 0 1 1"><foreignobject>)"},
      {"tag name stops at slash", "<p/class=x>", R"(<p class="x">)"},
  };
  // A raw carriage return in the input becomes a newline, but one decoded from a reference is
  // written back as a reference, because a raw one would read as a newline the next time.
  for (const auto& c : cases) EXPECT_EQ(RewriteHtml(c.in), c.want) << c.name;
}

TEST(RewriteHtml, EveryByteOutsideStartTagsIsKept) {
  // Names inside title, style, script, textarea, comments and declarations are text, so their
  // capitals must survive. End tags keep their case as well, and a less-than sign followed by a
  // space, digit or equals sign starts no tag. The last line is a tag that never closes and is
  // copied as it stands.
  const std::string doc =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n"
      "<HTML LANG=en><HEAD><TITLE>A <B> title</TITLE>\n"
      "<STYLE>A > B { color: red } /* <DIV> */</STYLE>\n"
      "<SCRIPT>if (a<B) document.write(\"<DIV CLASS=x></DIV>\"); // </SCRIPT  >\n"
      "</HEAD><BODY CLASS=main>\n"
      "<!-- <A HREF=x> comment --><!x bogus comment><?php echo 1 ?>\n"
      "text &amp; &nbsp; &#x41; &bogus; a < b <3 <= &\n"
      "<![CDATA[ <X> ]]>\n"
      "<TEXTAREA><B>not a tag</B></TEXTAREA>\n"
      "<B><I>cross</B></I>\n"
      "<TABLE><TR><TD>cell</TD></TR></TABLE>\n"
      "</P></BR>\n"
      "<svg><![CDATA[<Y>]]></svg>\n"
      "<BODY ID=second>\n"
      "</BODY></HTML>\n"
      "trailing <a href='unterminated";
  const std::string want =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n"
      "<html lang=\"en\"><head><title>A <B> title</TITLE>\n"
      "<style>A > B { color: red } /* <DIV> */</STYLE>\n"
      "<script>if (a<B) document.write(\"<DIV CLASS=x></DIV>\"); // </SCRIPT  >\n"
      "</HEAD><body class=\"main\">\n"
      "<!-- <A HREF=x> comment --><!x bogus comment><?php echo 1 ?>\n"
      "text &amp; &nbsp; &#x41; &bogus; a < b <3 <= &\n"
      "<![CDATA[ <X> ]]>\n"
      "<textarea><B>not a tag</B></TEXTAREA>\n"
      "<b><i>cross</B></I>\n"
      "<table><tr><td>cell</TD></TR></TABLE>\n"
      "</P></BR>\n"
      "<svg><![CDATA[<Y>]]></svg>\n"
      "<body id=\"second\">\n"
      "</BODY></HTML>\n"
      "trailing <a href='unterminated";
  EXPECT_EQ(RewriteHtml(doc), want);
}

TEST(RewriteHtml, DocumentsWithoutStartTagsAreUnchanged) {
  // Unfinished tags and comments do not count as start tags: input that ends inside one comes back
  // byte for byte. The row with a NUL needs its explicit length of 8 to hold the whole text.
  const std::string cases[] = {
      "",
      "plain text",
      "<",
      "< a>",
      "</",
      "</a",
      "<!--",
      "<!-- unterminated <a>",
      "<!DOCTYPE",
      "a <3 b",
      "&amp;&lt;&#0;&#xFFFFFFFF;&",
      std::string("nul\0byte", 8),
      "\xFF\xFE invalid utf-8 \xC3",
      "</div></DIV></span >",
      "<a",
      "<a href=\"x",
      "<a href='x' ",
      "<a\n",
      "<?xml version=\"1.0\"?>",
      "<![CDATA[ x ]]>",
      "\r\n\r\n",
  };
  for (const auto& in : cases) EXPECT_EQ(RewriteHtml(in), in) << in;
}

// The document as a browser sees it: node kinds, names, attribute values and texts.
void Describe(const GumboNode* n, std::string& out) {
  // Walks depth first and appends to out. The closing mark after an element's children makes the
  // same nodes nested differently give different strings. It recurses once per level, so it does
  // not suit very deep documents.
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      for (unsigned i = 0; i < n->v.document.children.length; ++i)
        Describe(static_cast<const GumboNode*>(n->v.document.children.data[i]), out);
      break;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      // A template node stores its data in v.element like an ordinary element, so one branch
      // serves both.
      const GumboElement& e = n->v.element;
      out += "<";
      // Tags gumbo does not know share one mark, as they have no normalized name to print; two
      // different unknown tags therefore look alike here.
      out += e.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(e.tag);
      for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        out += " ";
        out += a->name;
        out += "=";
        // The rewriter changes URL values by design, for example a space to %20, so the value is
        // masked and only the attribute's presence is compared.
        out += IsUrlAttribute(a->name) ? "<url>" : a->value;
      }
      out += ">";
      for (unsigned i = 0; i < e.children.length; ++i) Describe(static_cast<const GumboNode*>(e.children.data[i]), out);
      out += "</>";
      break;
    }
    default:
      out += "[" + std::to_string(n->type) + ":" + n->v.text.text + "]";
  }
}

std::string Dom(const std::string& html) {
  GumboOutput* o = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::string out;
  Describe(o->document, out);
  // The nodes own the strings that Describe() reads, so the tree is destroyed only after out holds
  // its copy.
  gumbo_destroy_output(&kGumboDefaultOptions, o);
  return out;
}

TEST(RewriteHtml, RandomBrokenMarkupKeepsTheDocument) {
  // Fragments chosen to reach the tokenizer's awkward states in every order. Foreign content
  // (<svg>, <math>) is left out here: where it is misnested, the rewriter follows it only
  // approximately; ForeignContentIsTracked covers the well-formed and the common broken forms.
  const std::vector<std::string> pieces = {
      "<A HREF=x>", "<b>", "</B>", "<i>", "</i>", "<!--", "-->", "<script>", "</script>", "<style>", "</style>",
      "<textarea>", "</textarea>", "<title>", "</title>", "<![CDATA[", "]]>", "<",
      ">", "/", "=", "\"", "'", " ", "\n", "&amp;", "&", "&#", "x", "<br/>", "<img src='a b'>", "<table>", "<tr>",
      "<td>", "<template>", "</template>", "<plaintext>", "<!DOCTYPE html>", "<p", " class=", "<noscript>",
      "<iframe>", "</p>", "<xmp>", "\xC3", "\x00", "<html lang=x>", "<body id=y>",
  };
  // The seed is fixed and the standard defines mt19937's sequence, so a failing round comes back
  // on each run. Changing the pieces or the order of draws changes the documents.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::string doc;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) doc += pieces[rng() % pieces.size()];
    const std::string out = RewriteHtml(doc);
    ASSERT_EQ(Dom(out), Dom(doc)) << "input: " << doc << "\noutput: " << out;
    // A second pass must find nothing to change; a difference would mean, for instance, that
    // escaping is applied on top of escaping.
    ASSERT_EQ(RewriteHtml(out), out) << "input: " << doc;
  }
}

TEST(RewriteHtml, ForeignContentIsTracked) {
  // How text is split into tags depends on where it stands: inside svg a style element holds
  // ordinary markup, outside it holds raw text. Several rows therefore end with a script or style
  // after the foreign part, whose capital letters survive only if the rewriter knew it had left
  // that part.
  const Case cases[] = {
      {"cdata inside svg is opaque", "<svg><![CDATA[ a > b <P CLASS=x> ]]><G ID='g'/></svg>",
       "<svg><![CDATA[ a > b <P CLASS=x> ]]><g id=\"g\"/></svg>"},
      {"cdata outside foreign content ends at the first >", "<![CDATA[ a > <P CLASS=x> ]]>",
       "<![CDATA[ a > <p class=\"x\"> ]]>"},
      {"svg style holds markup", "<svg><style><A HREF=x></style></svg><STYLE><A HREF=y></STYLE>",
       "<svg><style><a href=\"x\"></style></svg><style><A HREF=y></STYLE>"},
      {"integration point content is html again", "<svg><foreignObject><TEXTAREA><B></TEXTAREA></foreignObject></svg>",
       "<svg><foreignobject><textarea><B></TEXTAREA></foreignObject></svg>"},
      {"math title is not an integration point", "<math><title><!--</title>--><B></math>",
       "<math><title><!--</title>--><b></math>"},
      {"breakout tag leaves foreign content", "<svg><P><SCRIPT>'<B>'</SCRIPT>", "<svg><p><script>'<B>'</SCRIPT>"},
      {"unclosed svg ends with its html ancestor", "<A><svg><path/></A><SCRIPT>'<B>'</SCRIPT>",
       "<a><svg><path/></A><script>'<B>'</SCRIPT>"},
      {"self-closing svg opens nothing", "<svg/><SCRIPT>'<B>'</SCRIPT>", "<svg/><script>'<B>'</SCRIPT>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteHtml(c.in), c.want) << c.name;
    EXPECT_EQ(Dom(RewriteHtml(c.in)), Dom(c.in)) << c.name;
  }
}

TEST(RewriteHtml, DeepNestingDoesNotExhaustTheStack) {
  // 200000 tags of 5 bytes make 1000000 bytes, and lowering the names keeps the size. Comparing
  // through Dom() would not work here, as Describe() would recurse 200000 levels.
  std::string doc;
  for (int i = 0; i < 200000; ++i) doc += "<DIV>";
  const std::string out = RewriteHtml(doc);
  EXPECT_EQ(out.size(), doc.size());
  EXPECT_EQ(out.substr(0, 10), "<div><div>");
}

TEST(BodyCoding, RoundTripsAndLevels) {
  const std::string doc = std::string(5000, 'x') + "<P>" + std::string(5000, 'y');
  for (BodyCoding coding : {BodyCoding::Identity, BodyCoding::Gzip, BodyCoding::Deflate}) {
    auto [encoded, err] = EncodeBody(doc, coding);
    ASSERT_FALSE(err) << err.Text();
    auto [decoded, derr] = DecodeBody(encoded, coding);
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(decoded, doc);
  }
  auto [gz, e1] = EncodeBody(doc, BodyCoding::Gzip);
  ASSERT_GE(gz.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  auto [zl, e2] = EncodeBody(doc, BodyCoding::Deflate);
  ASSERT_GE(zl.size(), 2u);
  // 0x78 is a zlib header byte for deflate with a 32 KiB window, so Deflate is written in zlib
  // form, although raw deflate is accepted when reading.
  EXPECT_EQ(static_cast<unsigned char>(zl[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>(zl[1]), 0xDA);  // best-compression header
}

TEST(BodyCoding, BadStreamsAndBombsAreErrors) {
  auto [gz, e] = EncodeBody(std::string(1000, 'a'), BodyCoding::Gzip);
  struct Bad {
    const char* name;
    std::string body;
    BodyCoding coding;
  } cases[] = {
      {"not gzip", "plain text", BodyCoding::Gzip},
      {"truncated gzip", gz.substr(0, gz.size() / 2), BodyCoding::Gzip},
      {"gzip with trailing garbage", gz + "garbage", BodyCoding::Gzip},
      {"not deflate", "\xFF\xFF\xFF\xFF", BodyCoding::Deflate},
  };
  // Half a stream must fail and not pass as a shorter body, and bytes after a finished member are
  // an error unless they form another member. The FF bytes fit neither form: as a zlib header the
  // method would be 15 and not 8, and as raw deflate the block type would be the reserved 3.
  for (const auto& c : cases) EXPECT_TRUE(DecodeBody(c.body, c.coding).second) << c.name;

  // Concatenated gzip members are one body.
  auto [two, te] = DecodeBody(gz + gz, BodyCoding::Gzip);
  EXPECT_FALSE(te) << te.Text();
  EXPECT_EQ(two, std::string(2000, 'a'));

  // A small stream that inflates past the cap.
  auto [bomb, be] = EncodeBody(std::string(1 << 20, '\0'), BodyCoding::Gzip);
  // 1 << 20 zeros are 1048576 bytes, twice the 524288 allowed here. The output must be empty on
  // this error, so a caller is not handed the first part as if it were the body.
  auto [out, err] = DecodeBody(bomb, BodyCoding::Gzip, 512 * 1024);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("exceeds"), std::string::npos) << err.Text();
  EXPECT_TRUE(out.empty());
}

TEST(BodyCoding, RawDeflateIsAcceptedWhenReading) {
  // Raw deflate of "hello" (no zlib header), as some servers send for "deflate".
  const std::string raw("\xCB\x48\xCD\xC9\xC9\x07\x00", 7);
  // The length of 7 keeps the final zero byte, which a plain literal would lose. The low four bits
  // of CB are 11 and not the 8 a zlib header needs, so these bytes cannot be taken for zlib.
  auto [out, err] = DecodeBody(raw, BodyCoding::Deflate);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "hello");
}

}  // namespace
}  // namespace zephlin::proxy
