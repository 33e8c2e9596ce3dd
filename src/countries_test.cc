#include "countries.h"

#include "testlib.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// Wraps the filling of a caller's map, so that a test can hold its own copy as const and no test
// sees another's changes.
std::map<std::string, std::string> table()
{
    std::map<std::string, std::string> countries;
    fillcountries(countries);
    return countries;
}

TEST(Countries, TableHoldsTwoLowerCaseLetterCodesOnly)
{
    const auto countries = table();
    // The 249 codes of ISO 3166-1, less the six that departures leaves out, plus an and uk, make
    // 245. Adding or dropping a row changes this number too.
    EXPECT_EQ(countries.size(), 245U);
    for (const auto &[code, name] : countries) {
        EXPECT_EQ(code.size(), 2U) << code;
        // A plain range, unlike islower, depends on no locale, and a byte of 0x80 or more fails it
        // whether char is signed or not.
        for (const char c : code)
            EXPECT_TRUE(c >= 'a' && c <= 'z') << code;
        EXPECT_FALSE(name.empty()) << code;
    }
}

TEST(Countries, TableFollowsProviderCodesNotCurrentIso)
{
    const auto countries = table();
    // A missing row makes at() throw, which fails the test, where operator[] would quietly add an
    // empty name.
    EXPECT_EQ(countries.at("uk"), "United Kingdom");
    EXPECT_EQ(countries.at("an"), "Netherlands Antilles");
    for (const char *absent : {"gb", "bq", "cw", "kp", "ss", "sx"})
        EXPECT_EQ(countries.count(absent), 0U) << absent;
    // These two names are spelled with a double quote where an apostrophe
    // would be; menus show them so.
    EXPECT_EQ(countries.at("ci"), "Cote d\"ivoire");
    EXPECT_EQ(countries.at("la"), "Lao People\"s Democratic Republic");
}

TEST(Countries, LookupUsesTheFirstTwoBytesExactly)
{
    const auto countries = table();
    // The dots are here because getdir hands them on with the other entries. The last case begins
    // with one accented letter of two bytes, which shows that bytes are counted and not
    // characters; u and d are too short to be a code.
    const struct {
        const char *name;
        const char *want;
    } cases[] = {
        {".", ""},
        {"..", ""},
        {"us", "United States"},
        {"us-nyc.example.ovpn", "United States"},
        {"US-nyc.ovpn", ""},
        {"uS", ""},
        {"uk-lon.ovpn", "United Kingdom"},
        {"gb-lon.ovpn", ""},
        {"de123.example-vpn.com.udp.ovpn", "Germany"},
        {"se-directory", "Sweden"},
        {"cl", "Chile"},
        {"u", ""},
        {"d", ""},
        {"d1.ovpn", ""},
        {"-de.ovpn", ""},
        {" de.ovpn", ""},
        {"\xc3\xa9s.ovpn", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(countryof(countries, c.name), c.want) << "name: " << c.name;
}

// Debian's iso-codes, kept by people who are not this table's: a row whose
// code or name has a typo no longer matches it.
const char isocodes[] = "/usr/share/iso-codes/json/iso_3166-1.json";

// Where the table departs from ISO 3166-1 on purpose; a name here is the
// table's own spelling, and nullptr marks an ISO code the table leaves out.
const struct {
    const char *code;
    const char *name;
    const char *why;
} departures[] = {
    {"an", "Netherlands Antilles", "dissolved in 2010, still in providers' file names"},
    {"uk", "United Kingdom", "what providers name British servers; ISO says gb"},
    {"gb", nullptr, "providers write uk, and gb files are shown with no country"},
    {"bq", nullptr, "the table predates the code (2010)"},
    {"cw", nullptr, "the table predates the code (2010)"},
    {"ss", nullptr, "the table predates the code (2011)"},
    {"sx", nullptr, "the table predates the code (2010)"},
    {"kp", nullptr, "left out by the table's first author"},
    {"ci", "Cote d\"ivoire", "spelled with a double quote for the apostrophe"},
    {"la", "Lao People\"s Democratic Republic", "spelled with a double quote for the apostrophe"},
    {"cv", "Cape Verde", "the name before 2013"},
    {"cd", "Congo, Democratic Republic", "shortened"},
    {"hm", "Heard Island & Mcdonald Islands", "shortened"},
    {"gs", "South Georgia And Sandwich Isl.", "shortened"},
    {"vc", "Saint Vincent And Grenadines", "shortened"},
    {"sh", "Saint Helena", "shortened"},
    {"mf", "Saint Martin", "shortened"},
    {"um", "United States Outlying Islands", "shortened"},
    {"kr", "Korea", "shortened"},
    {"ps", "Palestinian Territory, Occupied", "the name before 2013"},
    {"ly", "Libyan Arab Jamahiriya", "the name before 2011"},
    {"mk", "Macedonia", "the name before 2019"},
    {"sz", "Swaziland", "the name before 2018"},
    {"tr", "Turkey", "the name before 2022"},
};

// Case and the accents of Latin-1 letters folded, as the table has none.
std::string fold(const std::string &s)
{
    // U+00C0 to U+00FF, each by its base letter.
    static const char latin1[] = "aaaaaaaceeeeiiiidnooooo*ouuuuyts"
                                 "aaaaaaaceeeeiiiidnooooo/ouuuuyty";
    std::string folded;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // In UTF-8, U+00C0 to U+00FF are the byte 0xc3 and one more, whose low six bits are the
        // index into latin1. For e acute, 0xc3 0xa9, 0xa9 & 0x3f is 41, the tenth letter of the
        // second row, an e. A 0xc3 that ends the string has no second byte and is kept as it is.
        if ((c == 0xc3) && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[++i]);
            folded += latin1[next & 0x3fU];
        } else {
            folded += static_cast<char>(std::tolower(c));
        }
    }
    return folded;
}

