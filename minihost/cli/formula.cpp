// The formula parser: a tokenizer and a recursive descent over
//   formula  := [response] '~' sum
//   response := atom | 'cbind' '(' atom {',' atom} ')'
//   sum      := ['+' | '-'] product {('+' | '-') product}
//   product  := cross {'*' cross}          (a*b = a + b + a:b)
//   cross    := atom {':' atom}
//   atom     := name | '0' | '1' | f '(' name ')' | 'I' '(' name '^' number ')' | '(' sum ')'
// with f one of log, exp, sqrt. A term is a set of variables; a sum is a list of terms
// and the intercept marks it gives or takes away. Crossings multiply terms (a*b*c*d has
// 15), so a formula may expand to at most MOST_EFFECTS effects, and parentheses nest
// at most MOST_NESTING deep: the descent recurses once per level.
#include "minihost/cli/formula.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "minihost/data_source/csv.h"

namespace cli {
namespace {

// Splits the formula text into tokens, then a recursive descent turns them into lists of terms
// that become the effects and the intercept of a Formula. The text is tokenized to its end before
// any grammar method runs, since peeking needs the closing End token. Terms and intercept marks
// travel upward in Sum values, while responses and computed columns go straight into the caller's
// Formula as they are met, so a refused formula can leave those two partly filled. A failing
// method leaves its reason in one shared message, which run wraps with the formula text. The two
// functions at the end only read a parsed Formula.
enum class Tok { Name, Number, Symbol, End };

constexpr size_t MOST_EFFECTS = 1000;
constexpr int MOST_NESTING = 100;

struct Token {
    Tok kind;
    std::string text;
    size_t position;  // from 1
};

// The casts here and below matter because the character functions are undefined for a negative
// char. A dot may start a name, so ".5" becomes a name and not a number: a power is written 0.5.
bool nameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

// A term: the distinct variables it crosses, in the order they were written.
using Term = std::vector<std::string>;

// An atom 0 or 1 fills only the intercept mark and leaves the terms empty; a variable does the
// opposite.
struct Sum {
    std::vector<Term> terms;
    int intercept = 0;  // +1 asked for, -1 removed, 0 not said
};

// The variables of both terms; a variable in both stays twice, for the check that
// refuses a column crossed with itself, however it is spelled.
Term cross(Term a, const Term& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The data source matches column names without regard to ASCII case.
bool sameColumn(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters of b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Two terms are the same effect when they cross the same columns, in any order.
bool sameTerm(const Term& a, const Term& b)
{
    // The terms {a, B} and {b, A} are one effect.
    return a.size() == b.size() && std::is_permutation(a.begin(), a.end(), b.begin(), sameColumn);
}

void addTerm(std::vector<Term>& terms, const Term& t)
{
    // The first spelling wins: after x, a later X adds nothing and the effect stays named x.
    if (std::none_of(terms.begin(), terms.end(), [&](const Term& u) { return sameTerm(t, u); })) terms.push_back(t);
}

void removeTerm(std::vector<Term>& terms, const Term& t)
{
    // Removing a term that is not there changes nothing, and a term added again later comes back.
    terms.erase(std::remove_if(terms.begin(), terms.end(), [&](const Term& u) { return sameTerm(t, u); }),
                terms.end());
}

// Every term of `left` crossed with every term of `right`, each effect once.
std::vector<Term> crossings(const std::vector<Term>& left, const std::vector<Term>& right)
{
    std::vector<Term> terms;
    for (const Term& a : left)
        for (const Term& b : right) addTerm(terms, cross(a, b));
    return terms;
}

class Parser {
public:
    // One parser serves one text: the tokens and the read position are never reset.
    Parser(const std::string& text, Formula& out) : text_(text), out_(out) {}

    bool run(std::string& error)
    {
        if (!tokenize()) return fail(error);
        // Looked for up front so that "y + x" is told about the missing '~' rather than about an
        // unexpected '+'.
        const bool hasTilde = std::any_of(tokens_.begin(), tokens_.end(), [](const Token& t) { return t.text == "~"; });
        if (!hasTilde) {
            message_ = "a formula needs '~' between the response and the effects";
            return fail(error);
        }
        // A formula that begins with '~' has no response, and its list of responses stays empty.
        if (!peekIs("~") && !response()) return fail(error);
        if (!expect("~")) return fail(error);
        Sum sum;
        if (!parseSum(sum)) return fail(error);
        // The sum stops at the first token it cannot continue with, so a stray ')' or a second '~'
        // is caught here.
        if (peek().kind != Tok::End) return unexpected(error);
        // The sort has to be stable to keep the written order among effects of one size: a:b + c +
        // d becomes c, d, a:b.
        std::stable_sort(sum.terms.begin(), sum.terms.end(),
                         [](const Term& a, const Term& b) { return a.size() < b.size(); });
        out_.effects = sum.terms;
        // An intercept nobody mentioned (0) is kept; only a removal (-1) drops it.
        out_.intercept = sum.intercept >= 0;
        return true;
    }

private:
    bool fail(std::string& error)
    {
        error = "malformed formula '" + text_ + "': " + message_;
        return false;
    }
    bool unexpected(std::string& error)
    {
        setUnexpected(peek());
        return fail(error);
    }
    // Returns false in every case, so a caller can set the message and fail in one statement.
    bool setUnexpected(const Token& t)
    {
        message_ = t.kind == Tok::End ? "the formula ends where a term or ')' was expected"
                                      : "unexpected '" + t.text + "' at position " + std::to_string(t.position);
        return false;
    }

    bool tokenize()
    {
        size_t i = 0;
        while (i < text_.size()) {
            const char c = text_[i];
            // Positions count bytes from 1, blanks included.
            const size_t at = i + 1;
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (nameStart(c)) {
                size_t j = i;
                while (j < text_.size() && nameChar(text_[j])) ++j;
                tokens_.push_back({Tok::Name, text_.substr(i, j - i), at});
                i = j;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                // Digits and dots are taken greedily, so "1.2.3" is a single token; whether it is
                // a number is decided where it is used.
                size_t j = i;
                while (j < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[j])) || text_[j] == '.')) ++j;
                tokens_.push_back({Tok::Number, text_.substr(i, j - i), at});
                i = j;
            } else if (std::string("~+-*:(),^").find(c) != std::string::npos) {
                tokens_.push_back({Tok::Symbol, std::string(1, c), at});
                ++i;
            } else {
                message_ = "unexpected '" + std::string(1, c) + "' at position " + std::to_string(at);
                return false;
            }
        }
        // The End token gives peek something to read after the last real token, and its position
        // is one past the text.
        tokens_.push_back({Tok::End, "", text_.size() + 1});
        return true;
    }

