#include "core/json.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nuvra::json {
namespace {

// A small record with every kind of binding.
struct part {
  std::string Type;
  std::string Text;
};

struct sample {
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  double Ratio = 0;
  std::optional<bool> Maybe;
  std::vector<std::string> Tags;
  std::vector<part> Parts;
  std::optional<part> Extra;
  part Main;
  RawValue Data;
};

Status decodePart(const Value& v, part& out) {
  static const Fields<part> kFields{{"type", &part::Type},
                                    {"text", &part::Text}};
  return kFields.decode(v, out);
}

Status decodeSample(const Value& v, sample& out) {
  static const Fields<sample> kFields{
      {"name", &sample::Name},   {"count", &sample::Count},
      {"on", &sample::On},       {"ratio", &sample::Ratio},
      {"maybe", &sample::Maybe}, {"tags", &sample::Tags},
      {"parts", &sample::Parts, decodePart},
      {"extra", &sample::Extra, decodePart},
      {"main", &sample::Main, decodePart},
      {"data", &sample::Data},
  };
  return kFields.decode(v, out);
}

Result<sample> decodeSampleText(std::string_view text,
                                Mode mode = Mode::kWhole) {
  sample s;
  auto st = decodeText<sample>(text, s, decodeSample, mode);
  if (!st) return std::unexpected(st.error());
  return s;
}

std::string writtenString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

TEST(JsonWriterTest, StringsAreEscapedAsTheConnectorWritesThem) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html characters", "<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"line and paragraph separators", "x\u2028y\u2029z",
       R"("x\u2028y\u2029z")"},
      {"named control escapes", "\n\r\t", R"("\n\r\t")"},
      {"backspace and form feed as \\u", "\b\f", R"("\u0008\u000c")"},
      {"other controls", std::string("\x01\x1f\0", 3),
       R"("\u0001\u001f\u0000")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"slash and delete stay", "/\x7f", "\"/\x7f\""},
      {"valid non-ASCII stays", "é€😀", "\"é€😀\""},
      {"one bad byte", "a\xff" "b", R"("a\ufffdb")"},
      {"cut three-byte sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"bad byte beside separators and valid characters",
       "\xff\u2028\xc3\xa9\xe2\x82\xac<\xe2\x80",
       R"("\ufffd\u2028é€\u003c\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writtenString(c.in), c.want);
  }
}

TEST(JsonWriterTest, RecordsKeepTheCallersOrderAndAreCompact) {
  Writer w;
  w.beginObject();
  w.member("zeta", "z");
  w.member("alpha", int64_t{-5});
  w.member("on", true);
  w.key("list").beginArray().value(1).value("two").null().beginObject()
      .endObject().beginArray().endArray().endArray();
  w.member("off", false);
  w.endObject();
  EXPECT_EQ(w.text(),
            R"({"zeta":"z","alpha":-5,"on":true,"list":[1,"two",null,{},[]],"off":false})");
}

TEST(JsonWriterTest, MapsAreWrittenInAscendingKeyOrder) {
  Map m;
  m.set("status", 200).set("job", "j").set("id", "i").set("data", RawValue());
  m.set("Zed", true).set("_x", false).setNull("a");
  m.set("id", "replaced");
  EXPECT_EQ(m.encode(),
            R"({"Zed":true,"_x":false,"a":null,"data":null,"id":"replaced","job":"j","status":200})");

  std::map<std::string, std::vector<std::string>> efforts{
      {"opencode/b", {"low", "high"}}, {"opencode/a", {}}};
  Writer w;
  writeMap(w, efforts, [](Writer& w, const std::vector<std::string>& v) {
    w.beginArray();
    for (const auto& s : v) w.value(s);
    w.endArray();
  });
  EXPECT_EQ(w.text(), R"({"opencode/a":[],"opencode/b":["low","high"]})");
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  Map m;
  m.set("<k>", 1);
  EXPECT_EQ(m.encode(), R"({"\u003ck\u003e":1})");
}

