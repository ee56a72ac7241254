// The model formulas of the command: a table of formulas with the responses, effects,
// intercept and computed columns each must give, and malformed formulas with the
// token and position their message must name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "minihost/cli/formula.h"
#include "minihost/cli/restrict.h"

namespace {

// One row of the table: a formula that must parse and what its parse must give. Each list is
// compared in order, so a change in the order of effects or columns fails as much as a missing
// one.
struct FormulaCase {
    const char* text;
    std::vector<std::string> responses;
    // Effects stand in one string, separated by blanks, with a crossing written '*' where the
    // formula has ':'. The formula's own a*b is short for "a b a*b".
    const char* effects;  // in the design syntax
    bool intercept;
    std::vector<std::string> computed;  // names of computed columns
};

TEST(CliFormulaTest, FormulasGiveTheirResponsesEffectsAndColumns)
{
    // Single columns come before crossings whatever the written order: "b:a + a" gives "a b*a". A
    // crossing keeps its first spelling, and a repeat in another order adds nothing, so "b:a +
    // a:b" stays b*a. The last word on the intercept counts: "-1 + x + 1" has one. Blanks inside
    // I() are dropped from the name, so "I(x ^ 3)" becomes I(x^3).
    const FormulaCase cases[] = {
        {"y ~ x1 + x2 + g", {"y"}, "x1 x2 g", true, {}},
        {"y~x", {"y"}, "x", true, {}},
        {"y ~ a:b", {"y"}, "a*b", true, {}},
        {"y ~ a*b", {"y"}, "a b a*b", true, {}},
        {"y ~ a*b*c", {"y"}, "a b c a*b a*c b*c a*b*c", true, {}},
        {"y ~ a*b - a:b", {"y"}, "a b", true, {}},
        {"y ~ b:a + a", {"y"}, "a b*a", true, {}},
        {"y ~ a + a + b:a + a:b", {"y"}, "a b*a", true, {}},
        {"y ~ x - 1", {"y"}, "x", false, {}},
        {"y ~ 0 + x", {"y"}, "x", false, {}},
        {"y ~ -1 + x + 1", {"y"}, "x", true, {}},
        {"y ~ 1", {"y"}, "", true, {}},
        {"y ~ (a + b):c", {"y"}, "a*c b*c", true, {}},
        {"cbind(y1, y2, y3) ~ x", {"y1", "y2", "y3"}, "x", true, {}},
        {"y ~ log(x) + exp(x) + sqrt(z)", {"y"}, "log(x) exp(x) sqrt(z)", true, {"log(x)", "exp(x)", "sqrt(z)"}},
        {"y ~ x + I(x^2) + I(x ^ 3)", {"y"}, "x I(x^2) I(x^3)", true, {"I(x^2)", "I(x^3)"}},
        {"y ~ log(x) + log(x):g", {"y"}, "log(x) log(x)*g", true, {"log(x)"}},
        {"log(y) ~ x", {"log(y)"}, "x", true, {"log(y)"}},
        {"~ z", {}, "z", true, {}},
        {"~ 1", {}, "", true, {}},
        // Columns are matched without regard to case: two spellings are one effect.
        {"y ~ x + X + a:b + B:A", {"y"}, "x a*b", true, {}},
        {"y ~ x + g - X", {"y"}, "g", true, {}},
    };
    for (const FormulaCase& c : cases) {
        SCOPED_TRACE(c.text);
        cli::Formula f;
        std::string error;
        // An ASSERT leaves the whole test, so the rows after a formula that does not parse are not
        // checked in that run.
        ASSERT_TRUE(cli::parseFormula(c.text, f, error)) << error;
        EXPECT_EQ(f.responses, c.responses);
        EXPECT_EQ(cli::designEffects(f), c.effects);
        EXPECT_EQ(f.intercept, c.intercept);
        // Only the names are compared here. The list holds a column once however often it is used:
        // log(x) + log(x):g gives a single log(x), and a computed response such as log(y) is
        // listed too.
        std::vector<std::string> computed;
        for (const auto& col : f.computed) computed.push_back(col.name);
        EXPECT_EQ(computed, c.computed);
    }
}

TEST(CliFormulaTest, ComputedColumnsNameTheirFunctionSourceAndPower)
{
    cli::Formula f;
    std::string error;
    ASSERT_TRUE(cli::parseFormula("y ~ I(Length^-0.5) + sqrt(Age) + exp(Age)", f, error)) << error;
    // The size is asserted since the lines below index the list, which would read past its end if
    // a column were missing.
    ASSERT_EQ(f.computed.size(), 3u);
    EXPECT_EQ(f.computed[0].name, "I(Length^-0.5)");
    EXPECT_EQ(f.computed[0].function, "power");
    EXPECT_EQ(f.computed[0].source, "Length");
    // -0.5 has an exact binary value, so plain equality holds without a tolerance.
    EXPECT_EQ(f.computed[0].exponent, -0.5);
    EXPECT_EQ(f.computed[1].function, "sqrt");
    EXPECT_EQ(f.computed[2].function, "exp");
    EXPECT_EQ(f.computed[2].source, "Age");
    // The variables are the columns to read from the data, not the computed ones: the response,
    // then the sources in order of first use, with Age once although sqrt and exp both take it.
    EXPECT_EQ(cli::dataVariables(f), (std::vector<std::string>{"y", "Length", "Age"}));
}

TEST(CliFormulaTest, MalformedFormulasNameTheTokenAndPosition)
{
    // Positions count characters from 1, blanks included: in "y ~ x + + z" the second '+' is the
    // ninth. A crossing of a column with itself is reported at its operator, so "y ~ a*b*A" names
    // position 8, the second '*'.
    const struct {
        const char* text;
        const char* message;  // a part of the message
    } cases[] = {
        {"y x", "needs '~'"},
        {"y ~ x +", "ends where a term"},
        {"y ~ x + + z", "unexpected '+' at position 9"},
        {"y ~ (x + z", "ends where ')' was expected"},
        {"y ~ x)", "unexpected ')' at position 6"},
        {"y ~ foo(x)", "unknown function 'foo' at position 5"},
        {"y ~ x^2", "'^' at position 6 outside I()"},
        {"y ~ I(x)", "expected '^' at position 8"},
        {"y ~ x + 2", "a number other than 0 or 1 at position 9"},
        {"y ~ x $ z", "unexpected '$' at position 7"},
        {"cbind(y1 y2) ~ x", "expected ')' at position 10, found 'y2'"},
        {"y ~ x ~ z", "unexpected '~' at position 7"},
        {"y ~ I(x^2.5.5)", "malformed exponent '2.5.5' at position 7"},
        {"y ~ x:X", "'x' and 'X' crossed at position 6 name the same column"},
        {"y ~ (a + b):A", "'a' and 'A' crossed at position 12 name the same column"},
        {"y ~ a*b*A", "'a' and 'A' crossed at position 8 name the same column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cli::Formula f;
        std::string error;
        EXPECT_FALSE(cli::parseFormula(c.text, f, error));
        // The error must hold the expected part and also the formula as typed, so that a user sees
        // which text the position refers to.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
}

// Parentheses nest at most 100 deep, and a formula expands to at most 1000 effects:
// deeper nesting would only exhaust the stack, and a crossing of k factors has 2^k - 1
// effects.
TEST(CliFormulaTest, NestingAndExpansionAreBounded)
{
    // "y ~ " takes four characters, so the parenthesis of depth k is at position 4 + k, and the
    // 101st, the first one refused, at 105.
    const auto nested = [](size_t depth) {
        return "y ~ " + std::string(depth, '(') + "x" + std::string(depth, ')');
    };
    // Numbered names joined by a separator: joined("v", 3, "*") gives "v1*v2*v3".
    const auto joined = [](const char* prefix, size_t count, const char* separator) {
        std::string text;
        for (size_t k = 1; k <= count; ++k) text += (k > 1 ? separator : "") + std::string(prefix) + std::to_string(k);
        return text;
    };
    cli::Formula f;
    std::string error;
    ASSERT_TRUE(cli::parseFormula(nested(100), f, error)) << error;
    EXPECT_EQ(f.effects, (std::vector<std::vector<std::string>>{{"x"}}));
    EXPECT_FALSE(cli::parseFormula(nested(101), f, error));
    EXPECT_NE(error.find("nested more than 100 deep at position 105"), std::string::npos) << error;
    EXPECT_FALSE(cli::parseFormula(nested(200000), f, error));
    EXPECT_NE(error.find("nested more than 100 deep"), std::string::npos);

    ASSERT_TRUE(cli::parseFormula("y ~ " + joined("v", 9, "*"), f, error)) << error;
    EXPECT_EQ(f.effects.size(), 511u);  // 2^9 - 1
    // Nine factors give 511 effects, and the tenth would bring them to 1023. The error therefore
    // points at the last '*'; rfind counts from 0, hence the + 1.
    const std::string ten = "y ~ " + joined("v", 10, "*");
    EXPECT_FALSE(cli::parseFormula(ten, f, error));
    EXPECT_NE(error.find("more than 1000 effects at position " + std::to_string(ten.rfind('*') + 1)),
              std::string::npos)
        << error;
    EXPECT_FALSE(cli::parseFormula("y ~ " + joined("v", 40, "*"), f, error));  // no time spent on 2^40 terms

    // The limit itself is allowed: 1000 effects parse and 1001 do not.
    ASSERT_TRUE(cli::parseFormula("y ~ " + joined("v", 1000, "+"), f, error)) << error;
    EXPECT_EQ(f.effects.size(), 1000u);
    EXPECT_FALSE(cli::parseFormula("y ~ " + joined("v", 1001, "+"), f, error));
    EXPECT_NE(error.find("more than 1000 effects"), std::string::npos);
    // Each side has only 40 effects, so the limit must also hold for their product, reported at
    // the single ':'.
    const std::string square = "y ~ (" + joined("a", 40, "+") + "):(" + joined("b", 40, "+") + ")";
    EXPECT_FALSE(cli::parseFormula(square, f, error));  // 1600 crossed effects
    EXPECT_NE(error.find("more than 1000 effects at position " + std::to_string(square.find(':') + 1)),
              std::string::npos)
        << error;
}

TEST(CliRestrictionTest, RestrictionsGiveTheirTermsRelationAndRightHandSide)
{
    // An expected term. Component and column count from 1, and both are 1 where the text gives no
    // brackets.
    struct Term {
        std::string effect;
        int32_t component, column;
        double coefficient;
    };
    const struct {
        const char* text;
        std::vector<Term> terms;
        // The relation's code: 0 for = and ==, 1 for <, 2 for <=, 3 for > and 4 for >=.
        int32_t op;
        // Terms are gathered on the left and constants on the right: "x + 1 = 2*x" becomes -x =
        // -1, one term of coefficient -1 and a right-hand side of -1.
        double rhs;
    } cases[] = {
        {"x1 = 0.5", {{"x1", 1, 1, 1.0}}, 0, 0.5},
        {"x1[1] - x1[2] == 0", {{"x1", 1, 1, 1.0}, {"x1", 2, 1, -1.0}}, 0, 0.0},
        {"2*x + Intercept[2] >= 1", {{"x", 1, 1, 2.0}, {"Intercept", 2, 1, 1.0}}, 4, 1.0},
        {"g[1, 2] < 3 - 1", {{"g", 1, 2, 1.0}}, 1, 2.0},
        {"a:b <= x + 1", {{"a*b", 1, 1, 1.0}, {"x", 1, 1, -1.0}}, 2, 1.0},
        {"Scale[2] > 0.25", {{"Scale", 2, 1, 1.0}}, 3, 0.25},
        {"x + 1 = 2*x", {{"x", 1, 1, -1.0}}, 0, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cli::Restriction r;
        std::string error;
        ASSERT_TRUE(cli::parseRestriction(c.text, r, error)) << error;
        // The loop indexes both lists by the expected count, so the sizes must agree first.
        ASSERT_EQ(r.terms.size(), c.terms.size());
        for (size_t i = 0; i < c.terms.size(); ++i) {
            EXPECT_EQ(r.terms[i].effect, c.terms[i].effect);
            EXPECT_EQ(r.terms[i].component, c.terms[i].component);
            EXPECT_EQ(r.terms[i].column, c.terms[i].column);
            EXPECT_DOUBLE_EQ(r.terms[i].coefficient, c.terms[i].coefficient);
        }
        EXPECT_EQ(r.op, c.op);
        EXPECT_DOUBLE_EQ(r.rhs, c.rhs);
    }
    // In turn: no relation, nothing after it, a component below 1, an unclosed bracket, no effect
    // at all, and text left over after a complete restriction.
    for (const char* bad : {"x1", "x1 = ", "x[0] = 1", "x[1 = 2", "3 = 4", "x = 1 y"}) {
        SCOPED_TRACE(bad);
        cli::Restriction r;
        std::string error;
        EXPECT_FALSE(cli::parseRestriction(bad, r, error));
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
    // Numbers past the largest double, or sums past it, are refused rather than kept
    // as infinite or NaN coefficients and right-hand sides.
    for (const char* huge : {"x = 1e999", "1e999*x = 0", "x = 1e308 + 1e308", "1e308*x + 1e308*x = 1",
                             "x = 1e999 - 1e999"}) {
        SCOPED_TRACE(huge);
        cli::Restriction r;
        std::string error;
        // 1e308 fits in a double, whose largest value is about 1.8e308, but twice that does not,
        // so sums are tested as well as single numbers.
        EXPECT_FALSE(cli::parseRestriction(huge, r, error));
        EXPECT_NE(error.find("too large"), std::string::npos) << error;
    }
    cli::Restriction r;
    std::string error;
    // Large numbers alone are no error: the coefficients of x cancel to 0 without passing the
    // largest double, and 1.7e308 is still below it.
    ASSERT_TRUE(cli::parseRestriction("1e308*x - 1e308*x + y = 1.7e308", r, error)) << error;
    EXPECT_EQ(r.rhs, 1.7e308);
}

}  // namespace
