// The restriction parser: both sides are sums of [number '*'] parameter and numbers;
// everything is moved to the left, the constants to the right.
#include "minihost/cli/restrict.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "host/constraint.h"

namespace cli {
namespace {

class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    bool run(Restriction& out, std::string& error)
    {
        if (!side(out, 1.0)) return fail(error);
        skipBlanks();
        static const struct {
            const char* text;
            int32_t op;
        } ops[] = {{"<=", CON_LE}, {">=", CON_GE}, {"==", CON_EQ}, {"=", CON_EQ}, {"<", CON_LT}, {">", CON_GT}};
        bool found = false;
        for (const auto& o : ops) {
            if (text_.compare(at_, std::strlen(o.text), o.text) == 0) {
                out.op = o.op;
                at_ += std::strlen(o.text);
                found = true;
                break;
            }
        }
        if (!found) {
            message_ = at_ < text_.size() ? unexpected() : "a relation (=, <, <=, >, >=) is missing";
            return fail(error);
        }
        if (!side(out, -1.0)) return fail(error);
        skipBlanks();
        if (at_ < text_.size()) {
            message_ = unexpected();
            return fail(error);
        }
        if (out.terms.empty()) {
            message_ = "no parameter to restrict";
            return fail(error);
        }
        // A number past the largest double, or terms summing past it, restricts nothing.
        const auto finite = [](const RestrictionTerm& t) { return std::isfinite(t.coefficient); };
        if (!std::isfinite(out.rhs) || !std::all_of(out.terms.begin(), out.terms.end(), finite)) {
            message_ = "a number or a sum of numbers is too large";
            return fail(error);
        }
        return true;
    }

private:
    bool fail(std::string& error)
    {
        error = "malformed restriction '" + text_ + "': " + message_;
        return false;
    }
    std::string unexpected() const
    {
        return "unexpected '" + text_.substr(at_, 1) + "' at position " + std::to_string(at_ + 1);
    }
    void skipBlanks()
    {
        while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
    }
    // A decimal number as the data file writes one (digits, point, exponent; no
    // hexadecimal); the text after it is left to the caller.
    bool number(double& value)
    {
        skipBlanks();
        const char* begin = text_.c_str() + at_;
        const char* end = text_.c_str() + text_.size();
        if (!(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '.')) return false;
        const auto result = std::from_chars(begin, end, value, std::chars_format::general);
        if (result.ec == std::errc::invalid_argument) return false;
        // Beyond the double range: the same digits read by strtod give the infinity that
        // the check of the whole restriction refuses, or the 0 of an underflow.
        if (result.ec == std::errc::result_out_of_range) value = std::strtod(std::string(begin, result.ptr).c_str(), nullptr);
        at_ += static_cast<size_t>(result.ptr - begin);
        return true;
    }
    bool integer(int32_t& value)
    {
        skipBlanks();
        const size_t start = at_;
        while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) ++at_;
        if (at_ == start || at_ - start > 6) {
            message_ = at_ < text_.size() ? unexpected() : "the restriction ends inside [ ]";
            return false;
        }
        value = std::atoi(text_.substr(start, at_ - start).c_str());
        if (value < 1) {
            message_ = "components and columns count from 1 (position " + std::to_string(start + 1) + ")";
            return false;
        }
        return true;
    }
    bool expect(char c)
    {
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        message_ = at_ < text_.size() ? unexpected() + ", expected '" + std::string(1, c) + "'"
                                      : "the restriction ends where '" + std::string(1, c) + "' was expected";
        return false;
    }

    // A sum of terms; `sign` is +1 on the left of the relation and -1 on the right.
    bool side(Restriction& out, double sign)
    {
        bool first = true;
        for (;;) {
            skipBlanks();
            double s = sign;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
                if (text_[at_] == '-') s = -s;
                ++at_;
            } else if (!first) {
                return true;
            }
            first = false;
            if (!term(out, s)) return false;
        }
    }

    bool term(Restriction& out, double sign)
    {
        double coefficient = 1.0;
        const bool numeric = number(coefficient);
        skipBlanks();
        if (numeric) {
            if (at_ < text_.size() && text_[at_] == '*') {
                ++at_;
            } else {
                out.rhs -= sign * coefficient;  // a constant
                return true;
            }
        }
        skipBlanks();
        const size_t start = at_;
        while (at_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_' || text_[at_] == '.' ||
                text_[at_] == ':' || text_[at_] == '(' || text_[at_] == ')' || text_[at_] == '^'))
            ++at_;
        if (at_ == start || !(std::isalpha(static_cast<unsigned char>(text_[start])) || text_[start] == '_')) {
            at_ = start;
            message_ = at_ < text_.size() ? unexpected() : "the restriction ends where a parameter was expected";
            return false;
        }
        RestrictionTerm t;
        t.effect = text_.substr(start, at_ - start);
        for (char& c : t.effect)
            if (c == ':') c = '*';
        t.coefficient = sign * coefficient;
        skipBlanks();
        if (at_ < text_.size() && text_[at_] == '[') {
            ++at_;
            t.indexed = true;
            if (!integer(t.component)) return false;
            skipBlanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                if (!integer(t.column)) return false;
            }
            if (!expect(']')) return false;
        }
        for (RestrictionTerm& u : out.terms) {
            if (u.effect == t.effect && u.component == t.component && u.column == t.column) {
                u.coefficient += t.coefficient;
                return true;
            }
        }
        out.terms.push_back(t);
        return true;
    }

    std::string text_;
    size_t at_ = 0;
    std::string message_;
};