TEST(JsonReaderTest, MemberNamesMatchWithoutLetterCaseAndLaterDuplicatesWin) {
  struct Case {
    const char* name;
    const char* text;
    std::string wantName;
    int64_t wantCount;
  } cases[] = {
      {"exact", R"({"name":"a","count":1})", "a", 1},
      {"upper case", R"({"NAME":"a","COUNT":2})", "a", 2},
      {"mixed case", R"({"nAmE":"a","Count":3})", "a", 3},
      {"later duplicate wins", R"({"name":"a","name":"b"})", "b", 0},
      {"later folded duplicate wins", R"({"name":"a","NAME":"b"})", "b", 0},
      {"unknown members ignored",
       R"({"other":{"deep":[1,2,{"x":null}]},"name":"z","more":[true]})",
       "z", 0},
      {"near names do not match", R"({"names":"a","nam":"b"})", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decodeSampleText(c.text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Name, c.wantName);
    EXPECT_EQ(s->Count, c.wantCount);
  }
}

struct twoNames {
  int64_t Lower = 0;
  int64_t Upper = 0;
  std::string Key;
};

Status decodeTwoNames(const Value& v, twoNames& out) {
  static const Fields<twoNames> kFields{
      {"a", &twoNames::Lower}, {"A", &twoNames::Upper}, {"key", &twoNames::Key},
      {"secret", &twoNames::Key}};
  return kFields.decode(v, out);
}

TEST(JsonReaderTest, AnExactNameWinsOverAFoldedOne) {
  struct Case {
    const char* name;
    const char* text;
    int64_t lower, upper;
    std::string key;
  } cases[] = {
      {"lower exact", R"({"a":1})", 1, 0, ""},
      {"upper exact", R"({"A":2})", 0, 2, ""},
      {"both", R"({"A":2,"a":1})", 1, 2, ""},
      {"kelvin sign folds to k", "{\"\xe2\x84\xaa" "ey\":\"v\"}", 0, 0, "v"},
      {"long s folds to s", "{\"\xc5\xbf" "ecret\":\"w\"}", 0, 0, "w"},
      {"other non-ASCII does not fold", "{\"k\xc3\xa9y\":\"v\"}", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    twoNames t;
    auto st = decodeText<twoNames>(c.text, t, decodeTwoNames);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(t.Lower, c.lower);
    EXPECT_EQ(t.Upper, c.upper);
    EXPECT_EQ(t.Key, c.key);
  }
}

TEST(JsonReaderTest, NullOrAbsentLeavesFieldsAsTheyWere) {
  sample s;
  s.Name = "keep";
  s.Count = 7;
  s.On = true;
  s.Ratio = 0.5;
  s.Main.Text = "main";
  s.Maybe = true;
  s.Extra = part{"t", "x"};
  s.Tags = {"a"};
  s.Parts = {part{"p", "q"}};
  Parser p;
  auto v = p.parse(
      R"({"name":null,"count":null,"on":null,"ratio":null,"main":null,)"
      R"("maybe":null,"extra":null,"tags":null,"parts":null})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeSample(*v, s));
  EXPECT_EQ(s.Name, "keep");
  EXPECT_EQ(s.Count, 7);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.Ratio, 0.5);
  EXPECT_EQ(s.Main.Text, "main");
  // Optional values and lists are reset by null, as pointers and slices.
  EXPECT_FALSE(s.Maybe);
  EXPECT_FALSE(s.Extra);
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_TRUE(s.Parts.empty());

  auto empty = decodeSampleText("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  EXPECT_FALSE(empty->Extra);
  EXPECT_TRUE(empty->Data.missing());

  auto top = decodeSampleText("null");
  ASSERT_TRUE(top) << "a null document decodes to the zero record";
  EXPECT_EQ(top->Count, 0);
}

TEST(JsonReaderTest, ValuesOfTheWrongTypeAreErrors) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"exponent for an integer", R"({"count":1e2})"},
      {"fraction zero for an integer", R"({"count":100.0})"},
      {"fraction for an integer", R"({"count":1.5})"},
      {"text for an integer", R"({"count":"1"})"},
      {"above int64", R"({"count":9223372036854775808})"},
      {"boolean for an integer", R"({"count":true})"},
      {"number for a string", R"({"name":5})"},
      {"text for a boolean", R"({"on":"true"})"},
      {"number for a boolean", R"({"on":1})"},
      {"text for a number", R"({"ratio":"0.5"})"},
      {"array for a record", R"({"main":[]})"},
      {"text for an optional record", R"({"extra":"x"})"},
      {"object for a list", R"({"parts":{}})"},
      {"number inside a list", R"({"tags":["a",1]})"},
      {"wrong type deep in a list", R"({"parts":[{"type":"a"},{"text":2}]})"},
      {"array at the top", R"([])"},
      {"text at the top", R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decodeSampleText(c.text);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(errType)) << s.error().text();
  }
}

