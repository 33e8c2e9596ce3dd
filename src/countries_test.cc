#include "countries.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> table()
{
    std::map<std::string, std::string> countries;
    fillcountries(countries);
    return countries;
}

TEST(Countries, TableHoldsTwoLowerCaseLetterCodesOnly)
{
    const auto countries = table();
    EXPECT_EQ(countries.size(), 245U);
    for (const auto &[code, name] : countries) {
        EXPECT_EQ(code.size(), 2U) << code;
        for (const char c : code)
            EXPECT_TRUE(c >= 'a' && c <= 'z') << code;
        EXPECT_FALSE(name.empty()) << code;
    }
}

TEST(Countries, TableFollowsProviderCodesNotCurrentIso)
{
    const auto countries = table();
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

} // namespace