// A parameter of a restriction: its effect (names compared without regard to case),
// component and column.
using ParameterKey = std::tuple<std::string, int32_t, int32_t>;

ParameterKey keyOf(const RestrictionTerm& t)
{
    std::string effect = t.effect;
    for (char& c : effect) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return {effect, t.component, t.column};
}

// The range one parameter is held to: its bounds, each open (strict) or closed.
struct Interval {
    double lower = -HUGE_VAL, upper = HUGE_VAL;
    bool lowerOpen = false, upperOpen = false;

    void atLeast(double v, bool open)
    {
        if (v > lower || (v == lower && open)) lower = v, lowerOpen = open;
    }
    void atMost(double v, bool open)
    {
        if (v < upper || (v == upper && open)) upper = v, upperOpen = open;
    }
    bool empty() const { return lower > upper || (lower == upper && (lowerOpen || upperOpen)); }
};

// Relative size below which an eliminated coefficient or right-hand side counts as 0.
constexpr double kEliminationTolerance = 1e-10;

// Whether the restrictions can all hold (a check of the equalities by elimination and of
// the bounds on single parameters, not a full test of the inequalities together).
bool compatible(const std::vector<Restriction>& restrictions)
{
    std::map<ParameterKey, size_t> index;
    for (const Restriction& r : restrictions)
        for (const RestrictionTerm& t : r.terms) index.emplace(keyOf(t), index.size());
    const size_t n = index.size();
    std::vector<std::vector<double>> equalities;  // coefficients, then the right-hand side
    std::vector<Interval> ranges(n);
    for (const Restriction& r : restrictions) {
        std::vector<double> row(n + 1, 0.0);
        for (const RestrictionTerm& t : r.terms) row[index[keyOf(t)]] += t.coefficient;
        row[n] = r.rhs;
        const auto nonzero = static_cast<size_t>(std::count_if(row.begin(), row.end() - 1, [](double c) { return c != 0.0; }));
        if (nonzero == 0) continue;  // the engine refuses or ignores it, naming it
        if (r.op == CON_EQ) {
            equalities.push_back(row);
            continue;
        }
        if (nonzero != 1) continue;
        const size_t k = static_cast<size_t>(std::find_if(row.begin(), row.end() - 1, [](double c) { return c != 0.0; }) - row.begin());
        const double bound = r.rhs / row[k];
        const bool open = r.op == CON_LT || r.op == CON_GT;
        const bool below = (r.op == CON_LT || r.op == CON_LE) == (row[k] > 0);
        if (below) ranges[k].atMost(bound, open);
        else ranges[k].atLeast(bound, open);
    }
    // Gauss-Jordan elimination with partial pivoting over the equalities. Coefficients
    // and right-hand sides are compared with their own sizes: a large constant
    // (x = 1e308) leaves a coefficient of 1 a pivot.
    double scale = 0.0, rhsScale = 0.0;
    for (const auto& row : equalities) {
        for (size_t j = 0; j < n; ++j) scale = std::max(scale, std::fabs(row[j]));
        rhsScale = std::max(rhsScale, std::fabs(row[n]));
    }
    const double tiny = kEliminationTolerance * std::max(scale, 1.0);
    const double tinyRhs = kEliminationTolerance * std::max(rhsScale, 1.0);
    size_t pivotRow = 0;
    for (size_t col = 0; col < n && pivotRow < equalities.size(); ++col) {
        size_t best = pivotRow;
        for (size_t i = pivotRow + 1; i < equalities.size(); ++i)
            if (std::fabs(equalities[i][col]) > std::fabs(equalities[best][col])) best = i;
        if (std::fabs(equalities[best][col]) <= tiny) continue;
        std::swap(equalities[pivotRow], equalities[best]);
        const std::vector<double> pivot = equalities[pivotRow];
        for (size_t i = 0; i < equalities.size(); ++i) {
            if (i == pivotRow) continue;
            const double factor = equalities[i][col] / pivot[col];
            for (size_t j = 0; j <= n; ++j) equalities[i][j] -= factor * pivot[j];
        }
        ++pivotRow;
    }
    for (const auto& row : equalities) {
        size_t fixed = n;
        size_t nonzero = 0;
        for (size_t j = 0; j < n; ++j)
            if (std::fabs(row[j]) > tiny) ++nonzero, fixed = j;
        if (nonzero == 0 && std::fabs(row[n]) > tinyRhs) return false;  // 0 = c
        if (nonzero == 1) {
            const double value = row[n] / row[fixed];
            ranges[fixed].atLeast(value, false);
            ranges[fixed].atMost(value, false);
        }
    }
    return std::none_of(ranges.begin(), ranges.end(), [](const Interval& r) { return r.empty(); });
}

}  // namespace

bool restrictionsCompatible(const std::vector<std::string>& texts, const std::vector<Restriction>& restrictions,
                            std::string& error)
{
    for (size_t k = 0; k < restrictions.size(); ++k) {
        const std::vector<Restriction> first(restrictions.begin(), restrictions.begin() + static_cast<ptrdiff_t>(k) + 1);
        if (compatible(first)) continue;
        error = k == 0 ? "the restriction '" + texts[k] + "' cannot hold: no parameters satisfy it"
                       : "the restriction '" + texts[k] +
                             "' contradicts the restrictions before it: no parameters satisfy them all";
        return false;
    }
    return true;
}

bool parseRestriction(const std::string& text, Restriction& out, std::string& error)
{
    out = Restriction{};
    Parser parser(text);
    return parser.run(out, error);
}

}  // namespace cli
