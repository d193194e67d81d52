/*
 * Turns templates into made-up data. ExpandAppend copies plain text, draws a digit for each "#"
 * and a letter for each "?", and gives the inside of each closed brace token to ExpandToken, which
 * finds the name by binary search in kInfos and calls the function at the same index of kFns. The
 * generators draw from the Rng they are handed and append to the caller's string, so the number
 * and order of their draws shape everything that follows under a fixed seed. An error cuts the
 * string back to its starting length. A mutex is held for the whole of one expansion.
 */
#include "platform/fakedata/fakedata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::fakedata {
namespace {

using random::Rng;
using Args = std::span<const std::string_view>;
using GenFn = Status (*)(Rng&, Args, std::string*);

// Size of the argument array in ExpandToken. No generator here takes more than two, and the spare
// room lets each one report a wrong count in its own words.
constexpr size_t kMaxArgs = 8;
constexpr int64_t kMaxCount = 100;  // most words a words/sentence/wordlist token may ask for

// --- word tables ---

constexpr std::string_view kFirstNames[] = {
    "James",   "Mary",   "John",    "Patricia",  "Robert", "Jennifer", "Michael", "Linda",
    "William", "Emma",   "David",   "Olivia",    "Daniel", "Sophia",   "Thomas",  "Isabella",
    "Joseph",  "Mia",    "Charles", "Charlotte", "Lucas",  "Amelia",   "Noah",    "Harper",
    "Liam",    "Evelyn", "Mateo",   "Aisha",     "Ravi",   "Yuki",     "Chen",    "Fatima",
    "Omar",    "Ingrid", "Pablo",   "Anika",     "Kofi",   "Lena",     "Marco",   "Zara",
};
// GenEmail and GenUsername put these into addresses and user names after changing just A to Z, so
// entries should stay single words of ASCII letters.
constexpr std::string_view kLastNames[] = {
    "Smith",     "Johnson",  "Williams", "Brown",    "Jones",   "Garcia",   "Miller", "Davis",
    "Rodriguez", "Martinez", "Wilson",   "Anderson", "Taylor",  "Thomas",   "Moore",  "Martin",
    "Lee",       "Walker",   "Hall",     "Allen",    "Young",   "King",     "Wright", "Scott",
    "Green",     "Baker",    "Adams",    "Nelson",   "Carter",  "Mitchell", "Patel",  "Kim",
    "Nguyen",    "Silva",    "Novak",    "Okafor",   "Schmidt", "Rossi",    "Tanaka", "Larsen",
};
constexpr std::string_view kCities[] = {
    "Springfield", "Riverside", "Fairview",  "Georgetown", "Madison",    "Franklin",   "Clinton",
    "Arlington",   "Salem",     "Ashland",   "Bristol",    "Dover",      "Oakland",    "Milford",
    "Newport",     "Lakewood",  "Hudson",    "Kingston",   "Burlington", "Greenville", "Lisbon",
    "Oslo",        "Lyon",      "Porto",     "Turin",      "Leeds",      "Osaka",      "Austin",
    "Denver",      "Toronto",   "Melbourne", "Dublin",
};
constexpr std::string_view kCountries[] = {
    "United States", "Canada",    "Mexico",      "Brazil",       "Argentina", "United Kingdom",
    "Ireland",       "France",    "Germany",     "Spain",        "Portugal",  "Italy",
    "Netherlands",   "Belgium",   "Sweden",      "Norway",       "Denmark",   "Finland",
    "Poland",        "Austria",   "Switzerland", "Greece",       "Japan",     "South Korea",
    "India",         "Australia", "New Zealand", "South Africa", "Kenya",     "Nigeria",
};
constexpr std::string_view kStreetNames[] = {
    "Maple", "Oak",    "Cedar", "Pine",   "Elm",      "Washington", "Lake",
    "Hill",  "Park",   "Main",  "Church", "Highland", "Sunset",     "River",
    "Mill",  "Spring", "Ridge", "Meadow", "Willow",   "Chestnut",
};
constexpr std::string_view kStreetSuffixes[] = {
    "Street", "Avenue", "Road", "Lane", "Drive", "Court", "Place", "Boulevard", "Way",
};
constexpr std::string_view kCompanySuffixes[] = {
    "Inc", "LLC", "Group", "Ltd", "Partners", "Holdings", "and Sons", "Labs", "Systems",
};
constexpr std::string_view kJobLevels[] = {
    "Senior", "Junior", "Lead", "Principal", "Chief", "Associate", "Staff", "Regional",
};
constexpr std::string_view kJobAreas[] = {
    "Data",    "Marketing", "Sales",   "Product",  "Operations",
    "Finance", "Security",  "Support", "Research", "Logistics",
};
constexpr std::string_view kJobRoles[] = {
    "Analyst",    "Engineer",    "Manager",  "Designer", "Specialist",
    "Consultant", "Coordinator", "Director", "Officer",  "Administrator",
};
constexpr std::string_view kProductAdjectives[] = {
    "Ergonomic", "Rustic",  "Sleek",    "Handmade", "Compact", "Durable",
    "Modern",    "Classic", "Portable", "Elegant",  "Smart",   "Lightweight",
};
constexpr std::string_view kProductMaterials[] = {
    "Steel", "Wooden",  "Cotton", "Leather", "Bamboo", "Ceramic",
    "Glass", "Granite", "Wool",   "Plastic", "Copper", "Linen",
};
constexpr std::string_view kProductNouns[] = {
    "Chair", "Table",  "Lamp",   "Shirt", "Shoes",  "Backpack", "Watch", "Keyboard",
    "Mug",   "Bottle", "Wallet", "Hat",   "Gloves", "Blanket",  "Desk",  "Bicycle",
};
constexpr std::string_view kColors[] = {
    "red",    "orange", "yellow", "green",  "blue", "indigo", "violet", "purple",
    "pink",   "brown",  "black",  "white",  "gray", "teal",   "cyan",   "magenta",
    "maroon", "navy",   "olive",  "silver", "gold", "beige",  "coral",  "lavender",
};
// Domains reserved for examples, so the addresses belong to nobody.
constexpr std::string_view kEmailDomains[] = {"example.com", "example.org", "example.net"};
// Entries are lower-case ASCII letters only. GenSentence capitalises the first of them, and GenUrl
// puts them into a host name and a path without any escaping.
constexpr std::string_view kLorem[] = {
    "lorem",      "ipsum",        "dolor",
    "sit",        "amet",         "consectetur",
    "adipiscing", "elit",         "sed",
    "do",         "eiusmod",      "tempor",
    "incididunt", "ut",           "labore",
    "et",         "dolore",       "magna",
    "aliqua",     "enim",         "ad",
    "minim",      "veniam",       "quis",
    "nostrud",    "exercitation", "ullamco",
    "laboris",    "nisi",         "aliquip",
    "ex",         "ea",           "commodo",
    "consequat",  "duis",         "aute",
    "irure",      "in",           "reprehenderit",
    "voluptate",  "velit",        "esse",
    "cillum",     "fugiat",       "nulla",
    "pariatur",   "excepteur",    "sint",
    "occaecat",   "cupidatat",    "non",
    "proident",   "sunt",         "culpa",
    "qui",        "officia",      "deserunt",
    "mollit",     "anim",         "id",
    "est",        "laborum",
};

// N comes from the array's type, so a table can grow without a count to keep in step. The draw is
// an index, though: adding, removing or moving an entry changes what a fixed seed produces.
template <size_t N>
std::string_view Pick(Rng& r, const std::string_view (&list)[N]) {
  return list[r.Uint64n(N)];
}

// Changes ASCII letters only and doesn't depend on the locale; other bytes pass through.
void AppendLower(std::string* out, std::string_view s) {
  for (char c : s) {
    out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
}

void AppendInt(std::string* out, int64_t v) {
  // Room for the longest value, a sign and 19 digits. The digits are written from the back, lowest
  // first.
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  // Negating in unsigned arithmetic also covers the smallest int64, whose magnitude 2^63 doesn't
  // fit in a signed one: 0 - 2^63 modulo 2^64 is 2^63 again.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // A do loop, so that zero still yields one digit.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) *--p = '-';
  out->append(p, static_cast<size_t>(end - p));
}

// Writes v in at least width digits: 7 with width 2 gives one digit, then one '0' in front, "07".
// A wider number is not cut, and a negative one is written as zero, so callers must keep v in
// range. buf holds the digits in reverse, and they are taken off its end.
void AppendPadded(std::string* out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = static_cast<uint64_t>(v < 0 ? 0 : v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int i = n; i < width; i++) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

// Leading zeros can occur, so the result is a string of n digits and not a number: a postcode may
// read 00042.
void AppendDigits(Rng& r, std::string* out, int n) {
  for (int i = 0; i < n; i++) out->push_back(static_cast<char>('0' + r.Uint64n(10)));
}

// A uniform integer in [lo, hi]; lo <= hi. The span is computed unsigned so that the whole
// 64-bit range works.
int64_t Between(Rng& r, int64_t lo, int64_t hi) {
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  // For the whole 64-bit range span + 1 would wrap to 0, so a raw draw is used there; every 64-bit
  // value is then a valid offset.
  const uint64_t k =
      span == std::numeric_limits<uint64_t>::max() ? r.Uint64() : r.Uint64n(span + 1);
  // The sum wraps modulo 2^64, which gives the right signed value. For lo = -2 and hi = 3 the span
  // is 5, k runs from 0 to 5 and the results from -2 to 3.
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + k);
}

// --- argument errors ---

Error ArgCount(std::string_view gen, std::string_view synopsis, size_t got) {
  return Errorf("fakedata: generator %q takes %s, got %d argument(s)", gen, synopsis,
                static_cast<int64_t>(got));
}

Result<int64_t> IntArg(std::string_view gen, std::string_view what, std::string_view arg) {
  Result<int64_t> v = ParseInt(arg, 10, 64);
  if (!v) return Fail(Errorf("fakedata: generator %q: %s %q is not an integer", gen, what, arg));
  return *v;
}

Result<double> FloatArg(std::string_view gen, std::string_view what, std::string_view arg) {
  Result<double> v = ParseFloat(arg, 64);
  // A finite number minus itself is 0, while NaN and the infinities give NaN, which equals
  // nothing. !v has to come first, since *v is undefined on an error.
  if (!v || !(*v - *v == 0)) {  // the second test refuses NaN and the infinities
    return Fail(Errorf("fakedata: generator %q: %s %q is not a finite number", gen, what, arg));
  }
  return *v;
}

// The count argument of the word generators: none gives def.
Result<int64_t> CountArg(std::string_view gen, Args args, int64_t def) {
  // {words} and {words:} both arrive here without arguments, because ExpandToken passes none when
  // nothing follows the colon.
  if (args.empty()) return def;
  if (args.size() != 1) return Fail(ArgCount(gen, "at most 1 argument (count)", args.size()));
  Result<int64_t> v = ParseInt(args[0], 10, 64);
  if (!v || *v < 1 || *v > kMaxCount) {
    return Fail(Errorf("fakedata: generator %q: count %q is not an integer from 1 to %d", gen,
                       args[0], kMaxCount));
  }
  return *v;
}

Status NoArgs(std::string_view gen, Args args) {
  if (!args.empty()) return Fail(ArgCount(gen, "no arguments", args.size()));
  return Ok();
}

// Days since 1970-01-01 of a "YYYY-MM-DD" date.
Result<int64_t> DateArg(std::string_view gen, std::string_view what, std::string_view arg) {
  // One exit for all malformed dates. It returns a std::unexpected, which converts to the Result
  // of this function.
  auto bad = [&] {
    return Fail(Errorf("fakedata: generator %q: %s %q is not a date of the form YYYY-MM-DD", gen,
                       what, arg));
  };
  // The length is tested first, which makes the fixed positions used from here on valid.
  if (arg.size() != 10 || arg[4] != '-' || arg[7] != '-') return bad();
  int vals[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int f = 0; f < 3; f++) {
    for (size_t i = starts[f]; i < starts[f] + lens[f]; i++) {
      if (arg[i] < '0' || arg[i] > '9') return bad();
      // Builds the number digit by digit; the year 2024 goes through 2, 20, 202 and 2024. With at
      // most four digits it can't overflow.
      vals[f] = vals[f] * 10 + (arg[i] - '0');
    }
  }
  // The month is checked before DaysIn is called with it. DaysIn takes the month first and then
  // the year, which it needs for February: 2023-02-29 has the right form but is refused here.
  if (vals[1] < 1 || vals[1] > 12 || vals[2] < 1 || vals[2] > timeutil::DaysIn(vals[1], vals[0])) {
    return bad();
  }
  return timeutil::DaysFromCivil(vals[0], vals[1], vals[2]);
}

// Seconds since the epoch of an RFC 3339 time between the years 0 and 9999.
Result<int64_t> TimeArg(std::string_view gen, std::string_view what, std::string_view arg) {
  Result<timeutil::Time> t = timeutil::ParseRFC3339(arg);
  if (!t) {
    return Fail(Errorf("fakedata: generator %q: %s %q is not an RFC 3339 time: %w", gen, what, arg,
                       t.error()));
  }
  // The year is judged in UTC because the output is in UTC. 9999-12-31T23:59:59-01:00 looks fine
  // as written but falls in the year 10000, which AppendPadded would print with five digits; a
  // year below 0 would be printed as 0000.
  const timeutil::Civil c = t->UTC().ToCivil();
  if (c.year < 0 || c.year > 9999) {
    return Fail(
        Errorf("fakedata: generator %q: %s %q is outside the years 0000 to 9999", gen, what, arg));
  }
  return t->Unix();
}

void AppendDate(std::string* out, int64_t days) {
  const timeutil::CivilDate d = timeutil::CivilFromDays(days);
  AppendPadded(out, d.year, 4);
  out->push_back('-');
  AppendPadded(out, d.month, 2);
  out->push_back('-');
  AppendPadded(out, d.day, 2);
}

// C++ division rounds toward zero, but a time before 1970 belongs to the day below. For -1 and
// 86400 the quotient is 0 and the remainder -1; the signs differ, so q becomes -1. GenDatetime
// then gets secs = -1 + 86400 = 86399, the last second of 1969-12-31. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

// --- generators (each reads all its arguments before it appends anything) ---

Status GenBool(Rng& r, Args a, std::string* out) {
  // A surplus argument is an error and isn't ignored: {bool:x} makes the whole expansion fail. The
  // test comes before the draw, so a refused token leaves r where it was.
  if (auto st = NoArgs("bool", a); !st) return st;
  out->append((r.Uint64() & 1) != 0 ? "true" : "false");
  return Ok();
}

Status GenCity(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("city", a); !st) return st;
  out->append(Pick(r, kCities));
  return Ok();
}

Status GenColor(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("color", a); !st) return st;
  out->append(Pick(r, kColors));
  return Ok();
}