    const Token& peek() const { return tokens_[next_]; }
    bool peekIs(const char* symbol) const { return peek().kind == Tok::Symbol && peek().text == symbol; }
    // Stays on End once there, so next_ never leaves the tokens. The reference returned remains
    // valid because the tokens do not change after tokenize.
    const Token& take() { return tokens_[next_ < tokens_.size() - 1 ? next_++ : next_]; }
    // Consumes the symbol only when it matches; otherwise the position stays and the message names
    // what was found.
    bool expect(const char* symbol)
    {
        if (!peekIs(symbol)) {
            if (peek().kind == Tok::End)
                message_ = std::string("the formula ends where '") + symbol + "' was expected";
            else
                message_ = std::string("expected '") + symbol + "' at position " + std::to_string(peek().position) +
                           ", found '" + peek().text + "'";
            return false;
        }
        take();
        return true;
    }

    bool response()
    {
        // Only cbind directly followed by '(' opens a list, so a column named cbind can still be a
        // response. Looking one token ahead stays in range because End follows every name.
        if (peek().kind == Tok::Name && peek().text == "cbind" && tokens_[next_ + 1].text == "(") {
            take();
            take();
            // The comma is consumed in the loop condition, so a variable must follow it:
            // "cbind(y1,)" is refused at the ')'.
            do {
                std::string name;
                if (!variable(name)) return false;
                out_.responses.push_back(name);
            } while (peekIs(",") && (take(), true));
            return expect(")");
        }
        std::string name;
        if (!variable(name)) return false;
        out_.responses.push_back(name);
        return true;
    }

