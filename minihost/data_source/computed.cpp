// Computed columns of the CSV data source: numeric variables made row by row from
// another numeric variable by a function, as model formulas write log(x), exp(x),
// sqrt(x) or I(x^2).
#include <cfenv>
#include <cmath>
#include <limits>

#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "minihost/data_source/internal.h"
#include "minihost/minihost.h"

namespace mh::ds {

namespace {

enum class Function { LOG, EXP, SQRT, POWER };

struct FunctionName {
    const char* name;
    Function function;
};

constexpr FunctionName FUNCTIONS[] = {
    {"log", Function::LOG}, {"exp", Function::EXP}, {"sqrt", Function::SQRT}, {"power", Function::POWER}};

constexpr double NOT_DEFINED = std::numeric_limits<double>::quiet_NaN();

bool findFunction(const std::string& name, Function& function)
{
    for (const FunctionName& f : FUNCTIONS) {
        if (sameName(name, f.name)) {
            function = f.function;
            return true;
        }
    }
    return false;
}

// f(x); a NaN or an infinity where x lies outside the domain or the result overflows.
// The logarithm and the square root test their domain before the call.
double apply(Function function, double x, double exponent)
{
    switch (function) {
        case Function::LOG: return x > 0 ? std::log(x) : NOT_DEFINED;
        case Function::EXP: return std::exp(x);
        case Function::SQRT: return x >= 0 ? std::sqrt(x) : NOT_DEFINED;
        case Function::POWER: return std::pow(x, exponent);
    }
    return NOT_DEFINED;
}

std::string describe(Function function, const std::string& source, double exponent)
{
    switch (function) {
        case Function::LOG: return "the logarithm of " + source;
        case Function::EXP: return "the exponential of " + source;
        case Function::SQRT: return "the square root of " + source;
        case Function::POWER: return source + " to the power " + formatCompactNumber(exponent, 12);
    }
    return source;
}

// The source variable of a computed column, after reporting why there is none.
HostVariable* findSource(HostDataSource& ds, const DataSourceSpec& spec, const ComputedColumn& c)
{
    const std::string use = "the source of the computed variable " + c.name;
    HostVariable* source = findByName(ds, c.source);
    if (!source) {
        report(ds, SEV_ERROR, where(ds, 1) + "the header names no variable " + c.source + " (given as " + use + ")" +
                                  nearestVariables(ds, c.source) + ".");
        return nullptr;
    }
    for (const ClassVariableSpec& classVariable : spec.classVariables) {
        if (sameName(classVariable.name, source->name)) {
            report(ds, SEV_ERROR, where(ds, 0) + "the variable " + source->name +
                                      " is a classification variable, so it cannot be " + use + ".");
            return nullptr;
        }
    }
    if (!source->numeric()) {
        reportNotNumeric(ds, *source, use);
        return nullptr;
    }
    return source;
}

bool checkName(HostDataSource& ds, const ComputedColumn& c)
{
    if (c.name.empty()) {
        report(ds, SEV_ERROR, where(ds, 0) + "a computed variable of " + c.function + "(" + c.source + ") has no name.");
        return false;
    }
    if (c.name.size() > MAX_NAME_BYTES) {
        report(ds, SEV_ERROR, where(ds, 0) + "the name of the computed variable " + c.name + " is longer than " +
                                  std::to_string(MAX_NAME_BYTES) + " bytes.");
        return false;
    }
    if (findByName(ds, c.name)) {
        report(ds, SEV_ERROR, where(ds, 0) + "the computed variable " + c.name + " has the name of another variable.");
        return false;
    }
    return true;
}

// Makes one computed column; false after reporting an error.
bool addComputed(HostDataSource& ds, const DataSourceSpec& spec, const ComputedColumn& c)
{
    if (!checkName(ds, c)) return false;
    Function function{};
    if (!findFunction(c.function, function)) {
        report(ds, SEV_ERROR, where(ds, 0) + "the computed variable " + c.name + " has the unknown function \"" +
                                  c.function + "\" (one of log, exp, sqrt and power is needed).");
        return false;
    }
    if (function == Function::POWER && !std::isfinite(c.exponent)) {
        report(ds, SEV_ERROR, where(ds, 0) + "the exponent of the computed variable " + c.name + " is not a number.");
        return false;
    }
    HostVariable* source = findSource(ds, spec, c);
    if (!source) return false;

    // The values, leaving the thread's floating-point flags as they were: the engine
    // reads the sticky flags after its own arithmetic.
    Values values(source->numbers.size(), MISSING_DOT);
    size_t undefined = 0;
    std::fenv_t environment;
    std::feholdexcept(&environment);
    for (size_t r = 0; r < values.size(); ++r) {
        const double x = source->numbers[r];
        if (engIsMissing(x)) continue;
        const double y = apply(function, x, c.exponent);
        if (std::isfinite(y)) values[r] = y;
        else ++undefined;
    }
    std::fesetenv(&environment);

    HostVariable* v = addVariable(ds, c.name);
    v->numbers = std::move(values);
    setNumeric(*v);
    if (undefined > 0) {
        report(ds, SEV_WARNING, where(ds, 0) + "the computed variable " + c.name + " is missing in " +
                                    counted(undefined, "row") + ", where " +
                                    describe(function, source->name, c.exponent) + " has no finite value.");
    }
    return true;
}

}  // namespace

bool addComputedColumns(HostDataSource& ds, const DataSourceSpec& spec)
{
    for (const ComputedColumn& c : spec.computed)
        if (!addComputed(ds, spec, c)) return false;
    return true;
}

}  // namespace mh::ds