Status GenCompany(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("company", a); !st) return st;
  // Each Pick stands in a statement of its own, which fixes the order of the draws. As arguments
  // of one call they could run in either order, and a seed would no longer give the same text with
  // every compiler.
  out->append(Pick(r, kLastNames));
  out->push_back(' ');
  out->append(Pick(r, kCompanySuffixes));
  return Ok();
}

Status GenCountry(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("country", a); !st) return st;
  out->append(Pick(r, kCountries));
  return Ok();
}

constexpr int64_t kDefaultDateLo = 10957;  // 2000-01-01
constexpr int64_t kDefaultDateHi = 22280;  // 2030-12-31

Status GenDate(Rng& r, Args a, std::string* out) {
  int64_t lo = kDefaultDateLo, hi = kDefaultDateHi;
  if (a.size() == 2) {
    Result<int64_t> l = DateArg("date", "start", a[0]);
    if (!l) return Fail(l.error());
    Result<int64_t> h = DateArg("date", "end", a[1]);
    if (!h) return Fail(h.error());
    lo = *l;
    hi = *h;
    // Between needs lo <= hi. Equal bounds are fine and give that one day.
    if (lo > hi) {
      return Fail(Errorf("fakedata: generator %q: start %q is after end %q", "date", a[0], a[1]));
    }
  } else if (!a.empty()) {
    return Fail(ArgCount("date", "0 or 2 arguments (start,end)", a.size()));
  }
  AppendDate(out, Between(r, lo, hi));
  return Ok();
}

