// The line page's parts without a socket or a database: the text a
// request brings (query, cookies, Host, token), the HTML and CSV writers,
// and the request handler's answers, refusals and exception barrier.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <type_traits>

#include "line/web/api.h"
#include "line/web/csv.h"
#include "line/web/event_backlog.h"
#include "line/web/handler.h"
#include "line/web/html.h"
#include "line/web/request_text.h"

namespace {

using base::Json;
using line::web::Html;
using line::web::QueryParams;

// Five characters become entities: <, >, the double quote, the apostrophe and &. Text that already
// looks escaped gets no special treatment, so "&amp;" comes out as "&amp;amp;" and a browser shows
// exactly what was put in. Newlines, tabs and the bytes of non-ASCII letters pass through
// unchanged.
TEST(LineWebText, HtmlTextEscapesWhatMarkupMeans) {
  const struct {
    const char* text;
    const char* html;
  } cases[] = {
      {"", ""},
      {"plain text 12:00", "plain text 12:00"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover='x'", "&quot; onmouseover=&#39;x&#39;"},
      {"a & b; &amp;", "a &amp; b; &amp;amp;"},
      {"Grüße\n\t", "Grüße\n\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Html::Text(c.text).Bytes(), c.html) << c.text;
  }
  // Joining two pieces of Html does not escape them again: the td tags stay markup, and only the
  // piece that went through Text is changed.
  EXPECT_EQ((Html::Markup("<td>") + Html::Text("<b>") + Html::Markup("</td>")).Bytes(),
            "<td>&lt;b&gt;</td>");
  // Text made at run time can become HTML only through Html::Text.
  static_assert(!std::is_constructible_v<Html, std::string>);
  // These checks run at compile time, so a Markup parameter that a std::string converts to stops
  // this file from building. Taking the address also needs Markup to stay a single static
  // function, since an overload would make the expression ambiguous.
  static_assert(!std::is_invocable_v<decltype(&Html::Markup), std::string>);
}

TEST(LineWebText, CsvFieldQuotesOnlyWhereItMust) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"", ""},
      {"plain; text 'quoted' ", "plain; text 'quoted' "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
  };
  for (const auto& c : cases) EXPECT_EQ(line::web::CsvField(c.text), c.field) << c.text;
}

TEST(LineWebText, ParseQueryDecodesEachPair) {
  const struct {
    std::string query;
    QueryParams params;
  } cases[] = {
      {"", {}},
      {"q=abc&from=2026-12-01", {{"q", "abc"}, {"from", "2026-12-01"}}},
      {"q=%41%62%2b%2F", {{"q", "Ab+/"}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"q=%00", {{"q", std::string(1, '\0')}}},
      // A % without two hex digits after it stays as it is.
      {"q=%zz&r=%4&s=100%", {{"q", "%zz"}, {"r", "%4"}, {"s", "100%"}}},
      {"q=%%41", {{"q", "%A"}}},
      // The later of a repeated name wins.
      {"page=1&page=2", {{"page", "2"}}},
      {"flag&&=v&a=b=c&", {{"flag", ""}, {"", "v"}, {"a", "b=c"}}},
      {"%71=1", {{"q", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(line::web::ParseQuery(c.query), c.params) << c.query;
}

// A search's times are checked field by field before the database sees
// them: what it would refuse is refused here, with our words.
TEST(LineWebText, TimeTextTakesOnlyRealDatesAndTimes) {
  const struct {
    const char* text;
    bool time;
  } cases[] = {
      {"", true},
      {"2026-12-01", true},
      {"2024-02-29", true},
      {"2000-02-29", true},
      {"2026-12-01T08:30", true},
      {"2026-12-01 08:30:59", true},
      {"2026-12-01T08:30:59.123456Z", true},
      {"2026-12-01T23:59+01:00", true},
      {"2026-12-01T00:00:00-05", true},
      {"2026-13-45", false},
      {"2026-00-10", false},
      {"2026-02-29", false},
      {"1900-02-29", false},
      {"2026-04-31", false},
      {"2026-12-00", false},
      {"0000-01-01", false},
      {"2026-12-01T24:00", false},
      {"2026-12-01T08:60", false},
      {"2026-12-01T08:30:60", false},
      {"2026-12-01T08", false},
      {"2026-12-01T08:30:59.", false},
      {"2026-12-01T08:30:59.1234567", false},
      {"2026-12-01T08:30+15:00", false},
      {"2026-12-01Z", false},
      {"2026-1-01", false},
      {"26-12-01", false},
      {"2026-12-01T08:30ZZ", false},
      {"yesterday", false},
      {"epoch", false},
      {"2026-12-01'", false},
      {"2026-12-01 08:30 Europe/Berlin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(line::web::TimeText(c.text), c.time) << c.text;
}

TEST(LineWebText, Utf8TextRefusesWhatTheDatabaseWould) {
  const struct {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"FT1234 Grüße €𝄞", true},
      {"\xff", false},
      {"a\xc3", false},             // cut short
      {"\xc0\xaf", false},          // an overlong '/'
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(line::web::Utf8Text(c.text), c.utf8) << c.text;
}

// A text past its bound keeps whole characters and shows the cut; one
// within it is untouched.
TEST(LineWebText, ClippedTextCutsWholeCharactersAndShowsTheCut) {
  const struct {
    std::string text;
    std::size_t bound;
    std::string clipped;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"abcd", 1, "\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},  // 6 bytes, 3 characters
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"a\U0001d11e\U0001d11eb", 3, "a\U0001d11e\u2026"},  // never half a character
      {std::string(2048, 'x'), 500, std::string(499, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line::web::ClippedText(c.text, c.bound), c.clipped) << c.text << " " << c.bound;
  }
}

TEST(LineWebText, UrlEncodedReadsBackThroughTheQuery) {
  EXPECT_EQ(line::web::UrlEncoded("a b&c=/é~-._"), "a%20b%26c%3D%2F%C3%A9~-._");
  for (const std::string text : {"", "q=1&page=2", "100% + 1", "<'\"\r\n>", "\xff\x00x"}) {
    EXPECT_EQ(line::web::ParseQuery("v=" + line::web::UrlEncoded(text))["v"], text) << text;
  }
}

TEST(LineWebText, CookieValuesFindTheNamedCookie) {
  using Values = std::vector<std::string>;
  const struct {
    const char* cookies;
    Values values;
  } cases[] = {
      {"", {}},
      {"sw40913_token=abc", {"abc"}},
      {"other=1; sw40913_token=a%20b%3B", {"a b;"}},
      // The script encodes + as %2B; a + written by hand is a +.
      {"sw40913_token=a+b", {"a+b"}},
      {"sw40913_token=x;sw40913_token=y", {"x", "y"}},
      {"sw40913_token=", {""}},
      {"sw40913_token; xsw40913_token=1; sw40913_tokens=2", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line::web::CookieValues(c.cookies, "sw40913_token"), c.values) << c.cookies;
  }
}

TEST(LineWebText, HostHeaderNameDropsThePortAndCase) {
  const struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"localhost", "localhost"},
      {"LocalHost:8040", "localhost"},
      {"127.0.0.1:0", "127.0.0.1"},
      {"[::1]:8040", "[::1]"},
      {"[::1]", "[::1]"},
      {"[FE80::1]:80", "[fe80::1]"},
      {"127.0.0.1.evil.example:8040", "127.0.0.1.evil.example"},
      {"", ""},
      {":", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(line::web::HostHeaderName(c.host), c.name) << c.host;
}

TEST(LineWebText, SameSecretOnlyForEqualTexts) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"line-token-0123456789", "line-token-0123456789", true},
      {"line-token-0123456789", "line-token-012345678X", false},
      {"line-token-0123456789", "line-token", false},
      {"line-token", "line-token-0123456789", false},
      {"", "x", false},
      {"x", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(line::web::SameSecret(c.a, c.b), c.same) << c.a << " " << c.b;
}

// --listen's ADDRESS:PORT: the address as Asio reads it (IPv6 in
// brackets or bare), the port a number up to 65535; nothing else is taken.
TEST(LineWebText, ListenTextTakesAnAddressAndAPort) {
  const struct {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  } cases[] = {
      {"127.0.0.1:8040", "127.0.0.1", 8040},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:8040", "::1", 8040},
      {"::1:8040", "::1", 8040},
      {"[fe80::1]:65535", "fe80::1", 65535},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:99999", nullptr, 0},
      {"127.0.0.1:123456", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1: 80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"localhost:8040", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[]:80", nullptr, 0},
      {":80", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto at = line::web::ListenText(c.text);
    if (!c.address) {
      ASSERT_FALSE(at.ok()) << c.text;
      EXPECT_EQ(at.error().kind, base::ErrorKind::bad_value) << c.text;
      EXPECT_EQ(at.error().text, "an address and a port: 127.0.0.1:8040") << c.text;
      continue;
    }
    ASSERT_TRUE(at.ok()) << c.text;
    EXPECT_EQ(at->address.to_string(), c.address) << c.text;
    EXPECT_EQ(at->port, c.port) << c.text;
  }
}

// A token file's first line, its line end and blanks at its end dropped;
// shorter than 16 characters is no token.
TEST(LineWebText, TokenTextIsTheFirstLineOfSixteenOrMore) {
  const struct {
    std::string file;
    const char* token;  // nullptr: refused
  } cases[] = {
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefghijklmnop\n", "abcdefghijklmnop"},
      {"abcdefghijklmnop \t\r\nsecond line\n", "abcdefghijklmnop"},
      {"  leading blanks stay\n", "  leading blanks stay"},
      {"abcdefghijklmno\n", nullptr},
      {"abcdefghijklmno   \n", nullptr},
      {"\nabcdefghijklmnopqrstuvwxyz\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto token = line::web::TokenText(c.file);
    if (!c.token) {
      ASSERT_FALSE(token.ok()) << c.file;
      EXPECT_EQ(token.error().kind, base::ErrorKind::bad_value);
      EXPECT_EQ(token.error().text, "no token of 16 characters or more on its first line");
      continue;
    }
    ASSERT_TRUE(token.ok()) << c.file;
    EXPECT_EQ(*token, c.token);
  }
}

// Every value the pages show, hostile, in every place it can go.
constexpr char kHostile[] = "<script>x</script>\"'&";
// This is kHostile as Html::Text writes it, so the two constants have to be changed together.
constexpr char kEscaped[] = "&lt;script&gt;x&lt;/script&gt;&quot;&#39;&amp;";

TEST(LineWebHtml, EveryPageShowsValuesAsText) {
  const std::string h = kHostile;
  line::web::UnitRecord record;
  for (const auto& column : line::web::kUnitColumns) {
    if (auto* text = std::get_if<line::web::TextValue line::web::UnitRecord::*>(&column.member)) {
      record.*(*text) = h;
    }
  }
  const struct {
    const char* name;
    Html html;
  } pages[] = {
      {"line",
       line::web::LineHtml(
           {{{h, h, h, 2, 0, 0, h, h, {}}}, {{h, h, h, h, 40}}, {{h, h, h, h, h, h, true}}})},
      {"yield", line::web::YieldHtml({{{h, 1, 2}}, {{h, 1, 2}}, {{h, 2}}, {}})},
      {"units", line::web::UnitsHtml({kHostile, kHostile, kHostile, 1}, {{record}, true, false})},
      {"projects",
       line::web::ProjectsHtml({{h, {{h, 1, 1000, h, h, h, h, h, h, true}}, {{h, 1, h, h, h}}}})},
  };
  for (const auto& page : pages) {
    const std::string& html = page.html.Bytes();
    EXPECT_EQ(html.find("<script>x"), std::string::npos) << page.name;
    EXPECT_EQ(html.find("'&"), std::string::npos) << page.name;
    EXPECT_NE(html.find(kEscaped), std::string::npos) << page.name;
  }
}

// Each project's tables have ids of their own, so that the page is valid
// HTML and each table can be linked to (/projects#versions-meter).
TEST(LineWebHtml, EveryIdOnTheProjectsPageIsUnique) {
  line::web::VersionRow version;
  version.version = 1;
  line::web::ReleaseRow release;
  release.version = 1;
  const line::web::ProjectHistory meter{"meter", {version, version}, {release}};
  const line::web::ProjectHistory spaced{"a b", {version}, {}};
  const std::string html = line::web::ProjectsHtml({meter, spaced}).Bytes();
  std::multiset<std::string> ids;
  for (std::size_t at = html.find(" id=\""); at != std::string::npos;
       at = html.find(" id=\"", at + 1)) {
    const std::size_t start = at + 5;
    ids.insert(html.substr(start, html.find('"', start) - start));
  }
  EXPECT_EQ(ids, (std::multiset<std::string>{"versions-meter", "releases-meter", "versions-a%20b",
                                             "releases-a%20b"}));
}

// A Line that leaves rows out says how many, in the HTML after each
// table and in the JSON; one that leaves none out is written as before
// the bounds, without a word of them.
TEST(LineWebHtml, ALineCutSaysHowManyRowsItLeftOut) {
  line::web::LineNow line{{{"pc1", "running", {}, {}, 1, 0, {}, {}, {}}},
                          {{"pc1", "/dev/ttyUSB0", "FT1", "Write Firmware", 40}},
                          {},
                          0,
                          0};
  const std::string whole = line::web::LineHtml(line).Bytes();
  EXPECT_EQ(whole.find("more not shown"), std::string::npos);
  const Json json = line::web::LineJson(line);
  EXPECT_EQ(json.size(), 3u) << json;
  EXPECT_TRUE(json.contains("stations") && json.contains("adapters") && json.contains("recent"));

  line.moreStations = 1700;
  line.moreAdapters = 19000;
  const std::string cut = line::web::LineHtml(line).Bytes();
  EXPECT_NE(cut.find("</tbody></table><p class=\"more\" id=\"stations-more\">and 1700 more not "
                     "shown</p><h2>Adapters in work</h2>"),
            std::string::npos)
      << cut;
  EXPECT_NE(cut.find("</tbody></table><p class=\"more\" id=\"adapters-more\">and 19000 more not "
                     "shown</p><h2>Last results</h2>"),
            std::string::npos)
      << cut;
  const Json cutJson = line::web::LineJson(line);
  EXPECT_EQ(cutJson["moreStations"], 1700);
  EXPECT_EQ(cutJson["moreAdapters"], 19000);
}

// Clients that never read hold one copy of each event between them, and
// each no more bytes than its bound; one that has nothing waiting takes
// any event, so that a large line still reaches a client that keeps up.
TEST(LineWebEvents, BacklogsShareEachEventAndStopAtTheirBound) {
  constexpr std::size_t kBound = 1000;
  std::vector<line::web::EventBacklog> slow(100, line::web::EventBacklog(kBound));
  std::vector<std::size_t> refusedAt(slow.size(), 0);
  for (int n = 1; n <= 10; ++n) {
    const auto event = std::make_shared<const std::string>(300, static_cast<char>('0' + n));
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (!slow[i].Push(event) && refusedAt[i] == 0) refusedAt[i] = n;
    }
    // The clients' copies are the one event.
    EXPECT_EQ(event.use_count(), n <= 3 ? 101 : 1) << n;
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    EXPECT_EQ(slow[i].Bytes(), 900u);
    EXPECT_EQ(refusedAt[i], 4u);
    EXPECT_EQ(&slow[i].Front(), &slow[0].Front());
  }

  line::web::EventBacklog keepingUp(kBound);
  for (const std::size_t size : {5000, 10, 5000}) {
    EXPECT_TRUE(keepingUp.Push(std::make_shared<const std::string>(size, 'x'))) << size;
    EXPECT_EQ(keepingUp.Bytes(), size);
    // Past the bound while one waits, however small the next.
    if (size > kBound) {
      EXPECT_FALSE(keepingUp.Push(std::make_shared<const std::string>(1, 'y')));
    }
    EXPECT_EQ(keepingUp.Front(), std::string(size, 'x'));
    keepingUp.Pop();
    EXPECT_TRUE(keepingUp.Empty());
    EXPECT_EQ(keepingUp.Bytes(), 0u);
  }
}

TEST(LineWebCsv, UnitsCsvHasAHeaderAndARowPerRecord) {
  line::web::UnitRecord record;
  record.usbSerial = "a,\"b\"";
  record.passed = true;
  record.seconds = line::Decimal::Of("1.5");
  const std::string csv =
      "time,station,port,usbSerial,project,projectVersion,image,imageSha256,result,passed,"
      "mac,seconds,id\r\n,,,\"a,\"\"b\"\"\",,,,,,yes,,1.5,\r\n";
  EXPECT_EQ(line::web::UnitsCsvHeader() + line::web::UnitsCsvRows({record}), csv);
  // A search cut at the bound says so on a last line.
  EXPECT_EQ(line::web::UnitsCsvCut(),
            "cut: only the newest 1000000 records of the search; narrow it for the rest\r\n");
}

// A text that a spreadsheet would run as a formula is written as text;
// numbers keep their sign, and the JSON (the records here) is untouched.
TEST(LineWebCsv, FormulasInTextsAreWrittenAsText) {
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
      {"+1+1", "'+1+1"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"},
      {"", ""},
      {"a=1", "a=1"},
      {"'=1", "'=1"},
      {"FT0001", "FT0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(line::web::SpreadsheetText(c.text), c.written) << c.text;

  line::web::UnitRecord record;
  record.station = "=cmd|' /C calc'!A0";
  record.result = "-1, \"bad\"";
  record.seconds = line::Decimal::Of("-1.5");
  const std::vector<line::web::UnitRecord> records{record};
  EXPECT_EQ(line::web::UnitsCsvRows(records),
            ",'=cmd|' /C calc'!A0,,,,,,,\"'-1, \"\"bad\"\"\",,,-1.5,\r\n");
  EXPECT_EQ(records[0].station, "=cmd|' /C calc'!A0");
}

// The test of a token's prefix sends "line-token", so this value has to go on starting with that
// text and be longer than it.
constexpr char kToken[] = "line-token-0123456789abcdef";

// The handler with a token and the loopback's names, and pages that say
// what they were asked for.
class LineWebHandler : public testing::Test {
 protected:
  line::web::Response Served(const std::string& method, const std::string& target,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             bool* madePage = nullptr, bool* events = nullptr) {
    line::web::Request request(boost::beast::http::string_to_verb(method), target, 11);
    for (const auto& [name, value] : headers) request.set(name, value);
    line::web::Answer answer = line::web::Handle(request, site_, pages_);
    if (madePage) *madePage = bool(answer.make);
    if (events) *events = answer.events;
    return answer.make ? answer.make().response : std::move(answer.response);
  }
  static std::string Header(const line::web::Response& response, const char* name) {
    return std::string(response[name]);
  }

  const line::web::SiteSettings site_{kToken, {"127.0.0.1", "localhost", "[::1]"}};
  line::web::PageMaker pages_ = [](const std::string& path, const QueryParams& query) {
    std::string text = "page " + path;
    for (const auto& [name, value] : query) text += " " + name + "=" + value;
    return line::web::Page{200, "text/html; charset=utf-8", text, {}, {}};
  };
};

TEST_F(LineWebHandler, ChecksHostTokenMethodAndPath) {
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::string host = "127.0.0.1:8040";
  const struct {
    const char* name;
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;  // "" when not checked
    bool page;         // made by the page maker
    bool keepAlive;
  } cases[] = {
      {"page", "GET", "/", {{"Host", host}, {"Authorization", bearer}}, 200, "page /", true, true},
      {"query decoded",
       "GET",
       "/units?q=a%20b&page=2&page=3",
       {{"Host", "LOCALHOST:1"}, {"Authorization", bearer}},
       200,
       "page /units page=3 q=a b",
       true,
       true},
      {"IPv6 host",
       "GET",
       "/api/line",
       {{"Host", "[::1]:8040"}, {"Authorization", bearer}},
       200,
       "page /api/line",
       true,
       true},
      {"token in cookie",
       "GET",
       "/projects",
       {{"Host", host}, {"Cookie", std::string("a=b; sw40913_token=") + kToken}},
       200,
       "page /projects",
       true,
       true},
      {"other host",
       "GET",
       "/",
       {{"Host", "evil.example:8040"}, {"Authorization", bearer}},
       421,
       "not a name this server answers to\n",
       false,
       false},
      {"host by prefix", "GET", "/", {{"Host", "127.0.0.1.evil.example"}}, 421, "", false, false},
      {"no host", "GET", "/", {{"Authorization", bearer}}, 421, "", false, false},
      {"post",
       "POST",
       "/api/units",
       {{"Host", host}, {"Authorization", bearer}},
       405,
       "GET and HEAD only\n",
       false,
       false},
      {"delete", "DELETE", "/", {{"Host", host}}, 405, "", false, false},
      {"absolute target",
       "GET",
       "http://127.0.0.1/",
       {{"Host", host}, {"Authorization", bearer}},
       400,
       "bad target\n",
       false,
       false},
      {"no token", "GET", "/", {{"Host", host}}, 401, "", false, false},
      {"wrong token",
       "GET",
       "/api/line",
       {{"Host", host}, {"Authorization", "Bearer " + host}},
       401,
       "",
       false,
       false},
      {"token's prefix in cookie",
       "GET",
       "/",
       {{"Host", host}, {"Cookie", "sw40913_token=line-token"}},
       401,
       "",
       false,
       false},
      {"token as another cookie",
       "GET",
       "/",
       {{"Host", host}, {"Cookie", std::string("x_sw40913_token=") + kToken}},
       401,
       "",
       false,
       false},
      {"script without token", "GET", "/app.js", {{"Host", host}}, 200, "", false, true},
      {"style without token", "GET", "/style.css", {{"Host", host}}, 200, "", false, true},
      {"unknown page",
       "GET",
       "/nope",
       {{"Host", host}, {"Authorization", bearer}},
       404,
       "no such page\n",
       false,
       false},
      {"path outside",
       "GET",
       "/../../etc/passwd",
       {{"Host", host}, {"Authorization", bearer}},
       404,
       "",
       false,
       false},
      {"csv under api",
       "GET",
       "/api/units.csv",
       {{"Host", host}, {"Authorization", bearer}},
       404,
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool page = false;
    const line::web::Response response = Served(c.method, c.target, c.headers, &page);
    EXPECT_EQ(response.result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body(), c.body);
    }
    EXPECT_EQ(page, c.page);
    EXPECT_EQ(response.keep_alive(), c.keepAlive);
    EXPECT_EQ(Header(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(response, "Allow"), c.status == 405 ? "GET, HEAD" : "");
    EXPECT_EQ(Header(response, "WWW-Authenticate"),
              c.status == 401 ? "Bearer realm=\"sw40913\"" : "");
  }
}

TEST_F(LineWebHandler, HeadGivesTheLengthWithoutTheBodyAndTheEventsTheirStream) {
  const line::web::Response head =
      Served("HEAD", "/units",
             {{"Host", "localhost"}, {"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(std::string("page /units").size()));

  bool page = true, events = false;
  const line::web::Response stream = Served(
      "GET", "/api/events",
      {{"Host", "localhost"}, {"Cookie", std::string("sw40913_token=") + kToken}}, &page, &events);
  EXPECT_TRUE(events);
  EXPECT_FALSE(page);
  EXPECT_EQ(Header(stream, "Content-Type"), "text/event-stream");
  EXPECT_EQ(Served("GET", "/api/events", {{"Host", "localhost"}}).result_int(), 401u);
}

// A page written as it is read goes out in chunks of unknown length
// (HTTP/1.0: until the connection closes); HEAD gets the header alone; a
// part that fails is none, so that the server cuts the response off.
TEST_F(LineWebHandler, APageWrittenAsItIsReadIsSentInChunks) {
  int left = 2;
  pages_ = [&left](const std::string&, const QueryParams&) {
    return line::web::Page{200, "text/csv", "head\n", "x.csv", [&left]() -> std::string {
                             if (left < 0) throw std::runtime_error("the database: gone");
                             return left-- > 0 ? "row\n" : "";
                           }};
  };
  const auto reply = [this](const char* method, unsigned version) {
    line::web::Request request(boost::beast::http::string_to_verb(method), "/units.csv", version);
    request.set("Host", "localhost");
    request.set("Authorization", std::string("Bearer ") + kToken);
    request.keep_alive(true);
    return line::web::Handle(request, site_, pages_).make();
  };

  line::web::Reply got = reply("GET", 11);
  EXPECT_TRUE(got.response.chunked());
  EXPECT_TRUE(got.response.keep_alive());
  EXPECT_EQ(Header(got.response, "Content-Length"), "");
  std::string body = got.response.body();
  for (std::string part; !(part = got.more()).empty();) body += part;
  EXPECT_EQ(body, "head\nrow\nrow\n");

  const line::web::Reply old = reply("GET", 10);
  EXPECT_FALSE(old.response.chunked());
  EXPECT_FALSE(old.response.keep_alive());
  EXPECT_TRUE(old.more);

  const line::web::Reply head = reply("HEAD", 11);
  EXPECT_TRUE(head.response.chunked());
  EXPECT_EQ(head.response.body(), "");
  EXPECT_FALSE(head.more);

  testing::internal::CaptureStderr();
  EXPECT_EQ(line::web::GuardedPart("/units.csv", got.more), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "db serve: /units.csv failed: the database: gone\n");
}

// A page that throws answers 500 with a text of ours, says why on
// standard error in one line, and the next request is served.
TEST_F(LineWebHandler, APageThatThrowsAnswers500AndTheNextIsServed) {
  const line::web::PageMaker pages = pages_;
  pages_ = [pages](const std::string& path, const QueryParams& query) -> line::web::Page {
    if (path == "/yield")
      throw std::runtime_error("server closed the connection\n\tunexpectedly\n");
    if (path == "/projects") throw 42;
    return pages(path, query);
  };
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Host", "localhost"}, {"Authorization", std::string("Bearer ") + kToken}};
  const struct {
    const char* target;
    const char* cause;
  } throwers[] = {{"/yield", "server closed the connection; unexpectedly"},
                  {"/projects", "an exception of no known type"}};
  for (const auto& thrower : throwers) {
    testing::internal::CaptureStderr();
    const line::web::Response failed = Served("GET", thrower.target, headers);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.result_int(), 500u);
    EXPECT_EQ(failed.body(), "this page failed; the server's log says why\n");
    EXPECT_EQ(log, std::string("db serve: ") + thrower.target + " failed: " + thrower.cause + "\n");
    EXPECT_EQ(Served("GET", "/units", headers).body(), "page /units");
  }
}

}  // namespace