TEST(JsonReaderTest, IntegersAtTheEdgesOfTheRange) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {R"({"count":9223372036854775807})", INT64_MAX},
      {R"({"count":-9223372036854775808})", INT64_MIN},
      {R"({"count":-0})", 0},
      {R"({"count":0})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = decodeSampleText(c.text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Count, c.want);
  }
  auto d = decodeSampleText(R"({"ratio":1e2})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Ratio, 100.0);
}

TEST(JsonReaderTest, WholeModeRefusesTrailingTextAndFirstModeIgnoresIt) {
  struct Case {
    const char* name;
    std::string text;
    bool wholeOk;
    bool firstOk;
    std::string firstName;  // Name after a first-mode decode
  } cases[] = {
      {"one object", R"({"name":"a"})", true, true, "a"},
      {"white space around", " \t\r\n{\"name\":\"a\"}\n ", true, true, "a"},
      {"trailing garbage", R"({"name":"a"} garbage)", false, true, "a"},
      {"second value", R"({"name":"a"}{"name":"b"})", false, true, "a"},
      {"trailing half value", R"({"name":"a"}{"na)", false, true, "a"},
      {"trailing bad bytes", "{\"name\":\"a\"}\xff\xfe", false, true, "a"},
      {"braces inside strings",
       R"({"name":"}]{\"["} x)", false, true, "}]{\"["},
      {"value cut off", R"({"name":"a")", false, false, ""},
      {"string cut off", R"({"name":"a)", false, false, ""},
      {"escape at the cut", R"({"name":"a\")", false, false, ""},
      {"empty", "", false, false, ""},
      {"only white space", "  \n", false, false, ""},
      {"not JSON", "<html>", false, false, ""},
      {"broken inside the first value", R"({"name":tru} {})", false, false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = decodeSampleText(c.text, Mode::kWhole);
    EXPECT_EQ(whole.has_value(), c.wholeOk);
    if (!whole) {
      EXPECT_TRUE(whole.error().is(errSyntax));
    }
    auto first = decodeSampleText(c.text, Mode::kFirst);
    EXPECT_EQ(first.has_value(), c.firstOk);
    if (first) {
      EXPECT_EQ(first->Name, c.firstName);
    } else {
      EXPECT_TRUE(first.error().is(errSyntax)) << first.error().text();
    }
  }
}

TEST(JsonReaderTest, FirstModeTakesTopLevelScalarsUpToTheirEnd) {
  struct Case {
    const char* text;
    bool ok;
    const char* raw;
  } cases[] = {
      {"12]", true, "12"},     {"12 34", true, "12"},
      {"-1.5e3,", true, "-1.5e3"}, {"truex", true, "true"},
      {"\"s\"tail", true, "\"s\""}, {"nul", false, ""},
      {"tr", false, ""},       {"-", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p;
    auto v = p.parse(c.text, Mode::kFirst);
    ASSERT_EQ(v.has_value(), c.ok);
    if (v) {
      EXPECT_EQ(v->raw().text(), c.raw);
    }
  }
}

TEST(JsonReaderTest, AValueCutOffByTheCapIsAnError) {
  constexpr size_t kCap = 100000;
  std::string big = R"({"name":")" + std::string(kCap, 'x') + R"("})";
  Parser p;
  auto cut = p.parse(std::string_view(big).substr(0, kCap), Mode::kFirst);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(errSyntax));

  // A value that fits, with more text beyond the cap: decoded.
  std::string fits = R"({"name":"ok"})" + std::string(kCap, ' ') + "tail";
  sample s;
  auto v = p.parse(std::string_view(fits).substr(0, kCap), Mode::kFirst);
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeSample(*v, s));
  EXPECT_EQ(s.Name, "ok");
}