Status GenDatetime(Rng& r, Args a, std::string* out) {
  // Seconds since the epoch. The 86399 added to the high end makes its whole day count.
  int64_t lo = kDefaultDateLo * 86400, hi = kDefaultDateHi * 86400 + 86399;
  if (a.size() == 2) {
    Result<int64_t> l = TimeArg("datetime", "start", a[0]);
    if (!l) return Fail(l.error());
    Result<int64_t> h = TimeArg("datetime", "end", a[1]);
    if (!h) return Fail(h.error());
    lo = *l;
    hi = *h;
    if (lo > hi) {
      return Fail(
          Errorf("fakedata: generator %q: start %q is after end %q", "datetime", a[0], a[1]));
    }
  } else if (!a.empty()) {
    return Fail(ArgCount("datetime", "0 or 2 arguments (start,end)", a.size()));
  }
  const int64_t t = Between(r, lo, hi);
  // Splits the second into a day number and a time of day. Rounding down keeps secs within 0 to
  // 86399 for times before 1970 too.
  const int64_t days = FloorDiv(t, 86400);
  const int64_t secs = t - days * 86400;
  AppendDate(out, days);
  out->push_back('T');
  AppendPadded(out, secs / 3600, 2);
  out->push_back(':');
  AppendPadded(out, secs / 60 % 60, 2);
  out->push_back(':');
  AppendPadded(out, secs % 60, 2);
  out->push_back('Z');
  return Ok();
}