    // A variable: a column name or a computed column; its name goes to `name`.
    bool variable(std::string& name)
    {
        const Token t = peek();
        if (t.kind != Tok::Name) return setUnexpected(t);
        take();
        // Without a parenthesis the name is a plain column, even when it reads log or exp.
        if (!peekIs("(")) {
            name = t.text;
            return true;
        }
        static const char* const functions[] = {"log", "exp", "sqrt", "I"};
        if (std::find(std::begin(functions), std::end(functions), t.text) == std::end(functions)) {
            message_ = "unknown function '" + t.text + "' at position " + std::to_string(t.position) +
                       " (log, exp, sqrt and I(x^k) are known)";
            return false;
        }
        take();
        // The argument is one column name, so nested calls such as log(exp(x)) fail at the inner
        // '('.
        const Token source = peek();
        if (source.kind != Tok::Name) return setUnexpected(source);
        take();
        mh::ComputedColumn column;
        column.source = source.text;
        if (t.text == "I") {
            if (!expect("^")) return false;
            std::string power;
            // The minus is a token of its own and is joined to the digits again, so x^-2 gives the
            // power "-2".
            if (peekIs("-")) power = take().text;
            if (peek().kind != Tok::Number) return setUnexpected(peek());
            power += take().text;
            if (!mh::csvParseNumber(power, column.exponent)) {
                message_ = "malformed exponent '" + power + "' at position " + std::to_string(source.position) +
                           " (write a number such as 2 or 0.5)";
                return false;
            }
            column.function = "power";
            column.name = "I(" + source.text + "^" + power + ")";
        } else {
            column.function = t.text;
            // The name is rebuilt from the tokens, so "log( x )" and "log(x)" both yield log(x)
            // and count as one computed column.
            column.name = t.text + "(" + source.text + ")";
        }
        if (!expect(")")) return false;
        name = column.name;
        const bool known = std::any_of(out_.computed.begin(), out_.computed.end(),
                                       [&](const mh::ComputedColumn& c) { return c.name == name; });
        // A computed column used in several terms, or in a response and an effect, is handed to
        // the data source once.
        if (!known) out_.computed.push_back(column);
        return true;
    }

    // False with the message when `count` effects are more than a formula may have;
    // `at` is the token whose expansion was about to exceed the limit.
    bool withinLimit(size_t count, const Token& at)
    {
        if (count <= MOST_EFFECTS) return true;
        message_ = "the formula expands to more than " + std::to_string(MOST_EFFECTS) + " effects at position " +
                   std::to_string(at.position);
        return false;
    }

    bool parseSum(Sum& sum)
    {
        bool remove = false;
        // A leading sign belongs to the first product, so "- 1 + x" starts by removing the
        // intercept.
        if (peekIs("+") || peekIs("-")) remove = take().text == "-";
        for (;;) {
            const Token start = peek();
            Sum part;
            if (!product(part)) return false;
            // The last mention wins. In "x - 1" the atom gives +1 and the minus turns it into -1;
            // in "0 + x + 1" the mark goes from -1 to +1, which restores the intercept.
            if (part.intercept != 0) sum.intercept = remove ? -part.intercept : part.intercept;
            // Terms are added or removed in reading order: a*b - a:b first holds a, b and a:b,
            // then loses a:b.
            for (const Term& t : part.terms) {
                if (remove)
                    removeTerm(sum.terms, t);
                else
                    addTerm(sum.terms, t);
            }
            // One product holds at most MOST_EFFECTS terms itself, so the list is at most twice
            // the limit before this test stops it.
            if (!withinLimit(sum.terms.size(), start)) return false;
            // Any other token is left for the caller: ')' for a parenthesis, End for run.
            if (!peekIs("+") && !peekIs("-")) return true;
            remove = take().text == "-";
        }
    }

    // Folds from the left: a*b gives 3 terms, a*b*c then 3 + 1 + 3 = 7, and a*b*c*d 7 + 1 + 7 =
    // 15.
    bool product(Sum& out)
    {
        if (!crossing(out)) return false;
        while (peekIs("*")) {
            const Token op = take();
            Sum right;
            if (!crossing(right)) return false;
            // Checked before the crossing is built: it has up to n + m + n*m terms.
            const size_t n = out.terms.size();
            const size_t m = right.terms.size();
            // The bound counts terms before duplicates are dropped: two sums of 30 need 30 + 30 +
            // 900 = 960 and pass, two of 31 need 1023 and are refused.
            if (!withinLimit(n + m + n * m, op)) return false;
            // Built in a copy because the crossings below still need the left side without the
            // terms just added.
            std::vector<Term> terms = out.terms;
            for (const Term& t : right.terms) addTerm(terms, t);
            for (const Term& t : crossings(out.terms, right.terms)) addTerm(terms, t);
            if (!distinctColumns(terms, op)) return false;
            out.terms = terms;
        }
        return true;
    }