TEST(JsonReaderTest, BadBytesAndLoneSurrogatesReadAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;  // a JSON string literal
    std::string want;
  } cases[] = {
      {"lone high surrogate", R"("a\ud800b")", "a" + r + "b"},
      {"lone low surrogate", R"("\udc00")", r},
      {"two high surrogates", R"("\ud800\ud800")", r + r},
      {"upper-case hex", R"("\uD800x")", r + "x"},
      {"high then plain escape", R"("\ud800\u0041")", r + "A"},
      {"valid pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"low then valid pair", R"("\udc00\ud83d\ude00")", r + "\xF0\x9F\x98\x80"},
      {"surrogate at the end", R"("x\udbff")", "x" + r},
      {"escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"one bad byte", "\"a\xff" "b\"", "a" + r + "b"},
      {"cut three-byte sequence", "\"\xe2\x82\"", r + r},
      {"encoded surrogate", "\"\xed\xa0\x80\"", r + r + r},
      {"overlong", "\"\xc0\xaf\"", r + r},
      {"valid non-ASCII untouched", "\"\xc3\xa9\xe2\x82\xac\"",
       "\xc3\xa9\xe2\x82\xac"},
      {"the replacement character itself", "\"" + r + "\"", r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Mode mode : {Mode::kWhole, Mode::kFirst}) {
      Parser p;
      auto v = p.parse(c.text, mode);
      ASSERT_TRUE(v) << v.error().text();
      auto s = v->getString();
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, c.want);
    }
  }
}

TEST(JsonReaderTest, BadBytesInMemberNamesAndOutsideStrings) {
  Parser p;
  auto v = p.parse("{\"na\xffme\":1,\"name\":\"\\udfff\"}");
  ASSERT_TRUE(v);
  sample s;
  ASSERT_TRUE(decodeSample(*v, s));
  EXPECT_EQ(s.Name, "\xEF\xBF\xBD");
  auto key = (*v->members().begin()).key;
  EXPECT_EQ(key, "na\xEF\xBF\xBDme");

  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"bad byte between values", "[1,\xff 2]"},
      {"bad byte after the value", "[1]\xff"},
      {"unescaped control character", std::string("\"a\x01\"")},
      {"surrogate escape outside a string", R"([\ud800])"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto r = p.parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errSyntax));
  }
}

TEST(JsonRawValueTest, RawValuesPassThroughCompactedAndEscaped) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"object with white space",
       "{ \"a\" : [ 1 , 2.50 , 1.0e2 ] ,\n\t\"b\" : { } }",
       R"({"a":[1,2.50,1.0e2],"b":{}})"},
      {"escapes kept as written", R"([ "\u0041\/\n\"" , "x y" ])",
       R"(["\u0041\/\n\"","x y"])"},
      {"html characters escaped", R"({"h":"<b> & </b>"})",
       R"({"h":"\u003cb\u003e \u0026 \u003c/b\u003e"})"},
      {"line separators escaped", "[\"a\u2028b\u2029\"]",
       R"(["a\u2028b\u2029"])"},
      {"scalars", " -0 ", "-0"},
      {"null", "null", "null"},
      {"backslash before quote inside", R"(["\\", " "])", R"(["\\"," "])"},
      {"lone surrogate replaced", R"(["\ud800"])", R"(["\ufffd"])"},
      {"bad byte replaced", "[\"\xff\"]", "[\"\xEF\xBF\xBD\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = RawValue::parse(c.in);
    ASSERT_TRUE(raw) << raw.error().text();
    EXPECT_EQ(raw->text(), c.want);
    // Written unchanged, and read back to the same text.
    Writer w;
    w.value(*raw);
    EXPECT_EQ(w.text(), c.want);
    auto again = RawValue::parse(w.text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *raw);
  }
  EXPECT_FALSE(RawValue::parse("[1,]"));
  EXPECT_FALSE(RawValue::parse("1 2"));
}