Status GenEmail(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("email", a); !st) return st;
  AppendLower(out, Pick(r, kFirstNames));
  out->push_back('.');
  AppendLower(out, Pick(r, kLastNames));
  AppendInt(out, Between(r, 1, 99));
  out->push_back('@');
  out->append(Pick(r, kEmailDomains));
  return Ok();
}

Status GenFirstname(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("firstname", a); !st) return st;
  out->append(Pick(r, kFirstNames));
  return Ok();
}

Status GenFloat(Rng& r, Args a, std::string* out) {
  double lo = 0, hi = 1;
  if (a.size() == 2) {
    Result<double> l = FloatArg("float", "min", a[0]);
    if (!l) return Fail(l.error());
    Result<double> h = FloatArg("float", "max", a[1]);
    if (!h) return Fail(h.error());
    lo = *l;
    hi = *h;
    if (lo > hi)
      return Fail(Errorf("fakedata: generator %q: min %q is above max %q", "float", a[0], a[1]));
  } else if (!a.empty()) {
    return Fail(ArgCount("float", "0 or 2 arguments (min,max)", a.size()));
  }
  const double u = r.Float64();
  double v = lo * (1 - u) + hi * u;  // never overflows, unlike lo + (hi - lo) * u
  // Rounding in the two products and their sum can land just outside the bounds, so the result is
  // clamped to keep min and max true limits.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  AppendFloat(out, v, 'g', -1);
  return Ok();
}

