// The restriction parser: both sides are sums of [number '*'] parameter and numbers;
// everything is moved to the left, the constants to the right.
#include "minihost/cli/restrict.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
    bool number(double& value)
    {
        skipBlanks();
        const char* begin = text_.c_str() + at_;
        char* end = nullptr;
        if (!(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '.')) return false;
        value = std::strtod(begin, &end);
        at_ += static_cast<size_t>(end - begin);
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

}  // namespace

bool parseRestriction(const std::string& text, Restriction& out, std::string& error)
{
    out = Restriction{};
    Parser parser(text);
    return parser.run(out, error);
}

}  // namespace cli