TEST(JsonRawValueTest, MembersAreCapturedWhereverTheyAre) {
  struct holder {
    RawValue D;
    std::string S;
  };
  DecodeFn<holder> decodeHolder = [](const Value& v, holder& out) -> Status {
    static const Fields<holder> kFields{{"d", &holder::D}, {"s", &holder::S}};
    return kFields.decode(v, out);
  };
  std::string text = R"({"pad":[1,2.5,"x",{"k":true}],"list":[)"
                     R"({"s":"a","d":{"x":[1, 2]}},)"
                     R"({"d":"s\"}"},)"
                     R"({"d":3.5e1,"s":"b"},)"
                     R"({"d":null},)"
                     R"({"s":"none"},)"
                     R"({"d":[],"d":false}]} trailing)";
  Parser p;
  auto v = p.parse(text, Mode::kFirst);
  ASSERT_TRUE(v) << v.error().text();
  std::vector<holder> hs;
  auto list = v->member("list");
  ASSERT_TRUE(list);
  ASSERT_TRUE(decodeList(*list, hs, decodeHolder));
  ASSERT_EQ(hs.size(), 6u);
  EXPECT_EQ(hs[0].D.text(), R"({"x":[1,2]})");
  EXPECT_EQ(hs[1].D.text(), R"("s\"}")");
  EXPECT_EQ(hs[2].D.text(), "3.5e1");
  EXPECT_EQ(hs[2].S, "b");
  EXPECT_EQ(hs[3].D.text(), "null");
  EXPECT_TRUE(hs[4].D.missing());
  EXPECT_EQ(hs[5].D.text(), "false");
  EXPECT_EQ(v->member("pad")->raw().text(), R"([1,2.5,"x",{"k":true}])");

  // A missing raw value is written as null; a captured one as it came.
  Map body;
  body.set("data", hs[4].D).set("id", "m").set("job", "j").set("status", 200);
  EXPECT_EQ(body.encode(), R"({"data":null,"id":"m","job":"j","status":200})");
  body.set("data", hs[0].D);
  EXPECT_EQ(body.encode(),
            R"({"data":{"x":[1,2]},"id":"m","job":"j","status":200})");
}

TEST(JsonValueTest, AccessorsIterationAndListsDecode) {
  Parser p;
  auto v = p.parse(
      R"({"a":[1,"two",true,null,{"x":1},[2]],"Name":"n","name":"m","b":1.25})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type(), Type::kObject);
  EXPECT_EQ(v->size(), 4u);
  // Of the two that match, the later one counts.
  EXPECT_EQ(*v->member("name")->getString(), "m");
  EXPECT_EQ(*v->member("NAME")->getString(), "m");
  EXPECT_FALSE(v->member("missing"));
  EXPECT_EQ(*v->member("b")->getDouble(), 1.25);
  EXPECT_FALSE(v->member("b")->getInt());

  auto a = v->member("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 6u);
  std::vector<Type> types;
  for (Value e : a->elements()) types.push_back(e.type());
  EXPECT_EQ(types, (std::vector<Type>{Type::kNumber, Type::kString, Type::kBool,
                                      Type::kNull, Type::kObject,
                                      Type::kArray}));
  std::vector<std::string> keys;
  for (Member m : v->members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "Name", "name", "b"}));

  // A list given twice is decoded into what the first one left.
  auto s = decodeSampleText(
      R"({"parts":[{"type":"a","text":"x"},{"type":"b"}],"parts":[{"type":"c"}]})");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Parts.size(), 1u);
  EXPECT_EQ(s->Parts[0].Type, "c");
  EXPECT_EQ(s->Parts[0].Text, "x");

  auto t = decodeSampleText(R"({"tags":["a","b"],"maybe":false,"extra":{}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(t->Maybe);
  EXPECT_FALSE(*t->Maybe);
  EXPECT_TRUE(t->Extra);
}