Status GenIpv4(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("ipv4", a); !st) return st;
  // One draw serves all four parts: the low 32 bits are used, lowest byte first. x = 0x0100007f
  // would give 127.0.0.1. No range is left out, so the parts run from 0 to 255.
  const uint64_t x = r.Uint64();
  for (int i = 0; i < 4; i++) {
    if (i > 0) out->push_back('.');
    AppendInt(out, static_cast<int64_t>((x >> (8 * i)) & 0xff));
  }
  return Ok();
}

Status GenJobtitle(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("jobtitle", a); !st) return st;
  out->append(Pick(r, kJobLevels));
  out->push_back(' ');
  out->append(Pick(r, kJobAreas));
  out->push_back(' ');
  out->append(Pick(r, kJobRoles));
  return Ok();
}

Status GenLastname(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("lastname", a); !st) return st;
  out->append(Pick(r, kLastNames));
  return Ok();
}

Status GenName(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("name", a); !st) return st;
  out->append(Pick(r, kFirstNames));
  out->push_back(' ');
  out->append(Pick(r, kLastNames));
  return Ok();
}

Status GenNumber(Rng& r, Args a, std::string* out) {
  int64_t lo = 0, hi = 100;
  if (a.size() == 2) {
    Result<int64_t> l = IntArg("number", "min", a[0]);
    if (!l) return Fail(l.error());
    Result<int64_t> h = IntArg("number", "max", a[1]);
    if (!h) return Fail(h.error());
    lo = *l;
    hi = *h;
    if (lo > hi) {
      return Fail(Errorf("fakedata: generator %q: min %d is above max %d", "number", lo, hi));
    }
  } else if (!a.empty()) {
    return Fail(ArgCount("number", "0 or 2 arguments (min,max)", a.size()));
  }
  AppendInt(out, Between(r, lo, hi));
  return Ok();
}

Status GenPhone(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("phone", a); !st) return st;
  // The first digit of each of the two leading groups runs from 2 to 9; the other digits are free.
  out->push_back(static_cast<char>('2' + r.Uint64n(8)));
  AppendDigits(r, out, 2);
  out->push_back('-');
  out->push_back(static_cast<char>('2' + r.Uint64n(8)));
  AppendDigits(r, out, 2);
  out->push_back('-');
  AppendDigits(r, out, 4);
  return Ok();
}

Status GenPostcode(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("postcode", a); !st) return st;
  AppendDigits(r, out, 5);
  return Ok();
}

Status GenProduct(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("product", a); !st) return st;
  out->append(Pick(r, kProductAdjectives));
  out->push_back(' ');
  out->append(Pick(r, kProductMaterials));
  out->push_back(' ');
  out->append(Pick(r, kProductNouns));
  return Ok();
}

void AppendWords(Rng& r, std::string* out, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    if (i > 0) out->push_back(' ');
    out->append(Pick(r, kLorem));
  }
}

Status GenSentence(Rng& r, Args a, std::string* out) {
  Result<int64_t> n = CountArg("sentence", a, 8);
  if (!n) return Fail(n.error());
  // out may already hold text from earlier in the template, so the sentence's first letter is at
  // start and not at 0. CountArg allows no count below 1, so there is a letter at that place.
  const size_t start = out->size();
  AppendWords(r, out, *n);
  // Taken after AppendWords and last used before push_back, since growing the string can move its
  // buffer and leave the reference dangling.
  char& first = (*out)[start];
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  out->push_back('.');
  return Ok();
}