    // Yields only the crossed terms, unlike a product: (a + b):c is a:c and b:c.
    bool crossing(Sum& out)
    {
        if (!atom(out)) return false;
        while (peekIs(":")) {
            const Token op = take();
            Sum right;
            if (!atom(right)) return false;
            if (!withinLimit(out.terms.size() * right.terms.size(), op)) return false;
            out.terms = crossings(out.terms, right.terms);
            if (!distinctColumns(out.terms, op)) return false;
        }
        return true;
    }

    // A crossing of a column with itself (x:x, or two spellings of its name, x:X):
    // refused.
    bool distinctColumns(const std::vector<Term>& terms, const Token& at)
    {
        for (const Term& t : terms)
            for (size_t i = 0; i < t.size(); ++i)
                for (size_t j = i + 1; j < t.size(); ++j)
                    if (sameColumn(t[i], t[j])) {
                        message_ = "'" + t[i] + "' and '" + t[j] + "' crossed at position " +
                                   std::to_string(at.position) +
                                   " name the same column (column names are matched without regard to case)";
                        return false;
                    }
        return true;
    }

    bool atom(Sum& out)
    {
        const Token t = peek();
        if (t.kind == Tok::Number) {
            // The text is compared, not the value, so "1.0" is refused too.
            if (t.text != "0" && t.text != "1") {
                message_ = "a number other than 0 or 1 at position " + std::to_string(t.position) +
                           " ('" + t.text + "'); write I(x^k) for a power";
                return false;
            }
            take();
            // A 0 is the mark for removal, so parseSum can negate either digit for a minus sign.
            out.intercept = t.text == "1" ? 1 : -1;
            return true;
        }
        if (peekIs("(")) {
            // Counts grouping parentheses only; those of log(x) or cbind do not recurse.
            if (depth_ == MOST_NESTING) {
                message_ = "parentheses nested more than " + std::to_string(MOST_NESTING) + " deep at position " +
                           std::to_string(t.position);
                return false;
            }
            take();
            ++depth_;
            // The inner sum fills the caller's Sum directly, so an intercept removed inside, as in
            // (x - 1), still reaches the outer formula.
            const bool parsed = parseSum(out) && expect(")");
            --depth_;
            return parsed;
        }
        std::string name;
        if (!variable(name)) return false;
        // Caught here to suggest I(); the general message would only call the '^' unexpected.
        if (peekIs("^")) {
            message_ = "'^' at position " + std::to_string(peek().position) + " outside I(); write I(" + name +
                       "^k) for a power";
            return false;
        }
        out.terms.push_back({name});
        return true;
    }

    std::string text_;
    // Refers to the caller's Formula, which has to outlive the parser.
    Formula& out_;
    std::vector<Token> tokens_;
    size_t next_ = 0;
    int depth_ = 0;  // parentheses open around the current atom
    std::string message_;
};

}  // namespace

bool parseFormula(const std::string& text, Formula& out, std::string& error)
{
    // Clears what an earlier parse left, since the parser appends to the responses and computed
    // columns.
    out = Formula{};
    Parser parser(text, out);
    return parser.run(error);
}

// The effects {a} and {a, b} become "a a*b". The intercept is not part of the text, and a formula
// without effects gives an empty one.
std::string designEffects(const Formula& formula)
{
    std::string text;
    for (const auto& effect : formula.effects) {
        if (!text.empty()) text += ' ';
        for (size_t i = 0; i < effect.size(); ++i) text += (i ? "*" : "") + effect[i];
    }
    return text;
}

std::vector<std::string> dataVariables(const Formula& formula)
{
    std::vector<std::string> names;
    auto add = [&](const std::string& name) {
        // A name found among the computed columns is replaced by its source, so y ~ log(x) + x
        // reads y and x, with x listed once.
        auto computed = std::find_if(formula.computed.begin(), formula.computed.end(),
                                     [&](const mh::ComputedColumn& c) { return c.name == name; });
        const std::string& column = computed == formula.computed.end() ? name : computed->source;
        if (std::find(names.begin(), names.end(), column) == names.end()) names.push_back(column);
    };
    for (const auto& r : formula.responses) add(r);
    for (const auto& effect : formula.effects)
        for (const auto& v : effect) add(v);
    return names;
}

}  // namespace cli