TEST(JsonValueTest, AListGrowsWithWhatDecodesAndStopsAtTheFirstWrongElement) {
  // One good element, then 100000 of the wrong kind: decoding stops at the
  // first of them, which is never looked past, and no room is made for the
  // elements that were not decoded.
  std::string text = R"([{"type":"a"})";
  for (int i = 0; i < 100000; ++i) text += ",0";
  text += "]";
  Parser p;
  auto v = p.parse(text);
  ASSERT_TRUE(v);
  std::vector<part> parts;
  auto st = decodeList<part>(*v, parts, decodePart);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errType));
  EXPECT_NE(st.error().text().find("[1]"), std::string::npos)
      << st.error().text();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Type, "a");
  EXPECT_LT(parts.capacity(), 1000u);
}

TEST(JsonValueTest, MemberGivenTwiceCountsTheLaterTime) {
  // As when a record is decoded: each matching member, exact or folded,
  // replaces the one before it in the document.
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the member "data"; nullptr: none
  } cases[] = {
      {"exact then folded", R"({"data":"a","DATA":"b"})", "b"},
      {"folded then exact", R"({"Data":"a","data":"b"})", "b"},
      {"two folded", R"({"DATA":"a","dAtA":"b"})", "b"},
      {"exact twice", R"({"data":"a","x":1,"data":"b"})", "b"},
      {"a later non-match changes nothing", R"({"data":"a","datum":"b"})", "a"},
      {"none", R"({"dat":"a"})", nullptr},
  };
  Parser p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = p.parse(c.text);
    ASSERT_TRUE(v);
    auto m = v->member("data");
    if (c.want == nullptr) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(*m->getString(), std::string_view(c.want));
  }
}

TEST(JsonParserTest, AParserIsReusableAndTakesTextOver) {
  Parser p;
  for (int i = 0; i < 3; ++i) {
    std::string text = R"({"name":"n)" + std::to_string(i) + R"("})";
    sample s;
    auto v = (i % 2) ? p.parseOwned(text) : p.parse(text);
    ASSERT_TRUE(v);
    ASSERT_TRUE(decodeSample(*v, s));
    EXPECT_EQ(s.Name, "n" + std::to_string(i));
  }
  std::string clean = R"({"data":{"k":"v"}})";
  reservePadding(clean);
  auto v = p.parseOwned(std::move(clean));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->member("data")->raw().text(), R"({"k":"v"})");
  auto d = p.parseOwned("[\"\xff\"]");
  ASSERT_TRUE(d);
  EXPECT_EQ(*(*d->elements().begin()).getString(), "\xEF\xBF\xBD");
  EXPECT_FALSE(p.parseOwned("{} x"));
  EXPECT_TRUE(p.parseOwned("{} x", Mode::kFirst));
}

TEST(JsonParserTest, StringViewFieldsPointIntoTheParsedText) {
  struct viewed {
    std::string_view Text;
    std::vector<std::string_view> Tags;
  };
  static const Fields<viewed> kFields{{"text", &viewed::Text},
                                      {"tags", &viewed::Tags}};
  Parser p;
  auto v = p.parse(R"({"TEXT":"a\u00e9\n\ud800","tags":["x",null],"x":1})");
  ASSERT_TRUE(v);
  viewed out{"kept", {}};
  ASSERT_TRUE(kFields.decode(*v, out));
  EXPECT_EQ(out.Text, "a\xC3\xA9\n\xEF\xBF\xBD");
  ASSERT_EQ(out.Tags.size(), 2u);
  EXPECT_EQ(out.Tags[0], "x");
  EXPECT_EQ(out.Tags[1], "");

  viewed untouched{"kept", {}};
  auto nulls = p.parse(R"({"text":null})");
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(kFields.decode(*nulls, untouched));
  EXPECT_EQ(untouched.Text, "kept");
  auto wrong = p.parse(R"({"text":1})");
  ASSERT_TRUE(wrong);
  auto st = kFields.decode(*wrong, untouched);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errType));
}

}  // namespace
}  // namespace nuvra::json