Status GenStreet(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("street", a); !st) return st;
  AppendInt(out, Between(r, 1, 9999));
  out->push_back(' ');
  out->append(Pick(r, kStreetNames));
  out->push_back(' ');
  out->append(Pick(r, kStreetSuffixes));
  return Ok();
}

Status GenUrl(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("url", a); !st) return st;
  out->append("https://");
  out->append(Pick(r, kLorem));
  out->append(".example.com/");
  out->append(Pick(r, kLorem));
  return Ok();
}

Status GenUsername(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("username", a); !st) return st;
  // Only the initial is used; the draw is the same as for a full first name.
  AppendLower(out, Pick(r, kFirstNames).substr(0, 1));
  AppendLower(out, Pick(r, kLastNames));
  AppendInt(out, Between(r, 1, 999));
  return Ok();
}

Status GenUuid(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("uuid", a); !st) return st;
  uint64_t hi = r.Uint64(), lo = r.Uint64();
  // Clears and sets bits 12 to 15 of hi. The loop below prints them as hex digit 12 (shift 60 - 48
  // = 12), the first digit of the third group, which is therefore always 4.
  hi = (hi & ~0xf000ULL) | 0x4000ULL;        // version 4
  // Sets the top two bits of lo to binary 10, so the first digit of the fourth group is 8, 9, a or
  // b.
  lo = (lo & ~(3ULL << 62)) | (2ULL << 62);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[36];
  int p = 0;
  // Walks the 32 hex digits from the highest down, 16 from hi and then 16 from lo. The dashes go
  // in before digits 8, 12, 16 and 20, which makes 32 + 4 = 36 characters and fills buf exactly.
  for (int i = 0; i < 32; i++) {
    if (i == 8 || i == 12 || i == 16 || i == 20) buf[p++] = '-';
    const uint64_t word = i < 16 ? hi : lo;
    const int shift = 60 - 4 * (i % 16);
    buf[p++] = kHex[(word >> shift) & 0xf];
  }
  out->append(buf, sizeof buf);
  return Ok();
}

Status GenWord(Rng& r, Args a, std::string* out) {
  if (auto st = NoArgs("word", a); !st) return st;
  out->append(Pick(r, kLorem));
  return Ok();
}

Status GenWordlist(Rng& r, Args a, std::string* out) {
  Result<int64_t> n = CountArg("wordlist", a, 3);
  if (!n) return Fail(n.error());
  out->push_back('[');
  AppendWords(r, out, *n);
  out->push_back(']');
  return Ok();
}

Status GenWords(Rng& r, Args a, std::string* out) {
  Result<int64_t> n = CountArg("words", a, 3);
  if (!n) return Fail(n.error());
  AppendWords(r, out, *n);
  return Ok();
}