// The JSON string that starts at the quote at, its backslash escapes undone;
// at is left just past its closing quote.
std::string jsonstring(const std::string &text, std::size_t &at)
{
    std::string value;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size())
            ++at;
        value += text[at];
    }
    ++at;
    return value;
}

// The "key": "value" pairs of one entry of the iso-codes JSON, each value
// with its backslash escapes undone. Every string is read whole, wherever it
// stands, so that a quote escaped in one (in an array, say) is never taken
// for the start of a key. Scanned by hand: with std::regex, this file took
// longer to compile than the other tests together, in every build.
std::vector<std::pair<std::string, std::string>> fields(const std::string &entry)
{
    std::vector<std::pair<std::string, std::string>> found;
    const auto blanks = [&entry](std::size_t at) {
        while (at < entry.size() && std::isspace(static_cast<unsigned char>(entry[at])) != 0)
            ++at;
        return at;
    };
    std::size_t at = entry.find('"');
    while (at < entry.size()) {
        std::string key = jsonstring(entry, at);
        at = blanks(at);
        if (at < entry.size() && entry[at] == ':') {
            at = blanks(at + 1);
            if (at < entry.size() && entry[at] == '"')
                found.emplace_back(std::move(key), jsonstring(entry, at));
        }
        at = entry.find('"', at);
    }
    return found;
}

// Code to names: the short one and, where ISO has them, the common and the
// official one.
std::map<std::string, std::set<std::string>> iso()
{
    std::ifstream in(isocodes);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::map<std::string, std::set<std::string>> names;
    for (std::size_t open = all.find('{', 1); open != std::string::npos;
         open = all.find('{', open + 1)) {
        const std::string entry = all.substr(open, all.find('}', open) - open);
        std::string code;
        std::set<std::string> named;
        for (const auto &[key, value] : fields(entry)) {
            if (key == "alpha_2")
                code = fold(value);
            else if (key == "name" || key == "common_name" || key == "official_name")
                named.insert(fold(value));
        }
        names[code] = named;
    }
    return names;
}

TEST(Countries, EveryRowIsIsoOrADeparture)
{
    // The list belongs to the system and not to this program, so its presence is checked before
    // iso() reads it.
    NEEDS(std::ifstream(isocodes).good(), isocodes, "iso-codes");
    const auto standard = iso();
    // Without this, a list that was cut short or laid out differently would be reported as a long
    // run of wrong rows.
    ASSERT_GE(standard.size(), 249U) << "no ISO 3166-1 list read from " << isocodes;
    std::map<std::string, const char *> departing;
    for (const auto &d : departures)
        departing[d.code] = d.name;

    std::map<std::string, std::string> countries;
    fillcountries(countries);
    for (const auto &[code, name] : countries) {
        const auto departure = departing.find(code);
        if (departure != departing.end()) {
            EXPECT_NE(departure->second, nullptr)
                << "row " << code << " " << name << ": listed as left out, yet in the table";
            // EXPECT_NE lets the test go on after a failure, and a string must not be compared
            // with a null pointer.
            if (departure->second != nullptr) {
                EXPECT_EQ(name, departure->second) << "row " << code << ", a listed departure";
            }
            // A departure is judged by its listed spelling, byte for byte, and not by ISO's names
            // as well, which it would mostly fail.
            continue;
        }
        const auto found = standard.find(code);
        if (found == standard.end()) {
            ADD_FAILURE() << "row " << code << " " << name << ": ISO 3166-1 has no code " << code;
            continue;
        }
        EXPECT_TRUE(found->second.count(fold(name)) == 1)
            << "row " << code << " \"" << name << "\": ISO 3166-1 names " << code << " "
            << testing::PrintToString(found->second);
    }
    // Departures that have lost their row. For an and uk this loop is needed, as ISO has neither
    // code and the loop below goes through ISO's codes.
    for (const auto &d : departures) {
        if (d.name != nullptr && countries.count(d.code) == 0) {
            ADD_FAILURE() << "row " << d.code << " " << d.name
                          << ": listed as a departure, yet the table has no row " << d.code;
        }
    }
    for (const auto &[code, names] : standard) {
        const auto departure = departing.find(code);
        // A missing row is accepted just when departures lists its code with a null name, as for
        // gb.
        if (countries.count(code) == 0 &&
            (departure == departing.end() || departure->second != nullptr)) {
            ADD_FAILURE() << "ISO 3166-1 code " << code << " " << testing::PrintToString(names)
                          << " has no row, and is not listed as left out";
        }
    }
}

} // namespace