// The registry, sorted by name (a test checks the order, which Lookup's binary search needs).
constexpr GeneratorInfo kInfos[] = {
    {"bool", "bool", "", "{bool}", "true or false"},
    {"city", "string", "", "{city}", "a city name"},
    {"color", "string", "", "{color}", "a colour name in lower case"},
    {"company", "string", "", "{company}", "a company name"},
    {"country", "string", "", "{country}", "a country name"},
    {"date", "time", "[start,end]", "{date:2024-01-01,2024-12-31}",
     "a day from start to end inclusive, as YYYY-MM-DD (default 2000-01-01 to 2030-12-31)"},
    {"datetime", "time", "[start,end]", "{datetime:2024-01-01T00:00:00Z,2024-01-31T23:59:59Z}",
     "a second from start to end inclusive (RFC 3339 times), in UTC as YYYY-MM-DDTHH:MM:SSZ "
     "(default 2000-01-01T00:00:00Z to 2030-12-31T23:59:59Z)"},
    {"email", "string", "", "{email}", "an e-mail address under example.com, .org or .net"},
    {"firstname", "string", "", "{firstname}", "a first name"},
    {"float", "float64", "[min,max]", "{float:0.5,99.5}",
     "a number from min to max (default 0 to 1), shortest exact decimal form"},
    {"ipv4", "string", "", "{ipv4}", "an IPv4 address in dotted form"},
    {"jobtitle", "string", "", "{jobtitle}", "a job title"},
    {"lastname", "string", "", "{lastname}", "a last name"},
    {"name", "string", "", "{name}", "a full name: first name and last name"},
    {"number", "int", "[min,max]", "{number:1,100}",
     "an integer from min to max inclusive (default 0 to 100)"},
    {"phone", "string", "", "{phone}", "a phone number NXX-NXX-XXXX"},
    {"postcode", "string", "", "{postcode}", "a five-digit postal code"},
    {"product", "string", "", "{product}", "a product name: adjective, material, noun"},
    {"sentence", "string", "[count]", "{sentence:6}",
     "count lorem words (default 8, at most 100), capitalised, ending in a full stop"},
    {"street", "string", "", "{street}", "a street address: house number, name, suffix"},
    {"url", "string", "", "{url}", "an https URL under example.com"},
    {"username", "string", "", "{username}", "a user name: initial, last name, number"},
    {"uuid", "string", "", "{uuid}", "a random (version 4) UUID"},
    {"word", "string", "", "{word}", "one lorem word"},
    {"wordlist", "[]string", "[count]", "{wordlist:3}",
     "a list of count lorem words (default 3, at most 100), shown as [a b c]; not a scalar, so "
     "templates of fields refuse it"},
    {"words", "string", "[count]", "{words:4}",
     "count lorem words separated by blanks (default 3, at most 100)"},
};
// Matched to kInfos by position alone: ExpandToken uses the index found there to call the function
// here. The assertion below compares lengths only, so two swapped entries would compile and run
// the wrong generator. Add a new one at the same place in both tables.
constexpr GenFn kFns[] = {
    GenBool,     GenCity,      GenColor,    GenCompany,  GenCountry,  GenDate,     GenDatetime,
    GenEmail,    GenFirstname, GenFloat,    GenIpv4,     GenJobtitle, GenLastname, GenName,
    GenNumber,   GenPhone,     GenPostcode, GenProduct,  GenSentence, GenStreet,   GenUrl,
    GenUsername, GenUuid,      GenWord,     GenWordlist, GenWords,
};
static_assert(std::size(kInfos) == std::size(kFns));

// The index of the generator named name, or -1.
int IndexOf(std::string_view name) {
  const GeneratorInfo* end = std::end(kInfos);
  const GeneratorInfo* it =
      std::lower_bound(std::begin(kInfos), end, name,
                       [](const GeneratorInfo& g, std::string_view n) { return g.Name < n; });
  // lower_bound gives the first name not below the one sought, so an unknown name still lands on
  // some entry or on end. "cat" would land on "city" and is turned down here.
  if (it == end || it->Name != name) return -1;
  return static_cast<int>(it - std::begin(kInfos));
}

// Draws once for '#' or '?' and not at all for other characters, so plain text doesn't advance r.
// For '?', k from 0 to 25 gives A to Z and k from 26 to 51 gives a to z.
inline char Replaced(Rng& r, char c) {
  if (c == '#') return static_cast<char>('0' + r.Uint64n(10));
  if (c == '?') {
    const uint64_t k = r.Uint64n(52);
    return static_cast<char>(k < 26 ? 'A' + k : 'a' + (k - 26));
  }
  return c;
}

void AppendReplaced(Rng& r, std::string_view s, std::string* out) {
  for (char c : s) out->push_back(Replaced(r, c));
}

// Used on arguments only. The generator's name is not trimmed, so a token such as { bool} counts
// as unknown.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Expands one token whose inner text (braces excluded, "#" and "?" already replaced) is inner.
Status ExpandToken(Rng& r, std::string_view inner, std::string* out) {
  // Only the first colon separates the name from the arguments, so the times given to datetime can
  // contain colons. Without a colon, substr with npos takes the whole text as the name.
  const size_t colon = inner.find(':');
  const std::string_view name = inner.substr(0, colon);
  const int g = IndexOf(name);
  // An unknown name is no error: the token is put back with its braces, so text such as {"id":1}
  // comes through unchanged. Any "#" or "?" inside has already been replaced by then.
  if (g < 0) {
    out->push_back('{');
    out->append(inner);
    out->push_back('}');
    return Ok();
  }
  std::array<std::string_view, kMaxArgs> args;
  size_t n = 0;
  if (colon != std::string_view::npos && colon + 1 < inner.size()) {
    std::string_view rest = inner.substr(colon + 1);
    for (;;) {
      const size_t comma = rest.find(',');
      // Tested before the store, so the array can't be overrun: eight arguments are accepted and a
      // ninth fails. An empty piece still counts, so {number:1,} passes two arguments, the second
      // one empty.
      if (n == kMaxArgs) {
        return Fail(Errorf("fakedata: generator %q: more than %d arguments", name,
                           static_cast<int64_t>(kMaxArgs)));
      }
      args[n++] = TrimBlanks(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The arguments are views into inner, so the text behind it has to stay alive until the call
  // returns.
  return kFns[g](r, Args(args.data(), n), out);
}

}  // namespace

std::span<const GeneratorInfo> Generators() { return kInfos; }

const GeneratorInfo* Lookup(std::string_view name) {
  const int g = IndexOf(name);
  // Points into a constant table, so the result stays valid for the whole run and the caller frees
  // nothing.
  return g < 0 ? nullptr : &kInfos[g];
}

namespace {
uint64_t ResolveSeed(uint64_t seed) {
  // Zero stands for "choose a seed"; any other value is used as it is, which is what makes a run
  // repeatable. The result is never zero.
  if (seed != 0) return seed;
  uint8_t bytes[8];
  if (random::SecureBytes(bytes)) {
    std::memcpy(&seed, bytes, sizeof seed);
  }
  // The secure source failed (or gave zero): the process-wide source is itself seeded from
  // secure bytes, so it still gives an unpredictable seed.
  while (seed == 0) seed = random::Seed64();
  return seed;
}
}  // namespace

// rng_ is built from seed_, the resolved value, and not from the parameter, which may be zero.
// Members are initialised in the order of their declaration, so seed_ has to be declared before
// rng_.
Generator::Generator(uint64_t seed) : seed_(ResolveSeed(seed)), rng_(seed_) {}

Result<std::string> Generator::Expand(std::string_view tmpl) {
  std::string out;
  if (Status st = ExpandAppend(tmpl, &out); !st) return Fail(st.error());
  return out;
}

Status Generator::ExpandAppend(std::string_view tmpl, std::string* out) {
  // The caller's text before this point is kept; an error later cuts the string back to here.
  const size_t start = out->size();
  out->reserve(start + tmpl.size() + 32);
  // Held for the whole template, so that draws from the shared rng_ for one expansion are not
  // mixed with those of another thread.
  std::lock_guard<std::mutex> lock(mu_);
  // A thread running under an installed source (repeatable runs) draws from it, so that its
  // renders do not depend on what other threads drew from the shared generator.
  Rng* installed = random::random_internal::InstalledSource();
  Rng& r = installed != nullptr ? *installed : rng_;
  std::string spill;  // a long token's replaced inner text; stays empty (no allocation) else
  size_t i = 0;
  const size_t n = tmpl.size();
  while (i < n) {
    const char c = tmpl[i];
    if (c != '{') {
      char d = Replaced(r, c);
      // Applies to the first character of the template alone. A '0' there, drawn or written, is
      // redrawn as 1 to 8 at the cost of one more draw. A zero that comes from a leading token
      // stays.
      if (i == 0 && d == '0') d = static_cast<char>('1' + r.Uint64n(8));
      out->push_back(d);
      i++;
      continue;
    }
    size_t j = i + 1;
    // Counts nested braces, so the token ends at the brace that matches its own: in "{a{b}c}" the
    // inner text is "a{b}c". The nested part is not expanded by itself.
    int64_t depth = 1;
    for (; j < n; j++) {
      if (tmpl[j] == '{') {
        depth++;
      } else if (tmpl[j] == '}') {
        if (depth == 1) break;
        depth--;
      }
    }
    if (j >= n) {  // unterminated: the rest as it is, digits and letters still drawn
      AppendReplaced(r, tmpl.substr(i), out);
      break;
    }
    std::string_view inner = tmpl.substr(i + 1, j - i - 1);
    char buf[256];
    // Most tokens have no marks and are read straight from the template without a copy. Marks are
    // replaced before the token is parsed, so {number:1,#} draws its own upper bound first. buf
    // lives for one pass of the loop, which is long enough because ExpandToken runs within it.
    if (inner.find_first_of("#?") != std::string_view::npos) {
      if (inner.size() <= sizeof buf) {
        for (size_t k = 0; k < inner.size(); k++) buf[k] = Replaced(r, inner[k]);
        inner = std::string_view(buf, inner.size());
      } else {
        spill.clear();
        AppendReplaced(r, inner, &spill);
        inner = spill;
      }
    }
    if (Status st = ExpandToken(r, inner, out); !st) {
      // Also removes what earlier tokens of this template appended. The draws already made are not
      // taken back, so the next expansion carries on from a later state of r.
      out->resize(start);
      return st;
    }
    i = j + 1;
  }
  return Ok();
}

}  // namespace fen::fakedata
